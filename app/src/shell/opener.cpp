#include "brimlatch_lib/shell/opener.hpp"

#include <memory>
#include <string>

#include <gio/gio.h>

namespace brimlatch_lib::shell {

framework::plugins::Outcome<void> UrlOpener::open_url(std::string_view url) {
    const std::string text(url);
    GError* raw = nullptr;
    // No launch context: the handler is the desktop's choice for the scheme, never a particular application.
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) return {};
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw, g_error_free);
    return std::unexpected(std::string(error ? error->message : "the URL could not be opened"));
}

}  // namespace brimlatch_lib::shell
