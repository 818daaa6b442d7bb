// The release manifest an update endpoint serves. A manifest taken is written back as JSON and must read as the
// same manifest, and its version compares with itself as not newer whenever it is dotted numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/update_manifest.hpp"
#include "support/json.hpp"

namespace {

support::json::Json written(const framework::ReleaseManifest& manifest) {
    using support::json::Json;
    Json platforms = Json::object();
    for (const auto& [key, package] : manifest.platforms)
        platforms[key] = package ? Json{{"url", package->url}, {"signature", package->signature}} : Json::object();
    return Json{{"version", manifest.version},
                {"notes", support::json::or_null(manifest.notes)},
                {"pub_date", support::json::or_null(manifest.date)},
                {"platforms", std::move(platforms)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = framework::read_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest) return 0;
    auto again = framework::read_manifest(support::json::dump(written(*manifest)));
    if (!again || *again != *manifest) std::abort();
    auto newer = framework::is_newer(manifest->version, manifest->version);
    if (newer && *newer) std::abort();
    (void)framework::is_newer(manifest->version, "0.9.0");
    return 0;
}
