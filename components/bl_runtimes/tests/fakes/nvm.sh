# Stands in for nvm.sh: sourced by bash, it defines the function nvm, which lists from a canned file and
# installs, uninstalls and sets the default alias in NVM_DIR the way nvm does.
. "$BL_FAKE_DIR/lib.sh"
fake_log nvm.sh "$@"

nvm() {
  fake_log nvm "$@"
  case "$1" in
    --version) echo "0.40.1" ;;
    ls-remote) fake_answer nvm-ls-remote ;;
    install)
      v=v${2#v}
      echo "Downloading and installing node $v..."
      mkdir -p "$NVM_DIR/versions/node/$v/bin"
      : >"$NVM_DIR/versions/node/$v/bin/node"
      echo "Now using node $v"
      ;;
    uninstall)
      v=v${2#v}
      rm -rf "$NVM_DIR/versions/node/$v"
      echo "Uninstalled node $v"
      ;;
    alias)
      mkdir -p "$NVM_DIR/alias"
      printf '%s\n' "$3" >"$NVM_DIR/alias/$2"
      echo "$2 -> $3"
      ;;
    *)
      echo "nvm: unknown command $1" >&2
      return 127
      ;;
  esac
}
