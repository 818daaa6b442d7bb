#include "brimlatch_lib/commands/dispatch.hpp"

namespace brimlatch_lib::commands {

namespace {

// Reads the call's arguments, and answers it when the page's arguments cannot be taken: they are refused as such,
// not read as an empty object whose first key would then be reported missing. True when it may run.
bool take_args(framework::Call& call, framework::Reply& reply) {
    call.read_args();
    if (call.args_error.empty()) return true;
    reply.fail(Json(fmt::format("invalid args for command `{}`: {}", call.cmd, call.args_error)));
    return false;
}

}  // namespace

bool Dispatcher::command_handler(framework::Call& call) {
    auto it = commands_.find(call.cmd);
    if (it == commands_.end()) return false;
    const Entry& entry = it->second;
    if (entry.mode == Mode::Main) {
        if (take_args(call, call.reply)) entry.run(app_, call.cmd, call.args, call.reply);
        return true;
    }
    // The whole call moves into the task, which reads its arguments there: a long text is parsed off the main
    // thread. Should the runtime refuse the task (shutting down, or no thread to be had), the reply, which the
    // dropped task no longer holds, answers the page with why.
    auto reply = std::make_shared<framework::Reply>(std::move(call.reply));
    auto queued = app_.runtime().spawn([&app = app_, &run = entry.run, call = std::move(call), reply]() mutable {
        if (take_args(call, *reply)) run(app, call.cmd, call.args, *reply);
    });
    if (!queued) reply->fail(Json(queued.error()));
    return true;
}

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : commands_) out.push_back(name);
    return out;
}

std::vector<ArgKey> Dispatcher::args(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? std::vector<ArgKey>{} : it->second.args;
}

void Dispatcher::install() {
    app_.set_command_handler([this](framework::Call& call) { return command_handler(call); });
}

}  // namespace brimlatch_lib::commands
