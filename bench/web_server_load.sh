#!/usr/bin/env bash
# Load on the embedded web server against nginx-light, in the same run, on loopback:
# the same 1 KiB and 100 KiB files from the same folder, wrk with 16 and 64 kept
# connections (asked for with "Connection: keep-alive", and without any Connection header,
# as HTTP/1.1 clients keep them by default) and 16 connections with "Connection: close".
# Prints requests per second, p99 latency and our figure over nginx's for each row.
#
#   bench/web_server_load.sh [seconds per row, default 5]
#
# Runs in a network namespace of its own (re-executing itself under unshare -n when it
# is root), so the fixed ports collide with nothing and no traffic leaves loopback.
# Uses a release build in build-bench/ (built here when missing) and installs its peers
# (wrk, nginx-light) when they are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-5}"
ours_port=18480
nginx_port=18481

# shellcheck source=bench/bench-lib.sh
. "$here/bench/bench-lib.sh"
bench_install  # before the namespace, which has no way out
bench_enter_netns "$@"
bench_build_server
bench_workdir qw-webbench

www="$work/www"
mkdir -p "$www"
chmod 755 "$work" "$www"
head -c 1024 /dev/urandom > "$www/1k.bin"
head -c 102400 /dev/urandom > "$www/100k.bin"
echo "home" > "$www/index.html"

# Our server: the web server switched on, its folder and port, caps above the load.
bench_server_data
printf '[Misc]\r\nHotspotEnabled=1\r\n[WebServer]\r\nPort=%s\r\nBindAddress=127.0.0.1\r\nRootFolder=%s\r\nMaxConnectionsPerClient=256\r\n' \
  "$ours_port" "$www" > "$data/QuaywiseServer.ini"
bench_start_server "$work/ours.log"

# nginx serving the same folder, logging nothing.
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  server {
    listen 127.0.0.1:$nginx_port;
    root $www;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' > "$work/nginx.log" 2>&1 &
pids+=($!)

for port in $ours_port $nginx_port; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/1k.bin" && break
    sleep 0.1
  done
  curl -sf -o /dev/null "http://127.0.0.1:$port/1k.bin" || { echo "nothing on port $port"; cat "$work"/*.log; exit 1; }
done

# One wrk run: prints "<requests per second> <p99 in ms>".
run_wrk() {
  local port=$1 file=$2 conns=$3 connection=$4
  local out header=()
  [ "$connection" = "(none)" ] || header=(-H "Connection: $connection")
  out="$(wrk -t 4 -c "$conns" -d "${seconds}s" --latency "${header[@]}" \
    "http://127.0.0.1:$port/$file")"
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")"
  echo "$rps ${p99:-0}"
}

printf '%-8s %-5s %-11s %12s %12s %7s %10s %10s %7s\n' file conns connection "ours req/s" \
  "nginx req/s" ratio "ours p99" "nginx p99" ratio
for file in 1k.bin 100k.bin; do
  for row in "16 keep-alive" "64 keep-alive" "16 (none)" "64 (none)" "16 close"; do
    set -- $row
    read -r ours_rps ours_p99 <<<"$(run_wrk $ours_port $file "$1" "$2")"
    read -r nginx_rps nginx_p99 <<<"$(run_wrk $nginx_port $file "$1" "$2")"
    awk -v f="$file" -v c="$1" -v k="$2" -v orps="$ours_rps" -v nrps="$nginx_rps" \
      -v op="$ours_p99" -v np="$nginx_p99" 'BEGIN {
        printf "%-8s %-5s %-11s %12.0f %12.0f %6.2fx %8.2fms %8.2fms %6.2fx\n",
          f, c, k, orps, nrps, (nrps > 0 ? orps / nrps : 0), op, np, (np > 0 ? op / np : 0) }'
  done
done
echo "goals: requests per second at least 0.5x nginx's (0.9x on kept connections, with or"
echo "without the header); p99 under 4x nginx's"
