#pragma once
// The folder chooser of the toolkit: a modal dialog on the main loop that hands back a folder of this machine.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"

namespace framework {

// The local path of a location given as a URL: a file URL with a path and no host or "localhost"; none for
// anything else.
std::optional<std::filesystem::path> local_path_of(std::string_view uri);

class GtkFolderPicker final : public plugins::FolderPicker {
public:
    // Main thread only. done runs once on the main thread, with none when the dialog was cancelled or closed.
    void pick_folder(std::string title, std::function<void(std::optional<std::filesystem::path>)> done) override;
};

}  // namespace framework
