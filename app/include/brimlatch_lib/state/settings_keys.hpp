#pragma once
// The keys under which the application keeps its own settings; each component's and service's keys stand with it.
#include <string_view>

namespace brimlatch_lib::state {

// The UI language preference: "auto" or a language code. Read at start; app_set_language is its only writer.
inline constexpr std::string_view kLanguageKey = "ui.language";
// Whether the welcome screen was finished: a boolean, absent until then.
inline constexpr std::string_view kOnboardingDoneKey = "onboarding.done";

}  // namespace brimlatch_lib::state
