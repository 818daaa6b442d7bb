// The pages on the application's own scheme, and the rule that no other page is ever shown.
#include <string>
#include <string_view>

#include <libsoup/soup.h>

#include "app_impl.hpp"
#include "support/log.hpp"

namespace framework {

namespace {
std::string_view mime_type(std::string_view path) {
    struct Entry {
        std::string_view ext, mime;
    };
    static constexpr Entry table[] = {
        {".html", "text/html"},          {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},            {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},           {".jpg", "image/jpeg"},      {".webp", "image/webp"},
        {".ico", "image/x-icon"},        {".woff2", "font/woff2"},    {".woff", "font/woff"},
        {".ttf", "font/ttf"},            {".txt", "text/plain"},      {".map", "application/json"},
    };
    for (const auto& e : table)
        if (path.ends_with(e.ext)) return e.mime;
    return "application/octet-stream";
}

}  // namespace

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    GCharPtr path(g_uri_unescape_string(raw_path ? raw_path : "/", nullptr));
    std::string relative = path ? path.get() : "/";
    if (relative == "/") relative = "/index.html";
    std::string resource = app->config().resource_prefix + relative;

    GError* raw_error = nullptr;
    GBytesPtr bytes(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &raw_error));
    GErrorPtr error(raw_error);
    if (!bytes) {
        support::log::warn(log_target, "page file not found", {{"path", relative}});
        GErrorPtr not_found(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", relative.c_str()));
        webkit_uri_scheme_request_finish_error(request, not_found.get());
        return;
    }
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(mime_type(relative)).c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", app->config().csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Only the application's own pages may be shown; links and scripts that try to go elsewhere or open windows are
// refused, so no outside page ever runs with the bridge.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    if (target.starts_with(impl->origin + "/")) return FALSE;
    support::log::warn(log_target, "navigation refused", {{"uri", target}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
}
}  // namespace framework
