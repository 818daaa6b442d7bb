#include "support/account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace support::account {

std::optional<std::string> login_shell() {
    // getpwuid keeps its answer in one static buffer that another thread's lookup overwrites; the reentrant
    // form writes into ours, grown for entries that do not fit.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || entry.pw_shell == nullptr || entry.pw_shell[0] == '\0') return std::nullopt;
        return std::string(entry.pw_shell);
    }
}

}  // namespace support::account
