#pragma once
// The framework's error: what can go wrong while building the application, its windows and their calls.
#include <expected>
#include <string>

namespace framework {

struct Error {
    enum class Kind {
        Init,            // the toolkit could not start (no display)
        DuplicateLabel,  // a second window with a label already in use
        NoWindow,        // no window carries the label
        NotRunning,      // the event loop has ended, so a query from another thread cannot be answered
        Setup,           // the application's set-up step failed; detail is its own text
        Shortcuts,       // the global-shortcut service cannot start; detail says why
    };

    Kind kind;
    std::string detail;  // the label, the toolkit's text, the set-up error or the display's failure

    std::string message() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace framework
