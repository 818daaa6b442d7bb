/*
 * Parses the proc files and combines them with statvfs into one Load per sample. The constructor
 * opens the stat and meminfo files, takes a first CPU snapshot and picks the root disk from the
 * mount table. Each sample then waits out the minimum interval, compares the new CPU counters with
 * the stored snapshot and stores them for the next round. Both proc files are read into the same
 * buffer, so one text must be parsed before the next is read.
 */
#include "bl_sysmon/sampler.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <sys/statvfs.h>

#include "support/fd.hpp"
#include "support/fs.hpp"

namespace bl_sysmon {

namespace {

// Splits off the next space-separated word.
std::string_view next_word(std::string_view& s) {
    auto start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        s = {};
        return {};
    }
    s.remove_prefix(start);
    // A newline ends a word but is not skipped as leading space, so a caller that reaches the end
    // of a line gets empty words and does not run into the next line.
    auto end = s.find_first_of(" \t\n");
    auto word = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    return word;
}

// The whole word must be digits: "12x", an empty word and a value beyond 64 bits all give nothing.
std::optional<std::uint64_t> number(std::string_view word) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc{} || end != word.data() + word.size() || word.empty()) return std::nullopt;
    return v;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Mount points in /proc/self/mounts escape space, tab, newline and backslash as octal.
std::string unescape_mount(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs three more characters after the backslash; a shorter or non-octal tail
        // is copied as it stands. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto oct = s.substr(i + 1, 3);
            if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool is_virtual_fs(std::string_view type) {
    static constexpr std::string_view virtual_types[] = {
        "proc",      "sysfs",      "tmpfs",    "devtmpfs",    "devpts",          "cgroup",      "cgroup2",
        "pstore",    "securityfs", "debugfs",  "tracefs",     "configfs",        "fusectl",     "mqueue",
        "hugetlbfs", "bpf",        "autofs",   "binfmt_misc", "rpc_pipefs",      "nsfs",        "efivarfs",
        "ramfs",     "rootfs",     "squashfs", "overlay",     "fuse.gvfsd-fuse", "fuse.portal", "iso9660"};
    return std::find(std::begin(virtual_types), std::end(virtual_types), type) != std::end(virtual_types);
}

}  // namespace

std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) {
    auto line = proc_stat.substr(0, proc_stat.find('\n'));
    // The word must match exactly, so a per-core line such as "cpu0" is refused.
    if (next_word(line) != "cpu") return std::nullopt;
    // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
    std::uint64_t fields[8] = {};
    int n = 0;
    for (; n < 8; ++n) {
        auto word = next_word(line);
        if (word.empty()) break;
        auto v = number(word);
        if (!v) return std::nullopt;
        fields[n] = *v;
    }
    // Idle is the fourth field and usage cannot be told without it. The later fields may be absent
    // and then count as zero.
    if (n < 4) return std::nullopt;
    CpuTimes t;
    for (int i = 0; i < 8; ++i) t.total += fields[i];
    // Time spent waiting for I/O counts as idle. For "100 0 100 800" the total is 1000 and busy is
    // 200.
    t.busy = t.total - fields[3] - fields[4];
    return t;
}

double cpu_usage(const CpuTimes& before, const CpuTimes& after) {
    std::uint64_t total = saturating_sub(after.total, before.total);
    std::uint64_t busy = saturating_sub(after.busy, before.busy);
    // Two equal snapshots, or a total that went backwards, would otherwise divide by zero.
    if (total == 0) return 0;
    return std::clamp(static_cast<double>(busy) * 100.0 / static_cast<double>(total), 0.0, 100.0);
}

MemFigures parse_meminfo(std::string_view meminfo) {
    std::optional<std::uint64_t> total, available, free, buffers, cached;
    while (!meminfo.empty()) {
        auto eol = meminfo.find('\n');
        auto line = meminfo.substr(0, eol);
        meminfo = eol == std::string_view::npos ? std::string_view{} : meminfo.substr(eol + 1);
        auto key = next_word(line);
        auto value = number(next_word(line));
        if (!value) continue;
        // The unit is the word after the number, so this call relies on the value having been
        // split off first. A line without "kB" is taken as it stands.
        std::uint64_t bytes = *value * (next_word(line) == "kB" ? 1024 : 1);
        if (key == "MemTotal:") total = bytes;
        else if (key == "MemAvailable:") available = bytes;
        else if (key == "MemFree:") free = bytes;
        else if (key == "Buffers:") buffers = bytes;
        else if (key == "Cached:") cached = bytes;
    }
    MemFigures m;
    m.total = total.value_or(0);
    // An available figure of 0 is still used; only a missing one leads to the sum, where absent
    // parts count as zero.
    m.available = available ? *available : free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
    return m;
}

std::vector<std::string> parse_disk_mounts(std::string_view mounts) {
    std::vector<std::string> out;
    while (!mounts.empty()) {
        auto eol = mounts.find('\n');
        auto line = mounts.substr(0, eol);
        mounts = eol == std::string_view::npos ? std::string_view{} : mounts.substr(eol + 1);
        auto device = next_word(line);
        auto mount_point = next_word(line);
        auto type = next_word(line);
        if (device.empty() || mount_point.empty() || type.empty() || is_virtual_fs(type)) continue;
        auto unescaped = unescape_mount(mount_point);
        // Several mounts may share a mount point; it is listed once, at its first place. The
        // comparison uses the unescaped form, which is also the path statvfs needs.
        if (std::find(out.begin(), out.end(), unescaped) == out.end()) out.push_back(std::move(unescaped));
    }
    return out;
}

// A proc file opened once and read from the start at every refresh, so steady-state samples open nothing.
class Sampler::ProcFile {
public:
    explicit ProcFile(const std::filesystem::path& path) : fd_(support::open_read(path).value_or(support::Fd())) {}

    // Reads up to buf.size() bytes from offset 0; an unreadable file reads as empty.
    std::string_view read(std::span<char> buf) const {
        // The file is opened in the constructor only, so one that could not be opened then stays
        // empty for the sampler's whole life.
        if (!fd_.valid()) return {};
        return {buf.data(), support::read_at(fd_, buf, 0).value_or(0)};
    }

private:
    support::Fd fd_;
};

// The view in out points into buffer_ and holds only until the next call. False covers both a
// failed read and an empty file.
bool Sampler::read_file(ProcFile& file, std::string_view& out) {
    out = file.read(buffer_);
    return !out.empty();
}

Sampler::Sampler(Sources sources, std::chrono::milliseconds min_cpu_interval)
    : stat_(std::make_unique<ProcFile>(sources.proc_stat)),
      meminfo_(std::make_unique<ProcFile>(sources.meminfo)),
      min_cpu_interval_(min_cpu_interval) {
    std::string_view text;
    // Without a readable snapshot the baseline is zero, and the first sample then reports the
    // average over everything the counters have accumulated.
    if (read_file(*stat_, text)) last_times_ = parse_cpu_times(text).value_or(CpuTimes{});
    // The mount table is read whole, once: disks mounted later are seen by a new sampler only.
    const std::string all = support::fs::read_file(sources.mounts, std::size_t{16} << 20).value_or("");
    for (auto& mp : parse_disk_mounts(all)) disks_.push_back(Disk{std::move(mp), 0, 0});
    for (std::size_t i = 0; i < disks_.size(); ++i) {
        if (disks_[i].mount_point == "/") {
            root_ = i;
            break;
        }
    }
    // The interval starts at the baseline snapshot, so the first sample waits as well and has some
    // time to measure.
    last_cpu_ = std::chrono::steady_clock::now();
}

// Defaulted here and not in the header, because destroying a unique_ptr<ProcFile> needs the
// complete class.
Sampler::Sampler(Sampler&&) noexcept = default;
Sampler::~Sampler() = default;

Load Sampler::sample() {
    auto since = std::chrono::steady_clock::now() - last_cpu_;
    // Sleeps only for the rest of the interval: 50 ms after the last refresh with a 200 ms
    // minimum, it waits 150 ms.
    if (since < min_cpu_interval_) std::this_thread::sleep_for(min_cpu_interval_ - since);

    Load load;
    std::string_view text;
    if (read_file(*stat_, text)) {
        // If the text cannot be parsed, the last percentage and the old baseline both stay, so the
        // next good sample covers the longer span.
        if (auto now = parse_cpu_times(text)) {
            cpu_percent_ = cpu_usage(last_times_, *now);
            last_times_ = *now;
        }
    }
    last_cpu_ = std::chrono::steady_clock::now();

    if (read_file(*meminfo_, text)) {
        auto mem = parse_meminfo(text);
        load.ram_total = mem.total;
        load.ram_used = saturating_sub(mem.total, mem.available);
    }

    if (root_ && *root_ < disks_.size()) {
        Disk& d = disks_[*root_];
        struct statvfs st {};
        // On failure the figures of the last successful call are reported again, or zeros if there
        // was none.
        if (::statvfs(d.mount_point.c_str(), &st) == 0) {
            d.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
            // f_bavail leaves out blocks reserved for privileged users, so those count as used.
            // Both counts are in units of f_frsize and are widened before the multiplication.
            d.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        }
        load.disk_total = d.total;
        load.disk_used = saturating_sub(d.total, d.available);
        load.disk_mount = d.mount_point;
    }

    load.cpu_percent = std::clamp(cpu_percent_, 0.0, 100.0);
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on error, which is reported as 0 cores.
    load.cpu_cores = cores > 0 ? static_cast<std::uint64_t>(cores) : 0;
    return load;
}

}  // namespace bl_sysmon
