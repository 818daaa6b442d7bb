/*
 * Gathers a usage reading from Claude, Codex and Antigravity, in that order, skipping a tool whose
 * detect finds nothing. live_providers does the lookup for Claude alone, without a reading.
 */
#include "bl_ai_usage/collect.hpp"

#include "bl_ai_usage/antigravity.hpp"
#include "bl_ai_usage/codex.hpp"

namespace bl_ai_usage {

std::vector<ProviderUsage> collect(bool allow_claude, bool use_keychain, const claude::Claude& claude) {
    std::vector<ProviderUsage> out;
    // Detection runs even when allow_claude is false; only the fetch is held back.
    if (auto login = claude.detect(use_keychain); login && allow_claude) out.push_back(claude.fetch(*login));
    codex::Codex codex;
    if (auto sessions = codex.detect()) out.push_back(codex.fetch(*sessions));
    antigravity::Antigravity antigravity;
    if (auto logs = antigravity.detect()) out.push_back(antigravity.fetch(*logs));
    return out;
}

std::vector<std::string> live_providers(bool use_keychain) {
    if (claude::Claude().detect(use_keychain)) return {"claude"};
    return {};
}

}  // namespace bl_ai_usage
