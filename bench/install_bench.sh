#!/usr/bin/env bash
# Install benchmark: moltrix-install against a pipeline of standard tools on the same generated build, served by
# two nginx hosts over TLS on loopback. For each chunk-size range it measures
#   1. moltrix-install end to end (wall, CPU, peak RSS);
#   2. the reference: aria2c fetching every chunk with 16 connections, parallel zstd -d, sha256sum of the chunks,
#      files put together with cat, sha256sum of the files;
#   3. moltrix-install --repair against sha256sum of the installed files;
# and prints the figures and their ratios. Not a test: it takes minutes and needs several GiB in the temporary
# folder.
#
# Usage: bench/install_bench.sh [SIZE]      (default 1G; K, M, G as moltrix-genbuild reads them)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
size=${1:-1G}
ranges=(1M-4M 32M-64M)

command -v aria2c >/dev/null || apt-get install -y aria2 >/dev/null
command -v jq >/dev/null || apt-get install -y jq >/dev/null
[[ -x /usr/bin/time ]] || apt-get install -y time >/dev/null
if [[ ! -x build/bin/moltrix-install || ! -x build/bin/moltrix-genbuild ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C build moltrix-install moltrix-genbuild >/dev/null
fi
export CVTEST_CERT_DIR=${CVTEST_CERT_DIR:-$repo/build/dev-cert}
jobs=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/install-bench.XXXXXX")
hosts_state=
cleanup() {
  [[ -n $hosts_state ]] && bash tools/build-hosts.sh stop "$hosts_state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Wall seconds, CPU seconds and peak RSS in MiB from the report of /usr/bin/time -v.
time_figures() {
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = (n == 3) ? p[1] * 3600 + p[2] * 60 + p[3] : p[1] * 60 + p[2] }
    /User time/ { cpu += $2 } /System time/ { cpu += $2 }
    /Maximum resident set size/ { rss = $2 / 1024 }
    END { printf "%.2f %.2f %.0f\n", wall, cpu, rss }' "$1"
}

# Writes the reference pipeline's inputs: the chunk URLs spread over both hosts, and one line per file with its
# path and its chunk hashes.
reference_inputs() {
  local manifest=$1 cdn=$2 out=$3
  jq -r --arg cdn "$cdn" '
    ($cdn | split(",")) as $hosts
    | [.files[].chunks[].h] | unique | to_entries[]
    | "\($hosts[.key % ($hosts | length)])/chunks/\(.value[0:2])/\(.value).zst\n  out=\(.value).zst"' \
    "$manifest" >"$out/urls"
  jq -r '.files[] | [.path, (.chunks[] | .h)] | join(" ")' "$manifest" >"$out/files"
}

reference_pipeline() {
  local dir=$1
  mkdir -p "$dir/chunks" "$dir/game"
  aria2c -q -j 16 -x 1 --ca-certificate="$CVTEST_CERT_DIR/dev.pem" --allow-overwrite=true \
    --file-allocation=none -d "$dir/chunks" -i "$dir/urls"
  (cd "$dir/chunks" && ls | xargs -P "$jobs" -n 16 zstd -d -q --rm)
  (cd "$dir/chunks" && ls | xargs -P "$jobs" -n 16 sha256sum >"$dir/chunk-sums")
  while read -r path hashes; do
    mkdir -p "$dir/game/$(dirname "$path")"
    if [[ -z $hashes ]]; then : >"$dir/game/$path"; else (cd "$dir/chunks" && cat $hashes) >"$dir/game/$path"; fi
  done <"$dir/files"
  (cd "$dir/game" && find . -type f -print0 | xargs -0 -P "$jobs" -n 16 sha256sum >"$dir/file-sums")
}

printf '%-8s %-34s %8s %8s %9s\n' chunks step wall_s cpu_s rss_MiB
for range in "${ranges[@]}"; do
  root=$work/root-$range
  ./build/bin/moltrix-genbuild --out "$root" --size "$size" --chunk-sizes "$range" --channel stable \
    --platform linux-x86_64 >/dev/null
  hosts_state=$work/hosts-$range
  cdn=$(bash tools/build-hosts.sh start "$hosts_state" "$root" 2 | paste -sd,)
  manifest=$root/stable/linux-x86_64/current.json

  export MOLTRIX_CDN=$cdn MOLTRIX_PLATFORM=linux-x86_64
  sync
  /usr/bin/time -v -o "$work/install.time" ./build/bin/moltrix-install "$work/install-$range" \
    >"$work/install.json" 2>"$work/install.err"
  read -r install_wall install_cpu install_rss < <(time_figures "$work/install.time")

  ref=$work/reference-$range
  mkdir -p "$ref"
  reference_inputs "$manifest" "$cdn" "$ref"
  sync
  start=$(now)
  reference_pipeline "$ref"
  ref_wall=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')

  sync
  /usr/bin/time -v -o "$work/repair.time" ./build/bin/moltrix-install --repair "$work/install-$range" \
    >"$work/repair.json" 2>"$work/repair.err"
  read -r repair_wall repair_cpu repair_rss < <(time_figures "$work/repair.time")
  grep -q '"repaired":0' "$work/repair.json" || { echo "repair found damage" >&2; exit 1; }
  /usr/bin/time -v -o "$work/sums.time" bash -c \
    "cd '$work/install-$range/stable' && find . -path ./.cvl -prune -o -type f -print0 | xargs -0 sha256sum >/dev/null"
  read -r sums_wall sums_cpu _ < <(time_figures "$work/sums.time")

  printf '%-8s %-34s %8s %8s %9s\n' "$range" "moltrix-install" "$install_wall" "$install_cpu" "$install_rss"
  printf '%-8s %-34s %8s %8s %9s\n' "$range" "reference (aria2c, zstd, cat, sha)" "$ref_wall" - -
  printf '%-8s %-34s %8s %8s %9s\n' "$range" "moltrix-install --repair" "$repair_wall" "$repair_cpu" "$repair_rss"
  printf '%-8s %-34s %8s %8s %9s\n' "$range" "sha256sum of the files" "$sums_wall" "$sums_cpu" -
  printf '%-8s install/reference %s (target <= 0.60), repair/sha256sum %s (target <= 1.10)\n' "$range" \
    "$(ratio "$install_wall" "$ref_wall")" "$(ratio "$repair_wall" "$sums_wall")"

  bash tools/build-hosts.sh stop "$hosts_state" >/dev/null
  hosts_state=
  rm -rf "$root" "$ref" "$work/install-$range"
done
