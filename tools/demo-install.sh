#!/usr/bin/env bash
# The launcher's main job, end to end on this machine: a generated game build served by two local nginx build
# hosts over the pinned TLS, installed with the headless install tool, then verified with --repair.
# Usage: tools/demo-install.sh [SIZE] [DIR]   (defaults: 256M, /tmp/moltrix-demo)
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-256M}
dir=${2:-/tmp/moltrix-demo}
rm -rf "$dir" && mkdir -p "$dir"
build/bin/moltrix-genbuild --out "$dir/root" --size "$size" >/dev/null
tools/build-hosts.sh start "$dir/hosts" "$dir/root" 2
trap 'tools/build-hosts.sh stop "$dir/hosts"' EXIT
export MOLTRIX_CDN=$(cat "$dir/hosts/cdn")
build/bin/moltrix-install "$dir/games"
build/bin/moltrix-install --repair "$dir/games"
echo "installed into $dir/games/stable"
