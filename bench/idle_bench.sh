#!/usr/bin/env bash
# Idle benchmark: the launcher program on a virtual display (Xvfb, software rendering, the twm window manager)
# against a generated build on two local nginx build hosts and the fake account API. For each screen it starts
# the program anew, waits until the page is up and has settled, and reads the CPU time of the launcher and all
# its child processes (the web view's) from /proc over a window of seconds in which nobody touches it. It prints
# the median share of one core over ROUNDS rounds (default 3) beside the target. Not a test: it takes minutes.
#
# Screens: signin (signed out), offer (signed in, nothing installed), ready (the game installed), snow (ready
# during a winter event: snow falls), still (ready with motion switched off in the settings), hidden (ready, then
# the window unmapped) and minimised (ready, then the window iconified through the window manager).
# Usage: bench/idle_bench.sh [SCREEN...]   (default: all of them)
#   SETTLE=seconds after "ui ready" before measuring (default 10), WINDOW=seconds measured (default 25),
#   LAUNCHER=the program to measure (default build/bin/cindervox-launcher)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-3}
settle=${SETTLE:-10}
window=${WINDOW:-25}
launcher=${LAUNCHER:-build/bin/cindervox-launcher}
screens=("$@")
[[ ${#screens[@]} -gt 0 ]] || screens=(signin offer ready snow still hidden minimised)
declare -A target=([signin]=3 [offer]=3 [ready]=3 [snow]=3 [still]=3 [hidden]=1 [minimised]=1)
for s in "${screens[@]}"; do [[ -n ${target[$s]:-} ]] || { echo "unknown screen: $s" >&2; exit 2; }; done

for tool in xdotool twm xprop Xvfb; do
  command -v "$tool" >/dev/null || apt-get install -y xdotool twm x11-utils xvfb >/dev/null
done
for program in cindervox-launcher moltrix-genbuild moltrix-fake-api moltrix-install; do
  [[ -x build/bin/$program ]] && continue
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C build cindervox-launcher moltrix-genbuild moltrix-fake-api moltrix-install >/dev/null
  break
done
export CVTEST_CERT_DIR=${CVTEST_CERT_DIR:-$PWD/build/dev-cert}
hz=$(getconf CLK_TCK)

work=$(mktemp -d "${TMPDIR:-/tmp}/idle-bench.XXXXXX")
pids=()
hosts_state=
cleanup() {
  [[ -s $work/launcher.pid ]] && kill "$(cat "$work/launcher.pid")" 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n $hosts_state ]] && bash tools/build-hosts.sh stop "$hosts_state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The servers: a small build for this machine's platform, two build hosts, the account API.
build/bin/moltrix-genbuild --out "$work/root" --size 8M --channel playtest --platform linux-x86_64 >/dev/null
cp "$work/root/live.json" "$work/live.json"
hosts_state=$work/hosts
export MOLTRIX_CDN=$(bash tools/build-hosts.sh start "$hosts_state" "$work/root" 2 | paste -sd,)
build/bin/moltrix-fake-api --cert "$CVTEST_CERT_DIR/dev.pem" --key "$CVTEST_CERT_DIR/dev.key" \
  --account demo:demo-password >"$work/api.out" &
pids+=($!)
until [[ -s $work/api.out ]]; do sleep 0.1; done
export MOLTRIX_API="https://127.0.0.1:$(awk '{ print $3 }' "$work/api.out")" MOLTRIX_NO_SELF_UPDATE=1
export MOLTRIX_PLATFORM=linux-x86_64

# The display, with a window manager that places windows where they ask and can iconify them.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
until [[ -s $work/display ]]; do sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
# twm's own fonts are not on a bare virtual display; "fixed" always is.
printf 'UsePPosition "on"\nRandomPlacement\nNoTitleFocus\n' >"$work/twmrc"
for font in TitleFont ResizeFont MenuFont IconFont IconManagerFont; do echo "$font \"fixed\"" >>"$work/twmrc"; done
LANG=C twm -f "$work/twmrc" 2>/dev/null &
pids+=($!)

# The process and all its descendants.
family() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 } END {
      keep[root] = 1; print root
      for (changed = 1; changed;) {
        changed = 0
        for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; print p; changed = 1 }
      }
    }'
}
# "pid ticks" of user and system time for each process of the family.
ticks() {
  for p in $(family "$1"); do
    [[ -r /proc/$p/stat ]] && awk -v p="$p" '{ sub(/^.*\) /, ""); print p, $12 + $13 }' "/proc/$p/stat" 2>/dev/null
  done || true
}
# Share of one core in per cent used by the family of $1 over `window` seconds.
cpu_share() {
  local before after start end
  before=$(ticks "$1")
  start=$(date +%s.%N)
  sleep "$window"
  after=$(ticks "$1")
  end=$(date +%s.%N)
  awk -v hz="$hz" -v secs="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" '
    NR == FNR { was[$1] = $2; next } { used += $2 - ($1 in was ? was[$1] : 0) }
    END { printf "%.1f", used / hz / secs * 100 }' <(echo "$before") <(echo "$after")
}

# A winter event that runs from yesterday for a month, for the snow screen.
winter_live() {
  local from to
  from=$(date -u -d yesterday +%FT%TZ) to=$(date -u -d '+30 days' +%FT%TZ)
  printf '{"seasons":[],"events":[{"id":"bench-winter","number":0,"name":"Winter","nameEn":"Winter","text":"Snow",'
  printf '"textEn":"Snow","startsIso":"%s","endsIso":"%s","theme":"winter","bot":"winter","snow":true,' "$from" "$to"
  printf '"newsId":""}]}\n'
}

# A home for one run: signed in or not, the game installed or not, motion on or off; and the servers' live events.
prepare() {
  local home=$1 screen=$2 data=$1/data/moltrix-launcher
  mkdir -p "$data"
  cp "$work/live.json" "$work/root/live.json"
  [[ $screen == snow ]] && winter_live >"$work/root/live.json"
  [[ $screen == signin ]] && return
  echo '{"token":"bench","name":"demo","playerId":1001}' >"$data/session.json"
  [[ $screen == offer ]] && return
  build/bin/moltrix-install --channel playtest "$home/Games/MOLTRIX" >/dev/null 2>&1
  [[ $screen == still ]] || return 0
  printf '{"installDir":"%s","limitMBps":0,"language":"ru","channel":"playtest","remember":true,"motion":false}\n' \
    "$home/Games/MOLTRIX" >"$data/settings.json"
}

measure() {
  local screen=$1 home=$work/home-$1
  rm -rf "$home"
  prepare "$home" "$screen"
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache "$launcher" 2>"$home/stderr" &
  local pid=$!
  echo "$pid" >"$work/launcher.pid"
  for ((i = 0; i < 600; ++i)); do
    grep -q "launcher: ui ready " "$home/stderr" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "launcher: ui ready " "$home/stderr"; then
    echo "$screen: the page did not come up" >&2
    cat "$home/stderr" >&2
    return 1
  fi
  local win
  win=$(xdotool search --sync --onlyvisible --name '^MOLTRIX$' | head -1)
  case $screen in
    hidden) xdotool windowunmap --sync "$win" ;;
    minimised)
      xdotool windowminimize --sync "$win"
      xprop -id "$win" WM_STATE | grep -q Iconic || { echo "the window manager did not iconify the window" >&2; return 1; }
      ;;
  esac
  sleep "$settle"
  cpu_share "$pid"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $settle s to settle, $window s measured"
printf '%-10s %10s %8s   %s\n' screen "cpu %" target rounds
for screen in "${screens[@]}"; do
  shares=()
  for ((round = 0; round < rounds; ++round)); do shares+=("$(measure "$screen")") || exit 1; done
  share=$(median "${shares[@]}")
  verdict=$(awk -v s="$share" -v t="${target[$screen]}" 'BEGIN { print s <= t ? "ok" : "OVER" }')
  printf '%-10s %10s %8s   %s %s\n' "$screen" "$share" "<= ${target[$screen]}" "${shares[*]}" "$verdict"
done
