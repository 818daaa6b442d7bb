#include "bl_runtimes/hook.hpp"

#include "bl_runtimes/paths.hpp"
#include "support/fs.hpp"

namespace fs = std::filesystem;

namespace bl_runtimes::hook {

namespace {

// Runs at every prompt of the user's bash or zsh, under whatever options the user set (set -u among them), so
// it spawns nothing unless something changed: files are read with the shell's own `read`, folders walked with
// parameter expansion, tests written as [[ ]] (syntax to both shells, cheaper than the `[` command), and the
// status of the user's last command is handed back for the prompt to show. Asking whether nvm is there costs a redirection, the dearest step of a prompt, so a shell with NVM_DIR set (nvm.sh
// sets it) asks only when the pin or the default changed; the key is stored only once nvm is there, so nvm
// loaded later still switches at the next prompt. A .nvmrc comes with any cloned project: only its first line
// is read, and control characters never reach the terminal.
constexpr std::string_view script =
    R"sh(# Brimlatch prompt hook: it makes version changes reach terminals that are already open.
# It is loaded by a line in the Brimlatch block of ~/.bashrc or ~/.zshrc. Turn it off in the Runtimes view
# of Brimlatch (the setting "Apply right away in open terminals"), or delete that line from the block.
# At each prompt it runs no extra process unless something changed:
# - after Brimlatch changed a version, it forgets remembered command paths (hash -r), so that a newly
#   added python3 or go is found;
# - with nvm, it uses the version of the nearest .nvmrc, else nvm's default alias.
# Brimlatch writes this file again when the setting is turned on; changes made here do not last.

__brimlatch_nvm() {
  [[ -n "${NVM_DIR-}" ]] || command -v nvm >/dev/null || return 0
  local __bl_dir="${PWD-}" __bl_rc= __bl_want=
  while [[ -n "$__bl_dir" ]]; do
    if [[ -f "$__bl_dir/.nvmrc" ]]; then
      __bl_rc="$__bl_dir/.nvmrc"
      break
    fi
    __bl_dir="${__bl_dir%/*}"
  done
  if [[ -n "$__bl_rc" ]]; then
    [[ -r "$__bl_rc" ]] && { IFS= read -r __bl_want <"$__bl_rc" || :; }
  elif [[ -f "${NVM_DIR:-${HOME-}/.nvm}/alias/default" && -r "${NVM_DIR:-${HOME-}/.nvm}/alias/default" ]]; then
    IFS= read -r __bl_want <"${NVM_DIR:-${HOME-}/.nvm}/alias/default" || :
  fi
  __bl_want="${__bl_want%$'\r'}"
  [[ "$__bl_rc|$__bl_want" = "${__BRIMLATCH_NVM_KEY-}" ]] && return 0
  command -v nvm >/dev/null || return 0
  __BRIMLATCH_NVM_KEY="$__bl_rc|$__bl_want"
  [[ -n "$__bl_want" ]] || return 0
  if ! nvm use --silent "$__bl_want" >/dev/null 2>&1 && [[ -n "$__bl_rc" ]]; then
    printf '%s\n' "Brimlatch: Node ${__bl_want//[[:cntrl:]]/} from ${__bl_rc//[[:cntrl:]]/} is not installed; run: nvm install ${__bl_want//[[:cntrl:]]/}" >&2
  fi
  return 0
}

__brimlatch_prompt() {
  local __bl_status=$? __bl_mark=
  local __bl_file="${XDG_CONFIG_HOME:-${HOME-}/.config}/brimlatch/shell/changed"
  if [[ -f "$__bl_file" && -r "$__bl_file" ]]; then
    IFS= read -r __bl_mark <"$__bl_file" || :
  fi
  if [[ "$__bl_mark" != "${__BRIMLATCH_CHANGED-}" ]]; then
    __BRIMLATCH_CHANGED="$__bl_mark"
    hash -r 2>/dev/null
  fi
  __brimlatch_nvm
  return $__bl_status
}

if [[ -n "${ZSH_VERSION-}" ]]; then
  autoload -Uz add-zsh-hook && add-zsh-hook precmd __brimlatch_prompt
elif [[ -n "${BASH_VERSION-}" ]]; then
  case ";${PROMPT_COMMAND-};" in
    *";__brimlatch_prompt;"*) ;;
    *) PROMPT_COMMAND="__brimlatch_prompt${PROMPT_COMMAND:+;$PROMPT_COMMAND}" ;;
  esac
fi
)sh";

Error internal(const support::OsError& e) { return Error::internal(e.message()); }

// Both files are written whole in one rename: a prompt never reads half of one. Every shell of the user runs
// the hook, so nobody else may change it, whatever the umask.
Result<void> write(const fs::path& path, std::string_view text) {
    if (auto dir = support::fs::make_folders(path.parent_path()); !dir) return std::unexpected(internal(dir.error()));
    auto written = support::fs::write_atomically(path, text, 0644);
    if (!written) return std::unexpected(internal(written.error()));
    return {};
}

}  // namespace

fs::path shell_dir(const probe::Probe& probe) {
    return probe.dir("XDG_CONFIG_HOME", ".config") / "brimlatch" / "shell";
}

fs::path script_path(const probe::Probe& probe) { return shell_dir(probe) / "hook.sh"; }

std::string line(const probe::Probe& probe) {
    auto where = quoted_home_relative(probe.home, script_path(probe));
    return "[ -s \"" + where + "\" ] && . \"" + where + "\"";
}

Result<void> install(const probe::Probe& probe) { return write(script_path(probe), script); }

void remove(const probe::Probe& probe) {
    std::error_code ec;
    fs::remove(script_path(probe), ec);
    fs::remove(shell_dir(probe) / "changed", ec);
}

Result<void> mark_changed(const probe::Probe& probe, std::string_view text) {
    return write(shell_dir(probe) / "changed", text);
}

}  // namespace bl_runtimes::hook
