#pragma once
// The release manifest an update endpoint serves: {"version", "notes"?, "pub_date"?, "platforms": {key: {"url",
// "signature"}, ...}}. It comes from the network unsigned, so it is read strictly and any text is either taken or
// refused with the reason.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "support/outcome.hpp"

namespace framework {

struct ReleasePackage {
    std::string url;
    std::string signature;  // the Base64 of the package's .minisig file

    bool operator==(const ReleasePackage&) const = default;
};

struct ReleaseManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    // Each platform key's package; none for an entry that lacks a text `url` or `signature`, which is an error
    // only when that key is the one wanted.
    std::map<std::string, std::optional<ReleasePackage>, std::less<>> platforms;

    bool operator==(const ReleaseManifest&) const = default;
};

// The manifest's fields; the error names what is wrong with the text.
support::Outcome<ReleaseManifest> read_manifest(std::string_view text);

// Whether `version` is dotted numbers higher than `current`; an error for a text that is no such version.
support::Outcome<bool> is_newer(std::string_view version, std::string_view current);

}  // namespace framework
