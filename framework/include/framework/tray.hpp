#pragma once
// The tray of the desktop through libayatana-appindicator3, which the program loads when its first icon is added:
// a desktop without the library still runs the program, and the icon's build says why there is no icon.
//
// The indicator names its icon and the panel loads it, so a picture becomes a PNG file in a private folder of our
// own. Panels cache icons by name: each change writes a new name, and the file of the old picture is removed.
// The indicator has no tooltip of its own; the tooltip is the item's title, and its picture goes undescribed.
#include <filesystem>
#include <memory>
#include <string>

#include "framework/plugins.hpp"

namespace framework {

inline constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";

// icon_dir is made (0700) when the first picture is written. `library` is the one to load (tests name others).
std::shared_ptr<plugins::Tray> appindicator_tray(std::filesystem::path icon_dir,
                                                 std::string library = kIndicatorLibrary);

}  // namespace framework
