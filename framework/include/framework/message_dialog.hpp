#pragma once
// A plain error message in a window of its own, for a failure that leaves the program no window to say it in.
#include <chrono>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace framework {

// Main thread, once the toolkit has started. Shows the message with a Close button and returns when the user
// closes it.
void show_error_dialog(std::string_view title, std::string_view headline, std::string_view details);

// The same window with a choice: true once the user pressed `yes` (Enter presses it); false for `no` and for a window closed without
// choosing, so that nothing is done unasked.
bool ask_in_dialog(std::string_view title, std::string_view headline, std::string_view details, std::string_view yes,
                   std::string_view no);

// A window with a moving bar and a line of text, for a long wait before the program has windows of its own. It
// shows on the first tick half a second after it was made, so a short wait shows nothing; each tick then moves
// the bar and lets the toolkit draw, at most ten times a second. Main thread, once the toolkit has started.
class BusyWindow {
public:
    BusyWindow(std::string title, std::string text);
    BusyWindow(const BusyWindow&) = delete;
    BusyWindow& operator=(const BusyWindow&) = delete;
    ~BusyWindow();

    void tick();

private:
    std::string title_, text_;
    std::chrono::steady_clock::time_point next_;
    GtkWidget* window_ = nullptr;
    GtkWidget* bar_ = nullptr;
};

}  // namespace framework
