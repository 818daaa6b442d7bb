#include "brimlatch_lib/commands/clipboard.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "bl_clipboard/service.hpp"
#include "bl_clipboard/store.hpp"
#include "bl_core/clock.hpp"
#include "bl_platform/auto_paste.hpp"
#include "bl_platform/paste.hpp"
#include "bl_platform/uinput.hpp"
#include "brimlatch_lib/events.hpp"
#include "brimlatch_lib/services/clipboard.hpp"
#include "brimlatch_lib/windows/target.hpp"
#include "support/fs.hpp"
#include "support/image.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::commands {

CmdError CmdErrorFrom<bl_clipboard::Error>::convert(const bl_clipboard::Error& error) {
    if (error.kind == bl_clipboard::Error::Kind::NotFound) return {Code::NotFound, error.message()};
    return {Code::Internal, error.message()};
}

namespace clipboard {

namespace {

using state::AppState;
namespace store = bl_clipboard;
namespace fs = std::filesystem;

Json entry_list(const std::vector<store::ClipEntry>& entries) {
    Json out = Json::array();
    for (const auto& entry : entries) out.push_back(store::to_json(entry));
    return out;
}

void announce(framework::App& app, const store::Change& change) {
    app.emit_all(std::string(events::kClipboardChanged), store::to_json(change));
}

// Runs one store call with the connection borrowed for it alone; a connection that cannot be had is the core
// store's failure, with its own text. A call that only reads takes the reading connection, so the window's lists
// answer while a write, here or in another process, holds the file.
enum class Use { Write, Read };
template <class F, class T = typename std::invoke_result_t<F, bl_core::Conn&>::value_type>
std::expected<T, CmdError> with_conn(AppState& state, F store_call, Use use = Use::Write) {
    auto conn = use == Use::Read ? state.db->read() : state.db->conn();
    if (!conn) return std::unexpected(to_cmd_error(conn.error()));
    auto result = store_call(*conn);
    if (!result) return std::unexpected(to_cmd_error(result.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

std::expected<Json, CmdError> clip_list(AppState& state, std::optional<std::uint32_t> limit,
                                        std::optional<std::string> kind) {
    auto entries = with_conn(
        state, [&](bl_core::Conn& conn) { return store::list(conn, kind, limit.value_or(kDefaultLimit)); }, Use::Read);
    if (!entries) return std::unexpected(entries.error());
    return entry_list(*entries);
}

std::expected<Json, CmdError> clip_search(AppState& state, std::string query, std::optional<std::uint32_t> limit,
                                          std::optional<std::string> kind) {
    auto entries = with_conn(
        state, [&](bl_core::Conn& conn) { return store::search(conn, query, kind, limit.value_or(kDefaultLimit)); },
        Use::Read);
    if (!entries) return std::unexpected(entries.error());
    return entry_list(*entries);
}

// The three changes of the history tell every page once the connection is given back, and only when they worked.
std::expected<void, CmdError> clip_delete(framework::App& app, AppState& state, std::int64_t id) {
    auto done = with_conn(
        state, [&](bl_core::Conn& conn) { return store::delete_entry(conn, state.clipboard->blob_dir(), id); });
    if (done) announce(app, store::EntryRemoved{id});
    return done;
}

std::expected<std::uint64_t, CmdError> clip_clear(framework::App& app, AppState& state, bool keep_pinned) {
    auto removed = with_conn(
        state, [&](bl_core::Conn& conn) { return store::clear(conn, state.clipboard->blob_dir(), keep_pinned); });
    if (removed) announce(app, store::HistoryChanged{});
    return removed;
}

std::expected<Json, CmdError> clip_pin(framework::App& app, AppState& state, std::int64_t id, bool pinned) {
    auto entry = with_conn(state, [&](bl_core::Conn& conn) { return store::set_pinned(conn, id, pinned); });
    if (!entry) return std::unexpected(entry.error());
    announce(app, store::EntryChanged{*entry});
    return store::to_json(*entry);
}

std::expected<void, CmdError> clip_copy(framework::App& app, AppState& state, std::int64_t id) {
    auto copied = copy_entry(app, state, id);
    if (!copied) return std::unexpected(copied.error());
    return {};
}

std::expected<void, bl_core::Error> clip_set_paused(AppState& state, bool paused,
                                                    std::optional<std::uint32_t> minutes) {
    return state.clipboard->set_paused(*state.db, paused, minutes);
}

std::expected<Json, CmdError> clip_status(AppState& state) { return to_json(state.clipboard->status()); }

std::expected<void, bl_core::Error> clip_set_auto_paste(AppState& state, bool enabled) {
    return state.clipboard->set_auto_paste(*state.db, enabled);
}

std::expected<void, bl_core::Error> clip_set_paste_method(AppState& state, bl_clipboard::PasteMethod method) {
    return state.clipboard->set_paste_method(*state.db, method);
}

// Puts the payload on the system clipboard; the paths of a file list that are gone are left out. The own-write
// window is opened, with the content as the watcher will read it back, before the write: the watcher may see the
// new owner at any moment after it.
std::expected<bool, CmdError> write_payload(store::ClipboardService& service, const store::ClipPayload& payload) {
    if (const auto* text = std::get_if<store::TextPayload>(&payload)) {
        service.expect_own_write(store::TextCapture{text->text});
        if (auto w = bl_platform::paste::write_text(text->text); !w) return std::unexpected(to_cmd_error(w.error()));
        return false;
    }
    if (const auto* files = std::get_if<store::FilesPayload>(&payload)) {
        std::vector<fs::path> kept;
        store::FilesCapture offered;
        for (const auto& path : files->paths) {
            std::error_code ec;
            if (!fs::exists(path, ec)) continue;
            kept.emplace_back(path);
            // The clipboard offers each path resolved.
            if (auto canonical = fs::canonical(path, ec); !ec) offered.paths.push_back(canonical.string());
        }
        if (kept.empty()) return std::unexpected(CmdError{Code::Missing, "these files no longer exist"});
        service.expect_own_write(std::move(offered));
        if (auto w = bl_platform::paste::write_files(kept); !w) return std::unexpected(to_cmd_error(w.error()));
        return true;
    }
    const auto& image = std::get<store::ImagePayload>(payload);
    auto bytes = support::fs::read_file(image.path, bl_clipboard::service_limits.max_image_bytes);
    if (!bytes) return std::unexpected(CmdError{Code::Missing, "image file is gone: " + bytes.error().text()});
    std::vector<std::uint8_t> picture(bytes->begin(), bytes->end());
    // Offered first under its own type, which is what the watcher reads back from this program.
    auto format = support::image::sniff(picture);
    service.expect_own_write(
        store::CopiedImage{format ? std::string(support::image::media_type(*format)) : image.mime, picture});
    if (auto w = bl_platform::paste::write_image(std::move(picture)); !w)
        return std::unexpected(to_cmd_error(w.error()));
    return true;
}

}  // namespace

std::expected<bool, CmdError> copy_entry(framework::App& app, AppState& state, std::int64_t id) {
    // The touch stands even when the write below fails: the entry is on top although nothing was copied.
    struct Touched {
        store::ClipEntry entry;
        store::ClipPayload payload;
    };
    auto touched = with_conn(state, [&](bl_core::Conn& conn) -> store::Result<Touched> {
        auto now = bl_core::now_ms();
        if (auto done = store::touch(conn, id, now); !done) return std::unexpected(done.error());
        auto entry = store::get(conn, id);
        if (!entry) return std::unexpected(entry.error());
        auto payload = store::payload(conn, state.clipboard->blob_dir(), id);
        if (!payload) return std::unexpected(payload.error());
        return Touched{std::move(*entry), std::move(*payload)};
    });
    if (!touched) return std::unexpected(touched.error());
    auto ctrl_v = write_payload(*state.clipboard, touched->payload);
    if (!ctrl_v) return ctrl_v;
    announce(app, store::EntryChanged{std::move(touched->entry)});
    return ctrl_v;
}

namespace {

bl_platform::Result<void> clipboard_write(AppState& state, std::string text, std::optional<bool> secret) {
    const bool hidden = secret.value_or(false);
    // A secret (a sync code, a recovery key) must not become a history row: the watcher finds the write expected
    // even before it looks at the hint.
    if (hidden) state.clipboard->expect_own_write(bl_clipboard::TextCapture{text});
    return bl_platform::paste::write_text(text, hidden);
}

std::expected<void, CmdError> clip_accessibility_request() {
    return std::unexpected(CmdError{Code::Unsupported, "only needed on macOS"});
}

constexpr std::string_view kTarget = "brimlatch_lib::commands::clipboard";

std::expected<void, CmdError> clip_paste(framework::App& app, AppState& state, std::int64_t id) {
    auto ctrl_v = copy_entry(app, state, id);
    if (!ctrl_v) return std::unexpected(ctrl_v.error());
    if (auto* popup = app.window(windows::kClipPopup)) (void)popup->hide();
    // The focus goes back to the window the user came from before the chord is typed into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    auto pasted = services::clipboard::paste_into_focused(*state.db, *state.clipboard, *ctrl_v);
    if (!pasted) {
        support::log::warn(kTarget, "auto-paste failed", {{"error", pasted.error()}});
        return std::unexpected(CmdError{Code::PasteFailed, pasted.error()});
    }
    support::log::info(kTarget, "auto-pasted");
    return {};
}

std::expected<Json, CmdError> clip_paste_info(AppState& state) {
    auto method = state.clipboard->paste_method();
    bool available = bl_platform::uinput::available();
    bool rule = bl_platform::uinput::rule_installed();
    bool can_enable = bl_platform::uinput::pkexec_available();
    auto effective = state.clipboard->paster().resolve(method);
    // Whether the other road exists at all, so the panel can say when neither works here.
    bool portal = bl_platform::paste::portal_available();
    Json j;
    j["method"] = bl_clipboard::name(method);
    j["effective"] = bl_clipboard::name(effective);
    j["uinputAvailable"] = available;
    j["ruleInstalled"] = rule;
    j["canEnable"] = can_enable;
    j["setupCommand"] = kSetupCommand;
    j["native"] = false;
    j["needsPermission"] = false;
    j["portalAvailable"] = portal;
    return j;
}

bl_platform::Result<void> clip_uinput_enable() { return bl_platform::uinput::enable(); }
bl_platform::Result<void> clip_uinput_disable() { return bl_platform::uinput::disable(); }

}  // namespace

void register_commands(Dispatcher& dispatcher) {
    const auto state = state_param<AppState>;
    using Limit = std::optional<std::uint32_t>;
    using Kind = std::optional<std::string>;
    dispatcher.add("clip_list", Mode::Main, clip_list, state, arg<Limit>("limit"), arg<Kind>("kind"));
    dispatcher.add("clip_search", Mode::Main, clip_search, state, arg<std::string>("query"), arg<Limit>("limit"),
                   arg<Kind>("kind"));
    dispatcher.add("clip_delete", Mode::Main, clip_delete, app_param, state, arg<std::int64_t>("id"));
    dispatcher.add("clip_clear", Mode::Main, clip_clear, app_param, state, arg<bool>("keepPinned"));
    dispatcher.add("clip_pin", Mode::Main, clip_pin, app_param, state, arg<std::int64_t>("id"), arg<bool>("pinned"));
    dispatcher.add("clip_copy", Mode::Main, clip_copy, app_param, state, arg<std::int64_t>("id"));
    dispatcher.add("clip_set_paused", Mode::Main, clip_set_paused, state, arg<bool>("paused"),
                   arg<std::optional<std::uint32_t>>("minutes"));
    dispatcher.add("clip_status", Mode::Main, clip_status, state);
    dispatcher.add("clip_set_auto_paste", Mode::Main, clip_set_auto_paste, state, arg<bool>("enabled"));
    dispatcher.add("clip_set_paste_method", Mode::Main, clip_set_paste_method, state,
                   arg<bl_clipboard::PasteMethod>("method"));
    dispatcher.add("clipboard_write", Mode::Blocking, clipboard_write, state, arg<std::string>("text"),
                   arg<std::optional<bool>>("secret"));
    dispatcher.add("clip_accessibility_request", Mode::Main, clip_accessibility_request);
    dispatcher.add("clip_paste", Mode::Worker, clip_paste, app_param, state, arg<std::int64_t>("id"));
    // It asks the desktop portal, which may have to start first: not on the window's thread.
    dispatcher.add("clip_paste_info", Mode::Blocking, clip_paste_info, state);
    dispatcher.add("clip_uinput_enable", Mode::Blocking, clip_uinput_enable);
    dispatcher.add("clip_uinput_disable", Mode::Blocking, clip_uinput_disable);
}

}  // namespace clipboard
}  // namespace brimlatch_lib::commands
