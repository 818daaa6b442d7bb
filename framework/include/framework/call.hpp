#pragma once
// One call from a page through the bridge, and the handle that answers it.
#include <functional>
#include <string>

#include "support/json.hpp"

namespace framework {

using support::json::Json;

// Answers one call exactly once. The page receives {"ok": true, "value": ...} or {"ok": false, "error": ...}.
// A Reply may be moved to any thread and answered there; the framework carries the answer to the page on the
// main thread. A Reply destroyed without an answer fails the call with "the command ended without a reply", so a
// page never waits forever.
class Reply {
public:
    using Sink = std::function<void(Json envelope)>;

    explicit Reply(Sink sink);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void ok(Json value);
    void fail(Json error);
    // False once answered or moved from.
    bool pending() const { return static_cast<bool>(sink_); }

private:
    void send(Json envelope);

    Sink sink_;
};

struct Call {
    std::string cmd;
    // The arguments as the page sent them; absent or null arguments arrive as an empty object. The script engine
    // hands raw bytes over as plain objects (a typed array as index keys, a buffer as {}), so they read as objects.
    Json args;
    // The label of the calling window.
    std::string label;
    Reply reply;
    // Why the page's arguments could not be taken (nested too deep, or not expressible as JSON); empty when they
    // could. `args` is then an empty object, and a handler refuses the call instead of reading it.
    std::string args_error = {};
    // The arguments' JSON text as the page's engine wrote it, until read_args() reads it into `args` or
    // `args_error`. A handler calls read_args() before it looks at either, on the thread that runs the command: a
    // page's 10 MB note is then not parsed on the main thread.
    std::string args_text = {};

    void read_args();
};

}  // namespace framework
