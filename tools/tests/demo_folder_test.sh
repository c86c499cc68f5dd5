#!/usr/bin/env bash
# The demo scripts empty only a folder that a demo made; any other existing folder is refused and left alone.
set -uo pipefail
tools=$(cd "$(dirname "$0")/.." && pwd)
source "$tools/demo-folder.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
expect() {  # expect WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what" >&2; fi
}

# demo_folder on each kind of path: new, made by a demo, the user's own (empty or not), a file, a link.
mkdir -p "$work/made" "$work/own" "$work/empty" "$work/target"
touch "$work/made/$demo_marker" "$work/made/old" "$work/own/keep" "$work/file" "$work/target/$demo_marker"
ln -s "$work/target" "$work/link"
while read -r name outcome; do
  demo_folder "$work/$name" 2>/dev/null
  status=$?
  case $outcome in
    made) expect "$name is made afresh" test $status = 0 -a -f "$work/$name/$demo_marker" -a ! -e "$work/$name/old" ;;
    refused) expect "$name is refused" test $status != 0 ;;
  esac
done <<'CASES'
new/sub made
made made
own refused
empty refused
file refused
link refused
CASES
expect "the user's folders are kept as they were" test "$(ls -A "$work/own")" = keep -a -z "$(ls -A "$work/empty")"
expect "a linked folder is left alone" test -f "$work/target/$demo_marker" -a -L "$work/link"

# Each demo refuses a folder of the user's before it does anything, whether named absolutely or relatively.
for demo in demo-install.sh demo-launcher.sh; do
  args=("$work/own")
  [ $demo = demo-install.sh ] && args=(4M "$work/own")
  expect "$demo refuses a folder of the user's" bash -c '! "$@" 2>/dev/null' _ "$tools/$demo" "${args[@]}"
  relative=("${args[@]/#$work\//}")
  expect "$demo refuses it named from the caller's folder" \
    bash -c 'cd "$1" && shift && ! "$@" 2>/dev/null' _ "$work" "$tools/$demo" "${relative[@]}"
  expect "$demo leaves it as it was" test "$(ls -A "$work/own")" = keep
done
expect "the default folder is the user's own" test "$(demo_default moltrix-demo)" = "${TMPDIR:-/tmp}/moltrix-demo-$(id -un)"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
