# Shared by the stand-ins for the version managers that this machine cannot have. Each call is appended to
# "$BL_FAKE_DIR/calls.log": the tool, the folder it started in, its arguments and the variables the managers
# read, one per line, ended by "end". Canned output for a listing stands in "$BL_FAKE_DIR/NAME.out", with an
# optional exit status in "$BL_FAKE_DIR/NAME.status".

fake_log() {
  {
    printf 'call %s\n' "$1"
    shift
    printf 'cwd %s\n' "$PWD"
    for fake_arg in "$@"; do
      printf 'arg %s\n' "$fake_arg"
    done
    env | grep -E '^(NO_COLOR|TERM|MISE_[A-Z_]+|XDG_(DATA|CONFIG|CACHE|STATE|BIN)_HOME|NVM_DIR|RUSTUP_HOME|CARGO_HOME|UV_PYTHON_INSTALL_DIR|UV_PYTHON_BIN_DIR)=' | sort | sed 's/^/env /'
    printf 'end\n'
  } >>"$BL_FAKE_DIR/calls.log"
}

fake_answer() {
  if [ -f "$BL_FAKE_DIR/$1.out" ]; then
    cat "$BL_FAKE_DIR/$1.out"
  fi
  if [ -f "$BL_FAKE_DIR/$1.status" ]; then
    return "$(cat "$BL_FAKE_DIR/$1.status")"
  fi
  return 0
}
