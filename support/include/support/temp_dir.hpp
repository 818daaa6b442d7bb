#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end of scope.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace support {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "bl-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        std::lock_guard lock(held().mutex);
        held().paths.insert(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        {
            std::lock_guard lock(held().mutex);
            held().paths.erase(path_);
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Removes every folder this process still holds, for a process about to replace its own image: no
    // destructor runs then.
    static void remove_all_held() {
        std::lock_guard lock(held().mutex);
        for (const auto& path : held().paths) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
        held().paths.clear();
    }

private:
    struct Held {
        std::mutex mutex;
        std::set<std::filesystem::path> paths;
    };
    static Held& held() {
        static Held h;
        return h;
    }

    std::filesystem::path path_;
};

}  // namespace support
