/*
 * Sends HTTP requests through libcurl and turns each outcome into a Response or a line of error
 * text. send sets up the client's one handle afresh, lends curl pointers to objects on its own
 * stack and blocks while curl calls on_header, on_body and on_progress. A callback can end the
 * transfer only by its return value, so on_body leaves its reason in BodySink, where send looks
 * before it reads curl's code. The handle is reused between calls, so one client must not send
 * from two threads at once. parse_url and form_encode need no client.
 */
#include "support/http.hpp"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/log.hpp"
#include "support/text.hpp"
#include "support/thread.hpp"

namespace support::http {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Text = std::unique_ptr<char, TextDeleter>;

// The part in ASCII lower case, so callers can compare schemes and hosts directly; none when the
// URL lacks it. curl allocates the text, and Text gives it back through curl_free.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
    Text text(raw);
    std::string out(text.get());
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ASCII letters only and independent of the locale, which is enough for header names; texts of
// different length are never equal.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// What on_body needs during one transfer and what it leaves for send. received stays at or below
// limit, and at most one of over and stopped gets set, as either ends the transfer.
struct BodySink {
    CURL* handle;
    std::string* body;
    std::size_t limit;
    const std::function<Piece(const Chunk&)>* on_chunk;
    std::size_t received = 0;
    bool over = false;
    bool stopped = false;
};

// Each piece goes to the receiver first, then against the limit, then into the body. The receiver
// may therefore see a piece that the limit refuses right after.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    Piece piece = Piece::keep;
    if (*sink->on_chunk && n > 0) {
        Chunk chunk;
        curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &chunk.status);
        // curl gives -1 for a length the server did not announce; announced is then left
        // untouched, so unknown is not mistaken for zero.
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            chunk.announced = static_cast<std::uint64_t>(length);
        // The bytes stay in curl's buffer, so the view holds only during this call; a receiver
        // that wants them later must copy them.
        chunk.bytes = std::string_view(data, n);
        piece = (*sink->on_chunk)(chunk);
    }
    if (piece == Piece::stop) {
        sink->stopped = true;
        return 0;
    }
    // Subtracting avoids an overflow in the sum: with a limit of 100 and 90 received, 10 more pass
    // and 11 do not. Pieces the receiver does not keep count as well.
    if (n > sink->limit - sink->received) {
        sink->over = true;
        return 0;  // curl ends the transfer with a write error
    }
    sink->received += n;
    if (piece == Piece::keep) {
        // A body that says its length is given its room once: grown by doubling, a body of megabytes is copied
        // and its fresh pages touched several times over.
        if (sink->body->empty()) {
            // The announced length is the server's word, so it reserves memory only up to the
            // limit; a larger one is left for the check above to catch as the bytes arrive.
            curl_off_t length = -1;
            if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length > 0 && static_cast<std::uint64_t>(length) <= sink->limit)
                sink->body->reserve(static_cast<std::size_t>(length));
        }
        sink->body->append(data, n);
    }
    return n;
}

// Called by libcurl about once a second even while nothing arrives, so a raised stop signal ends the transfer
// soon whatever the server does.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Any value but 0 makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which send
    // reports as stopped.
    return static_cast<const StopSignal*>(user)->stopped() ? 1 : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<Header>*>(user);
    std::string_view line(data, size * count);
    // Each status line starts a new reply (an interim 100 Continue, say); only the last reply's headers count.
    if (line.starts_with("HTTP/")) {
        headers->clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        headers->push_back({std::string(text::trim_ascii(line.substr(0, colon))),
                            std::string(text::trim_ascii(line.substr(colon + 1)))});
    }
    return size * count;
}

constexpr std::string_view kStopped = "the transfer was stopped";

// What a failed transfer means to the person reading it, where the library's text is about its own workings;
// none keeps the library's text (a connection refused names the address, which says enough).
std::optional<std::string> in_words(CURLcode code, const Request& request) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            if (request.https_redirects)
                return std::string("the server sent the request on to an address that is not https, which is refused");
            return std::string("the address is neither http nor https");
        case CURLE_TOO_MANY_REDIRECTS: return std::string("the server sent the request on too many times");
        case CURLE_OPERATION_TIMEDOUT:
            // The cast drops fractions, so 2500 milliseconds read as 2 seconds.
            return fmt::format("the server did not answer within {} seconds (timed out)",
                               std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count());
        default: return std::nullopt;
    }
}

// libcurl ends a slow transfer and a late one with the same code; one that ended before its time-out was slow.
bool stalled(CURL* h, const Request& request) {
    curl_off_t spent_us = 0;
    if (curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &spent_us) != CURLE_OK) return false;
    return std::chrono::microseconds(spent_us) < request.timeout;
}

}  // namespace

// The first header of that name wins when there are several. The view points into this response
// and must not outlive it.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

// The handle is null when curl could not make one; the constructor lets that pass and send reports
// it.
struct Client::Impl {
    Easy easy;
};

Client::Client() : impl_(std::make_unique<Impl>()) {
    static std::once_flag global;
    // The global setup must come before the first handle, and call_once keeps clients built on
    // several threads from running it together.
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl_->easy.reset(curl_easy_init());
}

// Defaulted here, where Impl is complete, as destroying it requires. A client that was moved from
// has no Impl left, so send must not be called on it.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Outcome<Response> Client::send(const Request& request) {
    CURL* h = impl_->easy.get();
    if (h == nullptr) return std::unexpected(std::string("could not start the HTTP library"));
    // Resetting keeps the open connections of this handle while clearing the previous request's options.
    curl_easy_reset(h);

    List list;
    for (const auto& header : request.headers) {
        // curl reads "Name:" with nothing after it as an order to drop that header; "Name;" is its
        // way to send one with an empty value.
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) return std::unexpected(std::string("out of memory"));
        // Appending returns the head of the same list, so the old pointer is let go first; reset
        // alone would free the list just extended. When appending fails, the old list is still
        // owned and is freed on return.
        list.release();
        list.reset(next);
    }
    // curl would otherwise wait for a 100 Continue before sending a large body.
    if (curl_slist* next = curl_slist_append(list.get(), "Expect:"); next != nullptr) {
        list.release();
        list.reset(next);
    }

    // curl is given the address of this copy, so it has to live until the transfer is over.
    const StopSignal stop = thread_stop();
    if (stop.stopped()) return std::unexpected(std::string(kStopped));

    Response response;
    BodySink sink{h, &response.body, request.max_body, &request.on_chunk};
    // Starts empty, so that text found in it after a failure is known to come from curl.
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // curl may be built with many more schemes, such as file and ftp; this keeps an address from
    // reaching them.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.https_redirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(*request.https_redirects));
        // Applies to each address the server sends the request on to, even when the first one was
        // plain http. Without redirects, a 3xx reply is returned like any other.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed.bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed.period.count()));
    // curl calls on_progress only when progress is switched on, and it is off by default; without
    // this line a stop signal would go unseen.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
    // Keeps curl from using signals for its time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());

    if (request.method == "HEAD") {
        // Tells curl that no body follows; with a mere change of the method's name it would wait
        // for the bytes that Content-Length announces.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        // curl does not copy the body, so the request must stay alive during the transfer. The
        // explicit size lets it hold zero bytes or be empty.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // Setting the fields makes the request a POST, so any other method, a GET with a body
        // included, has its name put back here.
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    // The error buffer points into this frame; the handle outlives it, so unhook it before leaving.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // The list is freed when this function returns, so the handle must not keep pointing at it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    // Both flags come before the code, since curl reports either case as the same write error.
    if (sink.over) return std::unexpected(fmt::format("the reply is over {} bytes", request.max_body));
    if (sink.stopped) return std::unexpected(std::string("the receiver stopped the reply"));
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string(kStopped));
    if (code == CURLE_OPERATION_TIMEDOUT && stalled(h, request))
        return std::unexpected(fmt::format("the transfer stalled: less than {} bytes a second for {} seconds",
                                           request.low_speed.bytes_per_second, request.low_speed.period.count()));
    if (code != CURLE_OK) {
        std::string text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
        auto words = in_words(code, request);
        if (!words) return std::unexpected(std::move(text));
        // The library's own text says more to a developer; the caller shows the words.
        log::debug("support::http", "transfer failed", {{"error", *words}, {"library", text}});
        return std::unexpected(std::move(*words));
    }
    // A reply with any status is a success here, 404 and 500 included; judging it is left to the
    // caller.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::optional<UrlParts> parse_url(std::string_view text) {
    Url url(curl_url());
    if (!url) return std::nullopt;
    // A view need not end in a zero byte, which curl expects.
    std::string owned(text);
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    return UrlParts{std::move(*scheme), std::move(*host)};
}

// Works byte by byte, so a UTF-8 letter becomes several escapes: "a b&é" turns into
// "a+b%26%C3%A9". The bytes are unsigned, as a negative char would be printed with a minus sign.
std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
        if (keep) out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace support::http
