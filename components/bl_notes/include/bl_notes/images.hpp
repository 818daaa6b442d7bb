#pragma once
// Note pictures: incoming bytes become a bounded, upright PNG or JPEG stored once in a folder under the BLAKE3
// hash of its bytes, which note texts reference as "blimg:" and the hash. Everything but `in_use` and `clean` works
// on files only and may run on any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_core/db.hpp"
#include "bl_notes/error.hpp"

namespace bl_notes::images {

using Bytes = std::vector<std::uint8_t>;

struct Picture {
    std::string hash;             // 64 lower-case hexadecimal digits, BLAKE3 of `bytes`
    Bytes bytes;                  // the encoded file
    std::string_view media_type;  // "image/png" or "image/jpeg"
};

// Decodes (refusing anything but PNG, JPEG, GIF, WebP, BMP and TIFF within the size limits), turns the picture
// upright, shrinks it to 1600 px on its longer side and encodes it as PNG, or as JPEG on white when the PNG would
// pass 1 MiB.
Result<Picture> process(std::span<const std::uint8_t> bytes);

// Writes the picture as folder/<hash>.png or .jpg unless it is there already, and answers that path. A picture
// that is there already gets its modification time renewed, so the clean-up counts it as fresh until the note
// that is about to reference it is saved. The folder is created private to the user.
Result<std::filesystem::path> store(const std::filesystem::path& folder, const Picture& picture);
// Stores a PNG or JPEG that another device sent, after checking its size, its kind and that it matches `hash`.
Result<std::filesystem::path> store_received(const std::filesystem::path& folder, std::string_view hash, Bytes bytes);
// Decodes standard padded base64, processes and stores the picture, and answers its hash.
Result<std::string> add_base64(const std::filesystem::path& folder, std::string_view base64);
// The same for a picture file named by its path, such as one dropped from a file manager.
Result<std::string> add_file(const std::filesystem::path& folder, const std::filesystem::path& file);

// The stored bytes and media type, the PNG first when both exist; nothing when neither does.
Result<std::optional<std::pair<Bytes, std::string_view>>> read(const std::filesystem::path& folder,
                                                               std::string_view hash);
Result<std::optional<std::string>> read_data_url(const std::filesystem::path& folder, std::string_view hash);
// "data:<media type>;base64,<bytes>".
std::string data_url(std::span<const std::uint8_t> bytes, std::string_view media_type);
bool exists(const std::filesystem::path& folder, std::string_view hash);
// 64 bytes, each "0"-"9" or "a"-"f".
bool is_hash(std::string_view text);

// The hashes a note text references, each once, in the order of first reference.
std::vector<std::string> referenced(std::string_view text);
// Every hash referenced by any note row: live notes, tombstones and conflict copies.
Result<std::set<std::string>> in_use(bl_core::Conn& conn);
// Deletes the picture files (and left-over temporary files) of the folder that no note references and that were
// last modified at least `min_age` ago; answers how many were deleted. The connection is borrowed only to read the
// referenced set and given back before the folder is scanned, so note commands never wait on the file system.
Result<std::size_t> clean(bl_core::Db& db, const std::filesystem::path& folder, std::chrono::nanoseconds min_age);

}  // namespace bl_notes::images
