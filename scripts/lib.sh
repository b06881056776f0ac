# shellcheck shell=bash
# The helpers the project's scripts share; sourced, never run:
#
#   . "$(dirname "$0")/lib.sh"
#
# It sets `root`, the repository's top folder.
#   fail MESSAGE...          says "<script>: MESSAGE" on standard error; ends with 1
#   alive PID                true while the process exists and has not ended
#   build NAME CMAKE-ARGS... configures (warnings as errors) and builds build/NAME
#   build_sanitized asan|tsan
#                            build/asan with AddressSanitizer and UndefinedBehavior-
#                            Sanitizer, build/tsan with ThreadSanitizer
#   export_sanitizer_options the sanitizers' options for the runs, unless already set
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# A zombie has ended too: its state in /proc/PID/stat, after the command's name in
# parentheses, is Z (or X while it goes).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ -n "$stat" ] && [ "${stat:0:1}" != Z ] && [ "${stat:0:1}" != X ]
}

build() {
  local name=$1
  shift
  echo "=== build $name"
  cmake -S "$root" -B "$root/build/$name" -G Ninja -DPELLAMY_WERROR=ON "$@" >/dev/null
  ninja -C "$root/build/$name"
}

build_sanitized() {
  case $1 in
    asan) build asan -DCMAKE_BUILD_TYPE=Debug -DPELLAMY_SANITIZE=address,undefined ;;
    tsan) build tsan -DCMAKE_BUILD_TYPE=Debug -DPELLAMY_SANITIZE=thread ;;
    *) fail "build_sanitized: asan or tsan, not $1" ;;
  esac
}

# Leaks are errors, and every finding ends the program at once, with a stack.
export_sanitizer_options() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
}
