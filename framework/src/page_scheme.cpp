// The pages on the application's own scheme, and the rule that no other page is ever shown.
#include <string>
#include <string_view>

#include <libsoup/soup.h>

#include "app_impl.hpp"
#include "framework/main_thread.hpp"
#include "support/log.hpp"

namespace framework {

namespace {
std::string_view mime_type(std::string_view path) {
    struct Entry {
        std::string_view ext, mime;
    };
    static constexpr Entry table[] = {
        {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},  {".css", "text/css"},
        {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},       {".ico", "image/x-icon"},   {".woff2", "font/woff2"},     {".woff", "font/woff"},
        {".ttf", "font/ttf"},          {".txt", "text/plain"},     {".map", "application/json"},
    };
    for (const auto& e : table)
        if (path.ends_with(e.ext)) return e.mime;
    return "application/octet-stream";
}

// Sends the bytes with their type and the pages' policy; a file that never changes may be kept for good.
void answer(WebKitURISchemeRequest* request, GBytes* bytes, std::string_view mime, const std::string& csp,
            bool lasting) {
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(mime).c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    // Scripts read the type from the headers alone.
    soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
    if (lasting) soup_message_headers_append(headers, "Cache-Control", "max-age=31536000, immutable");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void not_found(WebKitURISchemeRequest* request, const std::string& path) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// The view that asks shows one of our pages: a file the application makes may be private (a copied picture).
bool from_own_page(WebKitURISchemeRequest* request, const std::string& origin) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    return uri != nullptr && std::string_view(uri).starts_with(origin + "/");
}

// A file the application makes, read on a worker (it may wait on the database) and answered on the main thread.
void serve_made(App::Impl& impl, WebKitURISchemeRequest* request, const App::PageFiles& files, std::string path,
                std::string rest) {
    if (!from_own_page(request, impl.origin)) {
        support::log::warn(log_target, "page file refused to another page", {{"path", path}});
        return not_found(request, path);
    }
    GObjectPtr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    auto task = [files, held = std::move(held), path, rest = std::move(rest), csp = impl.app->config().csp]() mutable {
        auto file = files(rest);
        queue_on_main([file = std::move(file), held = std::move(held), path = std::move(path), csp = std::move(csp)] {
            if (!file) return not_found(held.get(), path);
            GBytesPtr bytes(g_bytes_new(file->bytes.data(), file->bytes.size()));
            answer(held.get(), bytes.get(), file->mime, csp, true);
        });
    };
    if (!impl.app->runtime().spawn(std::move(task))) not_found(request, path);
}

}  // namespace

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto& impl = *static_cast<App::Impl*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    GCharPtr path(g_uri_unescape_string(raw_path ? raw_path : "/", nullptr));
    std::string relative = path ? path.get() : "/";
    if (relative == "/") relative = "/index.html";
    for (const auto& [prefix, files] : impl.served) {
        const std::string start = "/" + prefix + "/";
        if (relative.starts_with(start))
            return serve_made(impl, request, files, relative, relative.substr(start.size()));
    }
    std::string resource = impl.app->config().resource_prefix + relative;

    GError* raw_error = nullptr;
    GBytesPtr bytes(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &raw_error));
    GErrorPtr error(raw_error);
    if (!bytes) {
        support::log::warn(log_target, "page file not found", {{"path", relative}});
        return not_found(request, relative);
    }
    answer(request, bytes.get(), mime_type(relative), impl.app->config().csp, false);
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
