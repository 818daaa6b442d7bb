#pragma once
// Samples CPU, memory and root-disk load from the proc file system and statvfs. Each sample refreshes only the
// CPU counters, the memory figures and the root disk, reading into buffers the sampler owns.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_sysmon/load.hpp"

namespace bl_sysmon {

// Cumulative CPU time of all cores, in clock ticks.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

struct MemFigures {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};

struct Disk {
    std::string mount_point;
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};

// The first line of /proc/stat ("cpu  user nice system idle iowait irq softirq steal ...").
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);
// Usage between two snapshots in percent; a counter that went backwards counts as no time passed.
double cpu_usage(const CpuTimes& before, const CpuTimes& after);
// /proc/meminfo; kernels without MemAvailable get free + buffers + page cache.
MemFigures parse_meminfo(std::string_view meminfo);
// Mount points of /proc/self/mounts that hold real file systems (not proc, sysfs, tmpfs, cgroups, ...).
std::vector<std::string> parse_disk_mounts(std::string_view mounts);

// Where the sampler reads; tests point it at fixture files.
struct Sources {
    std::filesystem::path proc_stat = "/proc/stat";
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path mounts = "/proc/self/mounts";
};

class Sampler {
public:
    explicit Sampler(Sources sources = {}, std::chrono::milliseconds min_cpu_interval = std::chrono::milliseconds(200));
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;
    Sampler(Sampler&&) noexcept;
    ~Sampler();

    // May sleep until the minimum interval since the last CPU refresh has passed; never fails.
    Load sample();

private:
    class ProcFile;
    bool read_file(ProcFile& file, std::string_view& out);

    std::unique_ptr<ProcFile> stat_;
    std::unique_ptr<ProcFile> meminfo_;
    std::vector<Disk> disks_;
    std::optional<std::size_t> root_;
    std::chrono::milliseconds min_cpu_interval_;
    std::chrono::steady_clock::time_point last_cpu_;
    CpuTimes last_times_;
    double cpu_percent_ = 0;
    std::array<char, 8192> buffer_{};
};

}  // namespace bl_sysmon
