#include "brimlatch_lib/commands/notes.hpp"

#include <utility>
#include <vector>

#include "bl_notes/images.hpp"
#include "bl_notes/repo.hpp"
#include "bl_platform/paste.hpp"
#include "brimlatch_lib/events.hpp"

namespace brimlatch_lib::commands {

CmdError CmdErrorFrom<bl_notes::Error>::convert(const bl_notes::Error& error) {
    using Kind = bl_notes::Error::Kind;
    switch (error.kind) {
        case Kind::NotFound: return {Code::NotFound, error.message()};
        case Kind::Empty:
        case Kind::Invalid: return {Code::Invalid, error.message()};
        case Kind::Core:
        case Kind::Db: break;
    }
    return {Code::Internal, error.message()};
}

namespace notes {

namespace {

using bl_notes::Error;
namespace repo = bl_notes::repo;
namespace images = bl_notes::images;

Json note_list(const std::vector<bl_notes::NoteRow>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(bl_notes::to_json(row));
    return out;
}

// Runs one change of the store with the connection borrowed for that call alone. Only after the connection is
// given back are the pages told and sync woken, so neither waits on the database, and a failed change does
// neither.
template <class F, class R = std::invoke_result_t<F, bl_core::Conn&>>
R change(framework::App& app, AppState& state, F store_call) {
    R result = [&]() -> R {
        auto conn = state.db->conn();
        if (!conn) return std::unexpected(Error::from_core(conn.error()));
        return store_call(*conn);
    }();
    if (!result) return result;
    app.emit_all(std::string(events::kNotesChanged), nullptr);
    state.sync.trigger(services::sync::Trigger::Soon);
    return result;
}

}  // namespace

// The window's list and search take the reading connection: they answer while a write holds the file. They answer
// rows, which carry only the start of each body; the editor reads the note it opens with notes_get.
std::expected<Json, Error> notes_list(AppState& state) {
    auto conn = state.db->read();
    if (!conn) return std::unexpected(Error::from_core(conn.error()));
    auto notes = repo::list(*conn, kListLimit);
    if (!notes) return std::unexpected(notes.error());
    return note_list(*notes);
}

std::expected<Json, Error> notes_search(AppState& state, std::string query) {
    auto conn = state.db->read();
    if (!conn) return std::unexpected(Error::from_core(conn.error()));
    auto notes = repo::search(*conn, query, kListLimit);
    if (!notes) return std::unexpected(notes.error());
    return note_list(*notes);
}

std::expected<Json, Error> notes_get(AppState& state, std::string id) {
    auto conn = state.db->read();
    if (!conn) return std::unexpected(Error::from_core(conn.error()));
    auto note = repo::get(*conn, id);
    if (!note) return std::unexpected(note.error());
    return bl_notes::to_json(*note);
}

std::expected<Json, Error> notes_create(framework::App& app, AppState& state, std::optional<std::string> title,
                                        std::string body) {
    return change(app, state, [&](bl_core::Conn& conn) -> std::expected<Json, Error> {
        auto note = repo::create_note(conn, state.clock, title.value_or(""), body);
        if (!note) return std::unexpected(note.error());
        return bl_notes::to_json(*note);
    });
}

std::expected<Json, Error> notes_update(framework::App& app, AppState& state, std::string id,
                                        std::optional<std::string> title, std::optional<std::string> body,
                                        std::optional<bool> pinned) {
    const repo::NoteChange what{std::move(title), std::move(body), pinned};
    return change(app, state, [&](bl_core::Conn& conn) -> std::expected<Json, Error> {
        auto note = repo::update_note(conn, state.clock, id, what);
        if (!note) return std::unexpected(note.error());
        return bl_notes::to_json(*note);
    });
}

std::expected<void, Error> notes_delete(framework::App& app, AppState& state, std::string id) {
    return change(app, state, [&](bl_core::Conn& conn) { return repo::delete_note(conn, state.clock, id); });
}

std::expected<Json, Error> notes_restore(framework::App& app, AppState& state, std::string id) {
    return change(app, state, [&](bl_core::Conn& conn) -> std::expected<Json, Error> {
        auto note = repo::restore(conn, state.clock, id);
        if (!note) return std::unexpected(note.error());
        return bl_notes::to_json(*note);
    });
}

std::expected<std::optional<std::string>, Error> note_image(AppState& state, std::string hash) {
    return images::read_data_url(state.picture_dir, hash);
}

std::expected<std::string, Error> note_image_add(AppState& state, std::string data) {
    std::lock_guard decoding(state.picture_decoding);
    return images::add_base64(state.picture_dir, data);
}

std::expected<std::string, Error> note_image_add_file(AppState& state, std::string path) {
    std::lock_guard decoding(state.picture_decoding);
    return images::add_file(state.picture_dir, path);
}

std::expected<std::optional<std::string>, CmdError> note_image_paste(AppState& state) {
    auto png = bl_platform::paste::read_image();
    // A clipboard that cannot be read or holds no picture gives nothing; only a picture that came out malformed
    // is a failure.
    if (!png) return std::unexpected(to_cmd_error(png.error()));
    if (!*png) return std::nullopt;
    auto picture = [&] {
        std::lock_guard decoding(state.picture_decoding);
        return images::process(**png);
    }();
    if (!picture) return std::unexpected(to_cmd_error(picture.error()));
    auto stored = images::store(state.picture_dir, *picture);
    if (!stored) return std::unexpected(to_cmd_error(stored.error()));
    return std::move(picture->hash);
}

void register_commands(Dispatcher& dispatcher) {
    const auto state = state_param<AppState>;
    // A search over many notes, and a change that indexes or unindexes a long body, each held the main thread for
    // most of a second: the pool runs them. The list of the latest rows and the picture read stay quick there.
    dispatcher.add("notes_list", Mode::Main, notes_list, state);
    dispatcher.add("notes_search", Mode::Blocking, notes_search, state, arg<std::string>("query"));
    dispatcher.add("notes_get", Mode::Blocking, notes_get, state, arg<std::string>("id"));
    dispatcher.add("notes_create", Mode::Blocking, notes_create, app_param, state,
                   arg<std::optional<std::string>>("title"), arg<std::string>("body"));
    dispatcher.add("notes_update", Mode::Blocking, notes_update, app_param, state, arg<std::string>("id"),
                   arg<std::optional<std::string>>("title"), arg<std::optional<std::string>>("body"),
                   arg<std::optional<bool>>("pinned"));
    dispatcher.add("notes_delete", Mode::Blocking, notes_delete, app_param, state, arg<std::string>("id"));
    dispatcher.add("notes_restore", Mode::Blocking, notes_restore, app_param, state, arg<std::string>("id"));
    dispatcher.add("note_image", Mode::Main, note_image, state, arg<std::string>("hash"));
    dispatcher.add("note_image_add", Mode::Blocking, note_image_add, state, arg<std::string>("data"));
    dispatcher.add("note_image_add_file", Mode::Blocking, note_image_add_file, state, arg<std::string>("path"));
    dispatcher.add("note_image_paste", Mode::Blocking, note_image_paste, state);
}

}  // namespace notes
}  // namespace brimlatch_lib::commands
