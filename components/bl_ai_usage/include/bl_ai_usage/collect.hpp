#pragma once
// One refresh's readings of every provider found on this computer.
#include <string>
#include <vector>

#include "bl_ai_usage/claude.hpp"
#include "bl_ai_usage/records.hpp"

namespace bl_ai_usage {

// Claude (when allowed in this refresh), Codex and Antigravity, each only when its files are there. The keychain
// flag reaches Claude's detection, where it means nothing on Linux.
std::vector<ProviderUsage> collect(bool allow_claude, bool use_keychain,
                                   const claude::Claude& claude = claude::Claude());

// The live providers whose last reading stays on screen in a refresh that does not ask them: "claude" while its
// login file is there.
std::vector<std::string> live_providers(bool use_keychain);

}  // namespace bl_ai_usage
