#!/usr/bin/env bash
# Install benchmark: moltrix-install against strong references on the same generated build, served by two nginx
# hosts over TLS on loopback. For each case it runs, in turns and ROUNDS times (default 3):
#   1. moltrix-install end to end (wall, CPU, peak RSS);
#   2. curl fetching exactly the same chunk files with 16 parallel HTTP/1.1 connections (download only);
#   3. moltrix-install --repair, and openssl dgst -sha256 over the installed files on every core (xargs -P);
# and prints the medians with their ratios and targets. The case "update" installs build 1, publishes build 2 and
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
declare -A install_target=([1g-small]=1.2 [1g-large]=1.2 [4g]=1.2 [files]=1.3)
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

# curl's config: every distinct chunk of the manifest once, spread over the hosts as the installer starts them.
curl_config() {
  local manifest=$1 out=$2
  jq -r --arg cdn "$MOLTRIX_CDN" '
    ($cdn | split(",")) as $hosts
    | [.files[].chunks[].h] | unique | to_entries[]
    | "url = \"\($hosts[.key % ($hosts | length)])/chunks/\(.value[0:2])/\(.value).zst\"\noutput = \"\(.value).zst\""' \
    "$manifest" >"$out"
}

run_case() {
  local name=$1 root=$work/root install=$work/install ref=$work/curl
  generate "$root" ${build_options[$name]}
  start_hosts "$root"
  local manifest=$root/stable/linux-x86_64/current.json
  curl_config "$manifest" "$work/curl.config"
  local files chunks bytes
  files=$(jq '.files | length' "$manifest")
  chunks=$(jq '[.files[].chunks[].h] | unique | length' "$manifest")
  bytes=$(jq '[.files[].size] | add' "$manifest")
  # Files per openssl process: four processes per core, so that starting processes costs little beside the
  # hashing and the last ones to finish still share the cores.
  local per_openssl=$(((files + 4 * jobs - 1) / (4 * jobs)))
  local -a i_wall i_cpu i_rss c_wall c_cpu c_rss r_wall r_cpu r_rss o_wall o_cpu
  for ((round = 0; round < rounds; ++round)); do
    rm -rf "$install" "$ref"
    read -r w c r < <(timed "$work/i.time" "$work/install.json" ./build/bin/moltrix-install "$install")
    i_wall+=("$w") i_cpu+=("$c") i_rss+=("$r")
    mkdir -p "$ref"
    read -r w c r < <(cd "$ref" && timed "$work/c.time" /dev/null curl -sS --fail --http1.1 --parallel --parallel-max 16 \
      --cacert "$CVTEST_CERT_DIR/dev.pem" -K "$work/curl.config")
    c_wall+=("$w") c_cpu+=("$c") c_rss+=("$r")
    read -r w c r < <(timed "$work/r.time" "$work/repair.json" ./build/bin/moltrix-install --repair "$install")
    grep -q '"repaired":0' "$work/repair.json" || { echo "repair found damage" >&2; exit 1; }
    r_wall+=("$w") r_cpu+=("$c") r_rss+=("$r")
    read -r w c _ < <(timed "$work/o.time" /dev/null bash -c "cd '$install/stable' && find . -path ./.cvl -prune -o -type f \
      -print0 | xargs -0 -P $jobs -n $per_openssl openssl dgst -sha256 >/dev/null")
    o_wall+=("$w") o_cpu+=("$c")
  done
  local iw ic ir cw cc cr rw rc rr ow oc
  iw=$(median "${i_wall[@]}") ic=$(median "${i_cpu[@]}") ir=$(median "${i_rss[@]}")
  cw=$(median "${c_wall[@]}") cc=$(median "${c_cpu[@]}") cr=$(median "${c_rss[@]}")
  rw=$(median "${r_wall[@]}") rc=$(median "${r_cpu[@]}") rr=$(median "${r_rss[@]}")
  ow=$(median "${o_wall[@]}") oc=$(median "${o_cpu[@]}")
  printf '\n%s: %s files, %s distinct chunks, %s bytes; medians of %s rounds (walls: install %s, curl %s)\n' \
    "$name" "$files" "$chunks" "$bytes" "$rounds" "${i_wall[*]}" "${c_wall[*]}"
  printf '  %-36s %8s %8s %9s\n' step wall_s cpu_s rss_MiB
  printf '  %-36s %8s %8s %9s\n' "moltrix-install" "$iw" "$ic" "$ir" "curl, 16 connections (download only)" \
    "$cw" "$cc" "$cr" "moltrix-install --repair" "$rw" "$rc" "$rr" "openssl dgst -sha256, $jobs at once" "$ow" "$oc" -
  printf '  install/curl wall %s (target <= %s), cpu %s (<= 3.00), rss %s MiB (<= %s); repair/openssl %s (<= 1.10)\n' \
    "$(ratio "$iw" "$cw")" "${install_target[$name]}" "$(ratio "$ic" "$cc")" "$ir" "${rss_target[$name]}" \
    "$(ratio "$rw" "$ow")"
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
