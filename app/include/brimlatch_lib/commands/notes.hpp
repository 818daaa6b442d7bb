#pragma once
// The commands of the notes views: listing, search, reading one note and the four changes of a note, each change
// followed by "notes://changed" to every window and a wake-up of note sync; and the note pictures, which do
// neither, because a picture only matters to sync through the note text that references it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "bl_notes/error.hpp"
#include "brimlatch_lib/commands/cmd_error.hpp"
#include "brimlatch_lib/commands/dispatch.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "framework/app.hpp"
#include "support/json.hpp"

namespace brimlatch_lib::commands {

// A missing note and rejected input are the page's to handle; core and database failures are ours.
template <>
struct CmdErrorFrom<bl_notes::Error> {
    static CmdError convert(const bl_notes::Error& error);
};

namespace notes {

// Adds the notes commands with their modes and arguments.
void register_commands(Dispatcher& dispatcher);

// The most notes a list or a search answers.
inline constexpr std::uint32_t kListLimit = 500;

using support::json::Json;
using state::AppState;

std::expected<Json, bl_notes::Error> notes_list(AppState& state);
std::expected<Json, bl_notes::Error> notes_search(AppState& state, std::string query);
// Pool command: the whole live note, as the editor opens it.
std::expected<Json, bl_notes::Error> notes_get(AppState& state, std::string id);
std::expected<Json, bl_notes::Error> notes_create(framework::App& app, AppState& state,
                                                  std::optional<std::string> title, std::string body);
std::expected<Json, bl_notes::Error> notes_update(framework::App& app, AppState& state, std::string id,
                                                  std::optional<std::string> title, std::optional<std::string> body,
                                                  std::optional<bool> pinned);
std::expected<void, bl_notes::Error> notes_delete(framework::App& app, AppState& state, std::string id);
std::expected<Json, bl_notes::Error> notes_restore(framework::App& app, AppState& state, std::string id);

// A data URL of the stored picture, or nothing when no file holds it.
std::expected<std::optional<std::string>, bl_notes::Error> note_image(AppState& state, std::string hash);
// Pool commands, run on the blocking pool. Decodes, processes and stores the base64 picture and answers its hash:
std::expected<std::string, bl_notes::Error> note_image_add(AppState& state, std::string data);
// The same for a picture file named by its path, which the page cannot read itself:
std::expected<std::string, bl_notes::Error> note_image_add_file(AppState& state, std::string path);
// Stores the clipboard's picture and answers its hash; nothing when it holds none:
std::expected<std::optional<std::string>, CmdError> note_image_paste(AppState& state);

}  // namespace notes
}  // namespace brimlatch_lib::commands
