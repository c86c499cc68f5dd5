#!/usr/bin/env bash
# Starts and stops nginx build hosts on loopback ports over a document root (as moltrix-genbuild writes one).
set -euo pipefail

usage() {
  cat <<'TEXT'
Usage:
  build-hosts.sh start STATE ROOT [COUNT [RATE...]]
      Starts COUNT (default 1) nginx build hosts serving the folder ROOT over HTTPS (HTTP/2 and HTTP/1.1, Range,
      If-Range and ETag as nginx serves static files) on free ports of 127.0.0.1. Each host runs in its own
      prefix STATE/host-N (configuration, logs, pid file). Prints one base address per line, such as
      https://127.0.0.1:40123, and writes them joined by commas to STATE/cdn, ready for MOLTRIX_CDN.
      The N-th RATE, if given, holds host N-1 to that many bytes per second a connection (nginx limit_rate,
      such as 20k; 0 is no limit), as a slow line would.
  build-hosts.sh stop STATE
      Stops every host started into STATE and removes STATE.

The hosts serve the development certificate dev.pem with its key dev.key from the folder CVTEST_CERT_DIR
(default: build/dev-cert of this repository), the certificate that development builds pin.
TEXT
}

die() {
  echo "build-hosts.sh: $*" >&2
  exit 1
}

# Writes the configuration of one host: a single process running as its caller (so it reads a private ROOT) that
# starts and stops at once.
write_config() {
  local prefix=$1 root=$2 port=$3 cert_dir=$4 rate=$5
  mkdir -p "$prefix/tmp"
  cat >"$prefix/nginx.conf" <<CONF
master_process off;
pid "$prefix/nginx.pid";
error_log "$prefix/error.log" warn;
events { worker_connections 512; }
http {
  access_log "$prefix/access.log";
  client_body_temp_path "$prefix/tmp/body";
  proxy_temp_path "$prefix/tmp/proxy";
  fastcgi_temp_path "$prefix/tmp/fastcgi";
  uwsgi_temp_path "$prefix/tmp/uwsgi";
  scgi_temp_path "$prefix/tmp/scgi";
  types {
    application/json json;
    application/zstd zst;
    image/png png;
    image/jpeg jpg jpeg;
    image/webp webp;
  }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate "$cert_dir/dev.pem";
    ssl_certificate_key "$cert_dir/dev.key";
    ssl_protocols TLSv1.2 TLSv1.3;
    limit_rate $rate;
    root "$root";
  }
}
CONF
}

# Starts one host on a free port and prints its base address. A port taken meanwhile is simply tried again.
start_host() {
  local prefix=$1 root=$2 cert_dir=$3 rate=$4 port attempt
  mkdir -p "$prefix"
  for ((attempt = 0; attempt < 40; attempt++)); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    write_config "$prefix" "$root" "$port" "$cert_dir" "$rate"
    : >"$prefix/error.log"
    # nginx has bound its port when it returns; its daemon writes the pid file a moment later.
    if nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" 2>>"$prefix/error.log"; then
      echo "https://127.0.0.1:$port"
      return 0
    fi
    grep -q "Address already in use" "$prefix/error.log" || die "nginx failed in $prefix: $(cat "$prefix/error.log")"
  done
  die "no free port found for $prefix"
}

# A process that has ended counts as gone even while it waits, a zombie, for whoever adopted it to reap it.
running() {
  local stat
  read -r stat <"/proc/$1/stat" 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

stop_host() {
  local prefix=$1 pid i
  for ((i = 0; i < 100; i++)); do
    [ -s "$prefix/nginx.pid" ] && break
    sleep 0.02
  done
  [ -s "$prefix/nginx.pid" ] || return 0
  read -r pid <"$prefix/nginx.pid"
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    running "$pid" || return 0
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
}

start() {
  [ $# -ge 2 ] || { usage >&2; exit 2; }
  local state=$1 root=$2 count=${3:-1} repo cert_dir bases=() rates=("${@:4}") i
  [[ $count =~ ^[1-9][0-9]*$ ]] || die "COUNT must be a positive number"
  [ ${#rates[@]} -le "$count" ] || die "more RATEs than hosts"
  for i in "${rates[@]}"; do
    [[ $i =~ ^[0-9]+[kKmM]?$ ]] || die "RATE must be a number of bytes per second such as 20k: $i"
  done
  [ -d "$root" ] || die "no such folder: $root"
  root=$(cd "$root" && pwd -P)
  repo=$(cd "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
  cert_dir=${CVTEST_CERT_DIR:-$repo/build/dev-cert}
  [ -r "$cert_dir/dev.pem" ] && [ -r "$cert_dir/dev.key" ] || die "no dev.pem and dev.key in $cert_dir"
  cert_dir=$(cd "$cert_dir" && pwd -P)
  command -v nginx >/dev/null || die "nginx is not installed"
  mkdir -p "$state"
  state=$(cd "$state" && pwd -P)
  for ((i = 0; i < count; i++)); do
    bases+=("$(start_host "$state/host-$i" "$root" "$cert_dir" "${rates[i]:-0}")") || { stop "$state"; exit 1; }
  done
  printf '%s\n' "${bases[@]}"
  (IFS=,; echo "${bases[*]}") >"$state/cdn"
}

stop() {
  [ $# -eq 1 ] || { usage >&2; exit 2; }
  local state=$1 prefix
  [ -d "$state" ] || return 0
  for prefix in "$state"/host-*; do
    [ -d "$prefix" ] && stop_host "$prefix"
  done
  rm -rf "$state"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) shift; stop "$@" ;;
  -h | --help) usage ;;
  *) usage >&2; exit 2 ;;
esac
