#pragma once
// The state an application manages, reached from where no command parameter can carry it: the tray's menu and
// the quit. Commands declare the state as a parameter instead, which the dispatcher resolves by the same rule:
// without a managed state one clear text says who went without it, and nothing of theirs runs.
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "framework/app.hpp"
#include "support/log.hpp"

namespace framework {

inline constexpr std::string_view kStateNotManaged = "the application state is not managed";

// Runs f with the managed T. Without one f does not run, the log names `who`, and the result is empty: false for
// an f that returns nothing, std::nullopt otherwise.
template <class T, class F>
auto with_state(App& app, std::string_view who, F&& f) {
    using R = std::invoke_result_t<F, T&>;
    T* state = app.state<T>();
    if (state == nullptr) support::log::error("framework::state", kStateNotManaged, {{"needed_by", who}});
    if constexpr (std::is_void_v<R>) {
        if (state != nullptr) std::invoke(std::forward<F>(f), *state);
        return state != nullptr;
    } else {
        return state != nullptr ? std::optional<R>(std::invoke(std::forward<F>(f), *state)) : std::nullopt;
    }
}

}  // namespace framework
