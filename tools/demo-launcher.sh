#!/usr/bin/env bash
# The launcher program against local servers: a generated game build on two nginx build hosts and the fake
# account API (sign in as demo / demo-password), with its data folder under DIR. Needs a display; without one it
# runs on a virtual display (xvfb-run), which only shows that it starts.
# Usage: tools/demo-launcher.sh [DIR]   (default /tmp/moltrix-launcher-demo-$USER)
# DIR must be new or one that a demo made before: any other folder is refused, never emptied.
set -euo pipefail
here=$(dirname "$0")
source "$here/demo-folder.sh"
# Named from where the script was started, without following a symbolic link at its end.
dir=$(realpath -ms -- "${1:-$(demo_default moltrix-launcher-demo)}")
cd "$here/.."
demo_folder "$dir"
mkdir -p "$dir/home"
build/bin/moltrix-genbuild --out "$dir/root" --size 64M >/dev/null
tools/build-hosts.sh start "$dir/hosts" "$dir/root" 2 >/dev/null
cert_dir=${CVTEST_CERT_DIR:-build/dev-cert}
coproc api { exec build/bin/moltrix-fake-api --cert "$cert_dir/dev.pem" --key "$cert_dir/dev.key" \
  --account demo:demo-password; }
trap 'kill "$api_PID" 2>/dev/null || true; tools/build-hosts.sh stop "$dir/hosts"' EXIT
read -r _ _ port <&"${api[0]}"
export HOME="$dir/home" XDG_DATA_HOME="$dir/home/data"
export MOLTRIX_CDN=$(cat "$dir/hosts/cdn") MOLTRIX_API="https://127.0.0.1:$port" MOLTRIX_NO_SELF_UPDATE=1
echo "launcher data in $XDG_DATA_HOME/moltrix-launcher; sign in as demo / demo-password"
if [ -n "${DISPLAY:-}" ]; then
  build/bin/cindervox-launcher
else
  xvfb-run -a build/bin/cindervox-launcher
fi
