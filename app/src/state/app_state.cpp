/*
 * Resolves the stored language preference to a language, holding its mutex throughout.
 */
#include "brimlatch_lib/state/app_state.hpp"

namespace brimlatch_lib::state {

i18n::Lang AppState::lang() {
    std::lock_guard lock(lang_pref_mutex);
    return i18n::resolve(lang_pref);
}

}  // namespace brimlatch_lib::state
