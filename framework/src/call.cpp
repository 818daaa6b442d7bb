/*
 * Gives a command one answer and parses its arguments when asked. ok and fail build an envelope
 * and pass it to send, which gives up the sink, so a second answer is dropped without a word. A
 * reply still pending when it is destroyed or assigned over is failed first, so the caller is not
 * left waiting.
 */
#include "framework/call.hpp"

#include "framework/page_message.hpp"

namespace framework {

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}

Reply::Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (pending()) fail(Json("the command ended without a reply"));
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (pending()) fail(Json("the command ended without a reply"));
}

void Reply::ok(Json value) {
    Json envelope = Json::object();
    envelope["ok"] = true;
    envelope["value"] = std::move(value);
    send(std::move(envelope));
}

void Reply::fail(Json error) {
    Json envelope = Json::object();
    envelope["ok"] = false;
    envelope["error"] = std::move(error);
    send(std::move(envelope));
}

void Reply::send(Json envelope) {
    if (!sink_) return;
    // Emptied before the call, so a sink that reaches this reply again finds nothing to send.
    auto sink = std::exchange(sink_, nullptr);
    sink(std::move(envelope));
}

void Call::read_args() {
    if (args_text.empty()) return;
    if (auto read = page_message::read_args(args_text)) args = std::move(*read);
    else args_error = std::move(read.error());
    std::string().swap(args_text);
}

}  // namespace framework
