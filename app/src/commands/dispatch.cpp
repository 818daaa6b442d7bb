#include "brimlatch_lib/commands/dispatch.hpp"

namespace brimlatch_lib::commands {

bool Dispatcher::command_handler(framework::Call& call) {
    auto it = commands_.find(call.cmd);
    if (it == commands_.end()) return false;
    const Entry& entry = it->second;
    // Arguments the page could not hand over are refused as such, not read as an empty object whose first key
    // would then be reported missing.
    if (!call.args_error.empty()) {
        call.reply.fail(Json(fmt::format("invalid args for command `{}`: {}", call.cmd, call.args_error)));
        return true;
    }
    if (entry.mode == Mode::Main) {
        entry.run(app_, call.cmd, call.args, call.reply);
        return true;
    }
    // The whole call moves into the task. Should the runtime refuse it (shutting down, or no thread to be had),
    // the reply, which the dropped task no longer holds, answers the page with why.
    auto reply = std::make_shared<framework::Reply>(std::move(call.reply));
    auto queued = app_.runtime().spawn([&app = app_, &run = entry.run, name = std::move(call.cmd),
                                        args = std::move(call.args), reply] { run(app, name, args, *reply); });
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
