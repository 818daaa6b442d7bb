#include "brimlatch_lib/shell/opener.hpp"

#include <string>

#include <gio/gio.h>

#include "support/glib.hpp"

namespace brimlatch_lib::shell {

framework::plugins::Outcome<void> UrlOpener::open_url(std::string_view url) {
    const std::string text(url);
    GError* raw = nullptr;
    // No launch context: the handler is the desktop's choice for the scheme, never a particular application.
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) return {};
    return std::unexpected(support::take_error_message(raw, "the URL could not be opened"));
}

}  // namespace brimlatch_lib::shell
