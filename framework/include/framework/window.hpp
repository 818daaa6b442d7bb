#pragma once
// One toolkit window holding one web view. Windows are made by App::create_window and live as long as the App:
// closing one never destroys it (the window event hook decides what a close request does, usually hide).
#include <memory>
#include <string>

#include "framework/error.hpp"

namespace framework {

class App;

class Window {
public:
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return label_; }
    App& app() const { return app_; }

    // Every operation may be called from any thread. Off the main thread, the actions are queued to it and
    // report success at once; the queries wait for the main thread's answer, and fail with NotRunning when the
    // event loop has ended.
    Result<void> show();
    Result<void> hide();
    Result<void> unminimize();
    Result<void> focus();
    Result<bool> is_visible();
    Result<bool> has_focus();

    struct Impl;

private:
    friend class App;
    Window(App& app, std::string label, std::unique_ptr<Impl> impl);

    App& app_;
    std::string label_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace framework
