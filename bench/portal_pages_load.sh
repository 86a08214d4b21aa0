#!/usr/bin/env bash
# Load on the portal's pages against a static file of the same size from the same server,
# on loopback: the login page (the designer's preview, which any client may ask for) and
# the time-data page, with wrk and 16 keep-alive connections. A portal page always ends
# its connection, so wrk reconnects for each one; the static file is measured both kept
# alive and closed. Prints requests per second, p99 and the ratios portal / static: against
# the kept-alive file (the goal) and against the closed one (what the main-thread dispatch
# and the template cost on top of a connection's set-up and end).
#
#   bench/portal_pages_load.sh [seconds per row, default 5]
#
# Runs in a network namespace of its own when root (re-executing under unshare -n), so
# the fixed port collides with nothing. Uses a release build in build-bench/.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-5}"
port=18490

# shellcheck source=bench/bench-lib.sh
. "$here/bench/bench-lib.sh"
bench_install  # before the namespace, which has no way out
bench_enter_netns "$@"
bench_build_server
bench_workdir qw-portalbench

www="$work/www"
cp -r "$here/data/WebServer" "$www"
chmod -R a+rX "$work"
bench_server_data
printf '[Misc]\r\nHotspotEnabled=1\r\n[WebServer]\r\nPort=%s\r\nBindAddress=127.0.0.1\r\nRootFolder=%s\r\nMaxConnectionsPerClient=256\r\n' \
  "$port" "$www" > "$data/QuaywiseServer.ini"
bench_start_server "$work/server.log"

base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -s -o /dev/null "$base/index.html" && break
  sleep 0.1
done
login="$(curl -sf -H 'Accept-Language: en' "$base/login.htm?previewmode=1")" ||
  { echo "no portal on $port"; cat "$work/server.log"; exit 1; }
timedata="$(curl -sf "$base/timedata.htm")"
# Static files of the same sizes as the two pages.
head -c "${#login}" /dev/zero | tr '\0' 'x' > "$www/same-as-login.txt"
head -c "${#timedata}" /dev/zero | tr '\0' 'x' > "$www/same-as-timedata.txt"

# One wrk run: prints "<requests per second> <p99 in ms>".
run_wrk() {
  local path=$1 connection=$2
  local out rps p99
  out="$(wrk -t 4 -c 16 -d "${seconds}s" --latency -H "Connection: $connection" \
    -H "Accept-Language: en" "$base$path")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")"
  echo "$rps ${p99:-0}"
}

printf '%-10s %6s %12s %9s %22s %9s %11s %8s\n' page bytes "page req/s" "page p99" \
  "static kept-alive req/s" "closed" "/kept-alive" "/closed"
for row in "login /login.htm?previewmode=1 /same-as-login.txt ${#login}" \
           "timedata /timedata.htm /same-as-timedata.txt ${#timedata}"; do
  set -- $row
  read -r page_rps page_p99 <<<"$(run_wrk "$2" keep-alive)"
  read -r kept_rps _ <<<"$(run_wrk "$3" keep-alive)"
  read -r closed_rps _ <<<"$(run_wrk "$3" close)"
  awk -v n="$1" -v b="$4" -v prps="$page_rps" -v pp="$page_p99" -v krps="$kept_rps" \
    -v crps="$closed_rps" 'BEGIN {
      printf "%-10s %6d %12.0f %7.2fms %22.0f %9.0f %10.2fx %7.2fx\n",
        n, b, prps, pp, krps, crps, (krps > 0 ? prps / krps : 0),
        (crps > 0 ? prps / crps : 0) }'
done
echo "goal: a portal page at least 0.3x the kept-alive static file's requests per second"
