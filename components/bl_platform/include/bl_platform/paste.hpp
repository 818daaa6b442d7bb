#pragma once
// Putting text, file lists and pictures on the desktop clipboard and reading a picture from it, through one
// clipboard client shared by the whole process. What was written stays available to other applications after
// the call has returned, until another application takes the clipboard.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bl_platform/error.hpp"

namespace bl_platform::paste {

// Sets PRIMARY and then CLIPBOARD; when PRIMARY fails CLIPBOARD is left as it was. A secret is offered with the
// target "x-kde-passwordManagerHint" = "secret" beside it, which clipboard histories take as "do not keep".
// The text goes under UTF8_STRING, text/plain;charset=utf-8, STRING (when it fits ISO 8859-1), TEXT and text/plain.
Result<void> write_text(std::string_view text, bool secret = false);
// Offers the paths that exist, resolved to canonical form, on CLIPBOARD as "text/uri-list", as
// "x-special/gnome-copied-files" (copied, not cut) and, one a line, as text.
Result<void> write_files(std::span<const std::filesystem::path> paths);
// Offers the encoded picture on CLIPBOARD under its own media type as it is, and as "image/png", made from it on
// a thread of its own when a program first asks. Only the header is read here: bytes that are no picture of an
// accepted format and size are refused at once, a picture that fails to decode later is refused to the program.
Result<void> write_image(std::vector<std::uint8_t> bytes);
// The clipboard's picture as PNG; nothing when the clipboard offers no readable picture.
Result<std::optional<std::vector<std::uint8_t>>> read_image();

// The "text/uri-list" value for these paths; nothing when none of them could be resolved.
std::optional<std::string> uri_list(std::span<const std::filesystem::path> paths);

}  // namespace bl_platform::paste
