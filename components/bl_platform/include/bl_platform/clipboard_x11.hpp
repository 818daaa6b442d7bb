#pragma once
// The X11 side of the clipboard watcher: owner changes arrive as XFixes events, the new content is fetched through
// a selection requestor once it has settled and handed to the callback.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bl_platform/clipboard.hpp"
#include "bl_platform/error.hpp"
#include "bl_platform/xcb.hpp"

namespace bl_platform::clipboard::x11 {

struct Atoms {
    xcb_atom_t clipboard, utf8_string, text_plain_utf8, password_hint, gnome_copied_files, uri_list, png, jpeg, text,
        compound_text, text_plain;

    static Result<Atoms> intern(const xcb::Connection& c);
};

struct SelectionKind {
    enum class Type { Text, Files, Image };
    // STRING holds ISO 8859-1 by the X11 conventions, COMPOUND_TEXT ISO 2022 with ISO 8859-1 as its start; plain
    // text/plain names no encoding: UTF-8 where the bytes are valid UTF-8, ISO 8859-1 otherwise.
    enum class Charset { Utf8, Latin1, CompoundText, Unstated };
    Type type;
    std::string mime;                 // Image only
    Charset charset = Charset::Utf8;  // Text only

    // The most bytes accepted for this kind of content.
    std::uint32_t cap() const;
};

inline constexpr std::chrono::milliseconds debounce{120};

// The pause before the next watch cycle: doubling from 1 s up to 30 s after quick failures, and back to 1 s after
// a cycle that ran for more than a minute.
class Backoff {
public:
    std::chrono::seconds pause_after(std::chrono::steady_clock::duration lasted);

private:
    std::chrono::seconds next_{1};
};

// Checks DISPLAY and starts the thread; always the backend name "x11".
std::string_view spawn(Callback callback, SharedState cell);

// One watch cycle; returns only with the error that ended it.
Error run(const Callback& callback, const SharedState& cell);

using xcb::next_event;

// The target to fetch from the owner's list, with what it yields. From this process's own selection a picture is
// read under the first picture target listed, the one it holds as it is; another would have to be made first.
std::optional<std::pair<xcb_atom_t, SelectionKind>> choose(const Atoms& atoms, std::span<const xcb_atom_t> targets,
                                                           bool ours = false);

// What a reply of property type `type` holds when `asked` was fetched: text by the type it came under, and none
// when text was asked for and something else came (an owner that took over between the target list and the read
// answers with its own content, a picture say).
std::optional<SelectionKind> received(const Atoms& atoms, const SelectionKind& asked, xcb_atom_t type);

// Turns fetched bytes into an event and hands it over with the moment of its copy; empty content raises none.
void emit(const Callback& callback, const SelectionKind& kind, std::span<const std::uint8_t> bytes,
          std::chrono::steady_clock::time_point copied_at);

}  // namespace bl_platform::clipboard::x11
