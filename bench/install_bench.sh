#!/usr/bin/env bash
# Install benchmark: moltrix-install against strong references on the same generated build, served by two nginx
# hosts over TLS on loopback. For each case it runs, in turns and ROUNDS times (default 3):
#   1. moltrix-install end to end (wall, CPU, peak RSS);
#   2. curl fetching exactly the same chunk files with 16 parallel HTTP/1.1 connections (download only), once as
#      one process and once as one process per host (a curl process is bound to one core: the stronger
#      reference, which the targets are set against);
#   3. moltrix-install --repair, and openssl dgst -sha256 over the installed files on every core (xargs -P);
# and prints the medians with their ratios and targets. It also computes the machine's floor for each build from
# its own per-core speeds: what the install cannot do with less CPU (AES-GCM decryption, Zstandard decoding,
# SHA-256 of every byte twice, page-cache writes, loopback receive) and, with the hosts' encryption beside it,
# the least wall time on all cores. The case "update" installs build 1, publishes build 2 and
# checks that the update fetches exactly the chunks that build 1 lacks. Not a test: it takes minutes and needs
# twice the largest case's size free in the temporary folder.
#
# Usage: bench/install_bench.sh [CASE...]   CASE: 1g-small 1g-large 4g files update (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
rounds=${ROUNDS:-3}
cases=("$@")
[[ ${#cases[@]} -gt 0 ]] || cases=(1g-small 1g-large 4g files update)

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

# genbuild options of each case
declare -A build_options=(
  [1g-small]="--size 1G --chunk-sizes 1M-4M"
  [1g-large]="--size 1G --chunk-sizes 32M-64M"
  [4g]="--size 4G --chunk-sizes 1M-4M"
  [files]="--size 320M --chunk-sizes 1K-64K --pack-chunks 1"
)
curl_flags="-sS --fail --http1.1 --parallel --parallel-max 16 --cacert $CVTEST_CERT_DIR/dev.pem"
declare -A install_target=([1g-small]=0.70 [1g-large]=0.70 [4g]=0.70 [files]=0.70)
declare -A rss_target=([1g-small]=200 [1g-large]=320 [4g]=200 [files]=200)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Wall seconds, CPU seconds and peak RSS in MiB from the report of /usr/bin/time -v.
time_figures() {
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = (n == 3) ? p[1] * 3600 + p[2] * 60 + p[3] : p[1] * 60 + p[2] }
    /User time/ { cpu += $2 } /System time/ { cpu += $2 }
    /Maximum resident set size/ { rss = $2 / 1024 }
    END { printf "%.2f %.2f %.0f\n", wall, cpu, rss }' "$1"
}
# timed TIME_FILE OUT_FILE COMMAND...: runs the command with its output to OUT_FILE and prints its figures.
timed() {
  local report=$1 out=$2
  shift 2
  sync
  /usr/bin/time -v -o "$report" "$@" >"$out" 2>/dev/null
  time_figures "$report"
}

generate() {
  local root=$1
  shift
  ./build/bin/moltrix-genbuild --out "$root" --channel stable --platform linux-x86_64 "$@" >/dev/null
}
start_hosts() {
  hosts_state=$work/hosts
  cdn=$(bash tools/build-hosts.sh start "$hosts_state" "$1" 2 | paste -sd,)
  export MOLTRIX_CDN=$cdn MOLTRIX_PLATFORM=linux-x86_64
}
stop_hosts() {
  bash tools/build-hosts.sh stop "$hosts_state" >/dev/null
  hosts_state=
}

# curl's config: every distinct chunk of the manifest once, spread over the hosts as the installer starts them;
# with a host index, only that host's share.
curl_config() {
  local manifest=$1 out=$2 only=${3:--1}
  jq -r --arg cdn "$MOLTRIX_CDN" --argjson only "$only" '
    ($cdn | split(",")) as $hosts
    | [.files[].chunks[].h] | unique | to_entries[]
    | select($only < 0 or .key % ($hosts | length) == $only)
    | "url = \"\($hosts[.key % ($hosts | length)])/chunks/\(.value[0:2])/\(.value).zst\"\noutput = \"\(.value).zst\""' \
    "$manifest" >"$out"
}

# Bytes per second of one core for an openssl speed algorithm, on 16 KiB blocks.
openssl_speed() {
  openssl speed -elapsed -seconds 1 -evp "$1" 2>/dev/null | awk 'END { sub(/k$/, "", $NF); print $NF * 1000 }'
}
# CPU seconds of a command, from /usr/bin/time.
cpu_of() {
  /usr/bin/time -f '%U %S' -o "$work/cpu.time" "$@" >/dev/null 2>&1
  awk '{ print $1 + $2 }' "$work/cpu.time"
}
# Bytes per CPU second that loopback TCP delivers to a reader.
receive_speed() {
  python3 - <<'PY'
import socket, threading, time
size, piece = 1 << 30, bytearray(1 << 20)
server = socket.create_server(("127.0.0.1", 0))
def send():
    with socket.create_connection(server.getsockname()) as out:
        view = memoryview(bytes(1 << 20))
        for _ in range(size >> 20):
            out.sendall(view)
threading.Thread(target=send, daemon=True).start()
conn, _ = server.accept()
start, got = time.thread_time(), 0
while got < size:
    n = conn.recv_into(piece)
    if n == 0:
        break
    got += n
print(int(got / (time.thread_time() - start)))
PY
}
# The machine's speeds, measured once, by the first case that needs them (floor runs in a subshell, which would
# measure them again each time). Writes depend on what the page cache is doing: the best of three, each after a
# sync, is what the machine can do.
declare aes_speed sha_speed write_speed recv_speed
machine_speeds() {
  [[ -n ${aes_speed:-} ]] && return
  aes_speed=$(openssl_speed aes-256-gcm) sha_speed=$(openssl_speed sha256) recv_speed=$(receive_speed)
  local write_cpu best=
  for _ in 1 2 3; do
    sync
    write_cpu=$(cpu_of dd if=/dev/zero of="$work/write.bin" bs=1M count=512 status=none)
    rm -f "$work/write.bin"
    best=$(awk -v b="$best" -v c="$write_cpu" 'BEGIN { print (b == "" || c < b) ? c : b }')
  done
  write_speed=$(awk -v c="$best" 'BEGIN { printf "%d", (512 * 1048576) / (c > 0 ? c : 0.001) }')
}
# floor ROOT MANIFEST: "client_cpu hosts_cpu wall" in seconds, and the terms behind it on standard error.
floor() {
  local root=$1 manifest=$2 stored raw sample_raw zstd_cpu
  stored=$(jq '[.files[].chunks[]] | unique_by(.h) | map(.z) | add' "$manifest")
  raw=$(jq '[.files[].size] | add' "$manifest")
  # Zstandard's cost on this build's own chunks: a sample of up to 256 MiB of them.
  jq -r '[.files[].chunks[]] | unique_by(.h) | reduce .[] as $c ({n: 0, out: []};
      if .n < 268435456 then {n: (.n + $c.s), out: (.out + [$c])} else . end) | .out[]
    | "\(.s) chunks/\(.h[0:2])/\(.h).zst"' "$manifest" >"$work/sample"
  sample_raw=$(awk '{ n += $1 } END { print n }' "$work/sample")
  # Frames one after the other decode as one stream: the decoder's cost per frame stays, the tool's per file goes.
  (cd "$root" && cut -d' ' -f2 "$work/sample" | xargs cat >"$work/sample.zst")
  zstd_cpu=$(cpu_of zstd -dcq "$work/sample.zst")
  rm -f "$work/sample.zst"
  awk -v stored="$stored" -v raw="$raw" -v sample="$sample_raw" -v zcpu="$zstd_cpu" -v aes="$aes_speed" \
    -v sha="$sha_speed" -v write="$write_speed" -v recv="$recv_speed" -v cores="$jobs" 'BEGIN {
      t_aes = stored / aes; t_zstd = (sample > 0 ? zcpu * raw / sample : 0); t_sha = 2 * raw / sha
      t_write = raw / write; t_recv = stored / recv
      client = t_aes + t_zstd + t_sha + t_write + t_recv; hosts = stored / aes
      printf "%.2f %.2f %.2f\n", client, hosts, (client + hosts) / cores
      printf "  floor terms (CPU s): AES-GCM %.2f, zstd %.2f, SHA-256 twice %.2f, writes %.2f, receive %.2f; hosts %.2f\n",
        t_aes, t_zstd, t_sha, t_write, t_recv, hosts > "/dev/stderr" }'
}

run_case() {
  local name=$1 root=$work/root install=$work/install ref=$work/curl
  generate "$root" ${build_options[$name]}
  start_hosts "$root"
  local manifest=$root/stable/linux-x86_64/current.json hosts
  hosts=$(tr ',' '\n' <<<"$MOLTRIX_CDN" | wc -l)
  curl_config "$manifest" "$work/curl.config"
  local -a per_host=()
  for ((h = 0; h < hosts; ++h)); do
    curl_config "$manifest" "$work/curl-$h.config" "$h"
    per_host+=("$(printf 'curl %s -K %q &' "$curl_flags" "$work/curl-$h.config")")
  done
  local files chunks bytes floor_client floor_hosts floor_wall
  files=$(jq '.files | length' "$manifest")
  chunks=$(jq '[.files[].chunks[].h] | unique | length' "$manifest")
  bytes=$(jq '[.files[].size] | add' "$manifest")
  machine_speeds
  read -r floor_client floor_hosts floor_wall < <(floor "$root" "$manifest" 2>"$work/floor.terms")
  # Files per openssl process: four processes per core, so that starting processes costs little beside the
  # hashing and the last ones to finish still share the cores.
  local per_openssl=$(((files + 4 * jobs - 1) / (4 * jobs)))
  local -a i_wall i_cpu i_rss c_wall c_cpu c_rss p_wall p_cpu r_wall r_cpu r_rss o_wall o_cpu
  for ((round = 0; round < rounds; ++round)); do
    rm -rf "$install" "$ref"
    read -r w c r < <(timed "$work/i.time" "$work/install.json" ./build/bin/moltrix-install "$install")
    i_wall+=("$w") i_cpu+=("$c") i_rss+=("$r")
    mkdir -p "$ref"
    read -r w c r < <(cd "$ref" && timed "$work/c.time" /dev/null bash -c "curl $curl_flags -K '$work/curl.config'")
    c_wall+=("$w") c_cpu+=("$c") c_rss+=("$r")
    rm -rf "$ref" && mkdir -p "$ref"
    read -r w c _ < <(cd "$ref" && timed "$work/p.time" /dev/null bash -c "${per_host[*]} wait")
    p_wall+=("$w") p_cpu+=("$c")
    read -r w c r < <(timed "$work/r.time" "$work/repair.json" ./build/bin/moltrix-install --repair "$install")
    grep -q '"repaired":0' "$work/repair.json" || { echo "repair found damage" >&2; exit 1; }
    r_wall+=("$w") r_cpu+=("$c") r_rss+=("$r")
    read -r w c _ < <(timed "$work/o.time" /dev/null bash -c "cd '$install/stable' && find . -path ./.cvl -prune -o -type f \
      -print0 | xargs -0 -P $jobs -n $per_openssl openssl dgst -sha256 >/dev/null")
    o_wall+=("$w") o_cpu+=("$c")
  done
  local iw ic ir cw cc cr pw pc rw rc rr ow oc
  iw=$(median "${i_wall[@]}") ic=$(median "${i_cpu[@]}") ir=$(median "${i_rss[@]}")
  cw=$(median "${c_wall[@]}") cc=$(median "${c_cpu[@]}") cr=$(median "${c_rss[@]}")
  pw=$(median "${p_wall[@]}") pc=$(median "${p_cpu[@]}")
  rw=$(median "${r_wall[@]}") rc=$(median "${r_cpu[@]}") rr=$(median "${r_rss[@]}")
  ow=$(median "${o_wall[@]}") oc=$(median "${o_cpu[@]}")
  printf '\n%s: %s files, %s distinct chunks, %s bytes; medians of %s rounds (walls: install %s, curl per host %s)\n' \
    "$name" "$files" "$chunks" "$bytes" "$rounds" "${i_wall[*]}" "${p_wall[*]}"
  printf '  %-46s %8s %8s %9s\n' step wall_s cpu_s rss_MiB
  printf '  %-46s %8s %8s %9s\n' "moltrix-install" "$iw" "$ic" "$ir" \
    "curl, one process, 16 connections (download)" "$cw" "$cc" "$cr" \
    "curl, a process per host, 16 connections each" "$pw" "$pc" - \
    "floor of this machine (all $jobs cores)" "$floor_wall" "$floor_client" - \
    "moltrix-install --repair" "$rw" "$rc" "$rr" "openssl dgst -sha256, $jobs at once" "$ow" "$oc" -
  cat "$work/floor.terms"
  printf '  install wall / curl with a process per host   %s (target <= %s)\n' "$(ratio "$iw" "$pw")" \
    "${install_target[$name]}"
  printf '  install wall / curl as one process            %s (for comparison)\n' "$(ratio "$iw" "$cw")"
  printf '  install wall / floor wall                     %s\n' "$(ratio "$iw" "$floor_wall")"
  printf '  install cpu / floor cpu                       %s (target <= 1.10)\n' "$(ratio "$ic" "$floor_client")"
  printf '  install peak memory                           %s MiB (target <= %s)\n' "$ir" "${rss_target[$name]}"
  printf '  repair wall / openssl on every core           %s (target <= 0.80)\n' "$(ratio "$rw" "$ow")"
  stop_hosts
  rm -rf "$root" "$install" "$ref"
}

# Build 1, then build 2 written over it: the update fetches exactly the chunks that build 1 does not have.
run_update() {
  local root=$work/root install=$work/install
  generate "$root" --size 256M --chunk-sizes 1M-4M
  cp "$root/stable/linux-x86_64/current.json" "$work/build1.json"
  start_hosts "$root"
  ./build/bin/moltrix-install "$install" >/dev/null 2>&1
  generate "$root" --size 256M --chunk-sizes 1M-4M --build 2
  local expected fetched
  expected=$(jq -n --slurpfile a "$work/build1.json" --slurpfile b "$root/stable/linux-x86_64/current.json" \
    '([$b[0].files[].chunks[].h] | unique) - ([$a[0].files[].chunks[].h] | unique) | length')
  ./build/bin/moltrix-install "$install" >"$work/update.json" 2>/dev/null
  fetched=$(jq .chunksDownloaded "$work/update.json")
  printf '\nupdate 1 -> 2: %s chunks fetched, %s new in build 2: %s\n' "$fetched" "$expected" \
    "$([[ $fetched == "$expected" ]] && echo same || echo DIFFERENT)"
  stop_hosts
  rm -rf "$root" "$install"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${cases[@]}"; do
  if [[ $name == update ]]; then run_update; else run_case "$name"; fi
done
