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

# Progress of an install as a slow manager prints it: each line of "$BL_FAKE_DIR/progress", with the pause in
# seconds of "$BL_FAKE_DIR/progress.delay" after each. While "$BL_FAKE_DIR/hold" exists the install waits.
fake_progress() {
  if [ -f "$BL_FAKE_DIR/progress" ]; then
    delay=$(cat "$BL_FAKE_DIR/progress.delay" 2>/dev/null || echo 0)
    while IFS= read -r fake_line; do
      printf '%s\n' "$fake_line"
      sleep "$delay"
    done <"$BL_FAKE_DIR/progress"
  fi
  while [ -f "$BL_FAKE_DIR/hold" ]; do
    sleep 0.02
  done
}
