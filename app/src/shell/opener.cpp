#include "brimlatch_lib/shell/opener.hpp"

#include <string>

#include <fmt/format.h>

#include <gio/gio.h>

#include "support/glib.hpp"

namespace brimlatch_lib::shell {

support::Outcome<void> UrlOpener::open_url(std::string_view url) {
    const std::string text(url);
    GError* raw = nullptr;
    // No launch context: the handler is the desktop's choice for the scheme, never a particular application.
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) return {};
    auto message = support::take_error_message(raw, "the URL could not be opened");
    // Without a handler for the scheme GLib says only "Operation not supported"; the user needs to hear what is
    // missing.
    support::GCharPtr scheme(g_uri_parse_scheme(text.c_str()));
    if (scheme && !support::GObjectPtr<GAppInfo>(g_app_info_get_default_for_uri_scheme(scheme.get()))) {
        const std::string_view name(scheme.get());
        if (name == "http" || name == "https")
            return std::unexpected(
                std::string("no web browser is set up: choose a default web browser in the "
                            "desktop's settings"));
        return std::unexpected(fmt::format("no application is set up to open {} links", name));
    }
    return std::unexpected(std::move(message));
}

}  // namespace brimlatch_lib::shell
