#!/usr/bin/env bash
# The launcher's main job, end to end on this machine: a generated game build served by two local nginx build
# hosts over the pinned TLS, installed with the headless install tool, then verified with --repair.
# Usage: tools/demo-install.sh [SIZE] [DIR]   (defaults: 256M, /tmp/moltrix-demo-$USER)
# DIR must be new or one that a demo made before: any other folder is refused, never emptied.
set -euo pipefail
here=$(dirname "$0")
source "$here/demo-folder.sh"
size=${1:-256M}
# Named from where the script was started, without following a symbolic link at its end.
dir=$(realpath -ms -- "${2:-$(demo_default moltrix-demo)}")
cd "$here/.."
demo_folder "$dir"
build/bin/moltrix-genbuild --out "$dir/root" --size "$size" >/dev/null
tools/build-hosts.sh start "$dir/hosts" "$dir/root" 2
trap 'tools/build-hosts.sh stop "$dir/hosts"' EXIT
export MOLTRIX_CDN=$(cat "$dir/hosts/cdn")
build/bin/moltrix-install "$dir/games"
build/bin/moltrix-install --repair "$dir/games"
echo "installed into $dir/games/stable"
