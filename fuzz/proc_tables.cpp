// The kernel's socket tables, the user table and a process's name and command line, all read from one input.
// An address read from a table must print as text that the C library reads back to the same bytes.
#include <arpa/inet.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "bl_ports/linux.hpp"
#include "support/fs.hpp"
#include "support/temp_dir.hpp"

namespace linux = bl_ports::linux;

namespace {

void check_text(const bl_ports::IpAddr& addr) {
    std::uint8_t back[16] = {};
    std::string text = addr.text();
    if (inet_pton(addr.v6 ? AF_INET6 : AF_INET, text.c_str(), back) != 1) std::abort();
    if (std::memcmp(back, addr.bytes.data(), addr.v6 ? 16 : 4) != 0) std::abort();
}

}  // namespace

// The process's files are rewritten for every input: a folder in memory keeps that from the disk's syncs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static support::TempDir dir;
    static const linux::ProcPaths paths{dir / "proc", dir / "passwd"};
    std::string_view text(reinterpret_cast<const char*>(data), size);

    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (auto socket = linux::parse_table(line)) check_text(socket->addr);
        auto hex = line.substr(0, line.find(' '));
        if (auto addr = linux::parse_addr(hex)) check_text(*addr);
        start = end + 1;
    }
    (void)linux::users(text);

    static const bool made = support::fs::make_private_dir(paths.proc).has_value() &&
                             support::fs::make_private_dir(paths.proc / "1").has_value();
    if (!made) std::abort();
    if (!support::fs::write_atomically(paths.proc / "1" / "comm", text, 0600) ||
        !support::fs::write_atomically(paths.proc / "1" / "cmdline", text, 0600))
        std::abort();
    auto [name, cmdline] = linux::process_info(1, paths);
    // The words are joined with spaces into text that is valid UTF-8, whatever the bytes were.
    if (cmdline &&
        (cmdline->find('\0') != std::string::npos || !g_utf8_validate(cmdline->data(), cmdline->size(), nullptr)))
        std::abort();
    if (name && !g_utf8_validate(name->data(), name->size(), nullptr)) std::abort();
    return 0;
}
