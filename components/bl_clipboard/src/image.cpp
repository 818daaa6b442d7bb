#include "bl_clipboard/store.hpp"

#include "support/image.hpp"

namespace bl_clipboard {

std::expected<PreparedImage, SkipReason> prepare_image(std::string mime, Bytes bytes, const ClipLimits& limits) {
    if (bytes.empty()) return std::unexpected(SkipReason::Empty);
    if (bytes.size() > limits.max_image_bytes) return std::unexpected(SkipReason::TooLarge);
    // The decoder recognises the format from the bytes and refuses pictures whose header promises more pixels than
    // its limits, so a hostile clipboard owner cannot make us allocate without bound.
    auto image = support::image::Image::decode(bytes);
    if (!image) return std::unexpected(SkipReason::BadImage);
    auto thumb = image->thumbnail_png({320, 320});
    if (!thumb) return std::unexpected(SkipReason::BadImage);
    PreparedImage out;
    out.hash = support::blake3(bytes);
    out.ext = mime == "image/jpeg" ? "jpg" : "png";
    out.mime = std::move(mime);
    out.bytes = std::move(bytes);
    out.thumb = std::move(*thumb);
    out.width = image->size().width;
    out.height = image->size().height;
    return out;
}

}  // namespace bl_clipboard
