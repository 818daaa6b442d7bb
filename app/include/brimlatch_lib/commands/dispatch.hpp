#pragma once
// The dispatcher of the named commands: the one command handler installed into the framework.
//
// A command is registered with its name, its mode and its parameters in declaration order:
//
//     dispatcher.add("notes_update", Mode::Main, commands::notes_update,
//                    app_param, state_param<state::AppState>,
//                    arg<std::string>("id"), arg<std::optional<std::string>>("title"));
//
// The function receives, in the same order, framework::App&, AppState& and the decoded values. It returns
// std::expected<R, E>, where E is CmdError or a component error with a CmdErrorFrom specialisation, and R converts to
// JSON (a record through its to_json, an optional as the value or null, void as null).
//
// A call is answered exactly once: with the result, with the CmdError object, or with a plain text when the
// dispatcher rejects it before the command runs (a missing or undecodable argument, unmanaged state).
// Names not registered are declined, and the framework answers "Command {name} not found".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brimlatch_lib/commands/cmd_error.hpp"
#include "framework/app.hpp"
#include "framework/state.hpp"
#include "support/json.hpp"
#include "support/outcome.hpp"

namespace brimlatch_lib::commands {

using support::json::Json;

// Where a command runs.
//   Main: to completion on the main thread, inside the handler.
//   Blocking: the call moves to a worker, which reads the arguments and runs the command function on the blocking
//             pool through blocking(), so the function itself waits on the disk, a child process or the network
//             without holding the worker.
//   Worker: the call moves to a worker, which runs the command function there; the function hands each part of
//           its work that waits to the blocking pool itself, with blocking(), and the worker waits for it.
enum class Mode { Main, Blocking, Worker };

// Parameter descriptors.
struct AppParam {};
inline constexpr AppParam app_param{};
template <class S>
struct StateParam {};
template <class S>
inline constexpr StateParam<S> state_param{};
template <class T>
struct Arg {
    using Value = T;
    std::string_view key;
};
template <class T>
Arg<T> arg(std::string_view key) {
    return {key};
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The JSON type an argument is read from: enumerations are read from their names.
template <class T>
constexpr std::string_view json_type() {
    if constexpr (is_optional<T>::value) return json_type<typename T::value_type>();
    else if constexpr (std::is_same_v<T, std::string> || std::is_enum_v<T>) return "string";
    else if constexpr (std::is_same_v<T, bool>) return "boolean";
    else if constexpr (std::is_arithmetic_v<T>) return "number";
    else return "object";
}

// Reads one argument by its key; the error is the rejection text.
template <class T>
support::Outcome<T> read_arg(const Json& args, std::string_view key, std::string_view name) {
    const Json* value = nullptr;
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) value = &*it;
    }
    auto reject = [&](std::string_view cause) {
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, name, cause));
    };
    if constexpr (is_optional<T>::value) {
        if (value == nullptr || value->is_null()) return T{};
        auto inner = support::json::Codec<typename T::value_type>::decode(*value);
        if (!inner) return reject(inner.error());
        return T(std::move(*inner));
    } else {
        if (value == nullptr) return reject(fmt::format("command {} missing required key {}", name, key));
        auto decoded = support::json::Codec<T>::decode(*value);
        if (!decoded) return reject(decoded.error());
        return std::move(*decoded);
    }
}

// What each descriptor holds once read, and what the command function receives from it.
template <class P>
struct Param;
template <>
struct Param<AppParam> {
    using Held = framework::App*;
    static framework::App& pass(Held h) { return *h; }
    static support::Outcome<Held> read(AppParam, framework::App& app, const Json&, std::string_view) { return &app; }
};
template <class S>
struct Param<StateParam<S>> {
    using Held = S*;
    static S& pass(Held h) { return *h; }
    static support::Outcome<Held> read(StateParam<S>, framework::App& app, const Json&, std::string_view name) {
        if (S* s = app.state<S>()) return s;
        return std::unexpected(
            fmt::format("command {} needs the parameter `state`, but {}", name, framework::kStateNotManaged));
    }
};
template <class T>
struct Param<Arg<T>> {
    using Held = T;
    static T pass(Held& h) { return std::move(h); }
    static support::Outcome<Held> read(Arg<T> a, framework::App&, const Json& args, std::string_view name) {
        return read_arg<T>(args, a.key, name);
    }
};

template <class R, class E>
void answer(framework::Reply& reply, std::expected<R, E> result) {
    if (!result) {
        reply.fail(to_cmd_error(result.error()).to_json());
    } else if constexpr (std::is_void_v<R>) {
        reply.ok(nullptr);
    } else if constexpr (is_optional<R>::value) {
        reply.ok(*result ? Json(std::move(**result)) : Json(nullptr));
    } else {
        reply.ok(Json(std::move(*result)));
    }
}

}  // namespace detail

// Runs f on the blocking pool from inside an asynchronous command and yields its value. f returns
// std::expected<T, E>; its error converts to CmdError. A throw inside f, or a task the pool could not finish,
// yields CmdError "internal" with the runtime's text.
template <class F>
auto blocking(F f) -> std::expected<typename std::invoke_result_t<F>::value_type, CmdError> {
    using Out = std::expected<typename std::invoke_result_t<F>::value_type, CmdError>;
    framework::Runtime* runtime = framework::Runtime::current();
    if (runtime == nullptr) return std::unexpected(CmdError{Code::Internal, "blocking called outside the runtime"});
    auto done = runtime->blocking(std::move(f));
    if (!done) return std::unexpected(CmdError{Code::Internal, done.error().message});
    if (!*done) return std::unexpected(to_cmd_error(done->error()));
    if constexpr (std::is_void_v<typename Out::value_type>) return {};
    else return std::move(**done);
}

// An argument a command reads: its key, the JSON type it is read from, and whether it may be left out.
struct ArgKey {
    std::string key;
    std::string_view type;
    bool optional;
};

class Dispatcher {
public:
    explicit Dispatcher(framework::App& app) : app_(app) {}

    template <class F, class... Params>
    void add(std::string name, Mode mode, F f, Params... params) {
        auto run = [mode, f = std::move(f), params = std::make_tuple(params...)](
                       framework::App& app, const std::string& name, const Json& args, framework::Reply& reply) {
            std::tuple<std::optional<typename detail::Param<Params>::Held>...> held;
            std::string rejection;
            bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
                // Left to right, stopping at the first parameter that fails.
                return ([&] {
                    using P = std::tuple_element_t<I, std::tuple<Params...>>;
                    auto r = detail::Param<P>::read(std::get<I>(params), app, args, name);
                    if (!r) {
                        rejection = std::move(r.error());
                        return false;
                    }
                    std::get<I>(held).emplace(std::move(*r));
                    return true;
                }() && ...);
            }(std::index_sequence_for<Params...>{});
            if (!ok) {
                reply.fail(Json(rejection));
                return;
            }
            auto command = [&] {
                return [&]<std::size_t... I>(std::index_sequence<I...>) {
                    return std::invoke(
                        f, detail::Param<std::tuple_element_t<I, std::tuple<Params...>>>::pass(*std::get<I>(held))...);
                }(std::index_sequence_for<Params...>{});
            };
            if (mode == Mode::Blocking) detail::answer(reply, blocking(command));
            else detail::answer(reply, command());
        };
        std::vector<ArgKey> keys;
        auto note = [&]<class P>(const P& param) {
            if constexpr (requires { typename P::Value; })
                keys.push_back({std::string(param.key), detail::json_type<typename P::Value>(),
                                detail::is_optional<typename P::Value>::value});
        };
        (note(params), ...);
        commands_.insert_or_assign(std::move(name), Entry{mode, std::move(run), std::move(keys)});
    }

    // The registered names, in byte order.
    std::vector<std::string> names() const;

    // The arguments a registered command reads, in its parameter order; empty for a name not registered.
    std::vector<ArgKey> args(std::string_view name) const;

    // The framework's command handler: false for a name that is not registered (the reply is left untouched).
    bool command_handler(framework::Call& call);

    // Installs command_handler into the application; the dispatcher must outlive it.
    void install();

private:
    struct Entry {
        Mode mode;
        std::function<void(framework::App&, const std::string&, const Json&, framework::Reply&)> run;
        std::vector<ArgKey> args;
    };

    framework::App& app_;
    std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace brimlatch_lib::commands
