#!/usr/bin/env bash
# RADIUS load on our server against freeradius, in the same run, on loopback: N different
# customers log in by PAP (Access-Request, each opens a session here), then each sends an
# Interim-Update (Accounting-Request, each moves a session here; freeradius writes a detail
# file). radclient keeps 32 requests outstanding. Prints requests per second and our figure
# over freeradius's. radclient gives no per-request times, so no p99 is printed.
#
#   bench/radius_load.sh [customers, default 2000]
#
# With QW_BENCH_PERF=DIR, perf records our server during each of its two runs
# (DIR/access.data, DIR/accounting.data) and prints the top of each report.
#
# Runs in a network namespace of its own (re-executing itself under unshare -n when it is
# root), so the fixed ports collide with nothing and no traffic leaves loopback. Uses the
# QuaywiseServer of $QW_BENCH_BUILD (default: a release build in build-bench/, built here
# when missing) on SQLite, and installs its peers (freeradius, freeradius-utils, sqlite3)
# when they are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
count="${1:-2000}"
secret="bench-secret"
fr_auth=11812
fr_acct=11813

# shellcheck source=bench/bench-lib.sh
. "$here/bench/bench-lib.sh"
bench_install  # before the namespace, which has no way out
bench_enter_netns "$@"
bench_build_server
bench_workdir qw-radiusbench

# Our server: RADIUS on, its secret, seeded on first start.
bench_server_data
cp -r "$here/data/Scripts" "$data/"
printf '[Misc]\r\nRadiusServerEnabled=1\r\nRadiusSharedSecret=%s\r\n' "$secret" > "$data/QuaywiseServer.ini"
bench_start_server "$work/ours.log"
ours_pid=${pids[-1]}
db="$data/Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db"
for _ in $(seq 300); do
  [ -f "$db" ] && sqlite3 "$db" "select count(*) from Locations" >/dev/null 2>&1 &&
    [ -n "$(sqlite3 "$db" "select NASIdentifier from Locations")" ] && break
  sleep 0.1
done
nas="$(sqlite3 "$db" "select NASIdentifier from Locations limit 1")"
[ -n "$nas" ] || { echo "our server did not start"; cat "$work/ours.log"; exit 1; }

# N customers here (copies of the seeded demo customer) and in freeradius's users file.
{
  echo ".timeout 10000"
  echo "BEGIN;"
  echo "CREATE TEMP TABLE t AS SELECT * FROM Users WHERE Login='demo2026';"
  for i in $(seq "$count"); do
    echo "UPDATE t SET IDUser=NULL, Login='bench$i', Password='pw$i', Logged=0;"
    echo "INSERT INTO Users SELECT * FROM t;"
  done
  echo "COMMIT;"
} | sqlite3 "$db"
: > "$work/users"
for i in $(seq "$count"); do echo "bench$i Cleartext-Password := \"pw$i\"" >> "$work/users"; done

# The same requests for both servers.
: > "$work/access.txt"
: > "$work/interim.txt"
for i in $(seq "$count"); do
  printf 'User-Name = "bench%s"\nUser-Password = "pw%s"\nNAS-Identifier = "%s"\nAcct-Session-Id = "B%s"\nFramed-IP-Address = 10.%s.%s.%s\nCalling-Station-Id = "02-00-00-00-%02X-%02X"\n\n' \
    "$i" "$i" "$nas" "$i" $((i / 65536 % 256)) $((i / 256 % 256)) $((i % 256)) $((i / 256 % 256)) $((i % 256)) >> "$work/access.txt"
  printf 'User-Name = "bench%s"\nAcct-Status-Type = Interim-Update\nNAS-Identifier = "%s"\nAcct-Session-Id = "B%s"\nAcct-Input-Octets = %s\nAcct-Output-Octets = %s\n\n' \
    "$i" "$nas" "$i" $((i * 1000)) $((i * 2000)) >> "$work/interim.txt"
done

mkdir -p "$work/fr"
cat > "$work/fr/radiusd.conf" <<CONF
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
logdir = $work/fr
raddbdir = $work/fr
radacctdir = $work/fr
name = freeradius
confdir = $work/fr
run_dir = $work/fr
db_dir = $work/fr
libdir = /usr/lib/freeradius
pidfile = $work/fr/radiusd.pid
max_request_time = 30
cleanup_delay = 5
max_requests = 65536
hostname_lookups = no
log {
  destination = files
  file = $work/fr/radius.log
}
security {
  allow_core_dumps = no
}
client localhost {
  ipaddr = 127.0.0.1
  secret = $secret
}
modules {
  files {
    filename = $work/users
  }
  pap {
  }
  detail {
    filename = $work/fr/detail
  }
}
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = $fr_auth
  }
  listen {
    type = acct
    ipaddr = 127.0.0.1
    port = $fr_acct
  }
  authorize {
    files
    pap
  }
  authenticate {
    Auth-Type PAP {
      pap
    }
  }
  accounting {
    detail
  }
}
CONF
freeradius -f -d "$work/fr" > "$work/fr.log" 2>&1 &
pids+=($!)
sleep 2

# One radclient run: prints "<requests per second> <answered>".
run() {
  local file=$1 port=$2 kind=$3 start end out
  start=$(date +%s.%N)
  out="$(radclient -s -q -r 1 -t 5 -p 32 -f "$file" "127.0.0.1:$port" "$kind" "$secret" 2>&1 || true)"
  end=$(date +%s.%N)
  # Answered: every request but the lost ones (an Access-Reject counts: it was decided).
  local answered
  answered="$(awk -F: -v n="$count" '/Lost/ {l += $2} END {print n - l}' <<<"$out")"
  awk -v n="$count" -v s="$start" -v e="$end" -v a="$answered" 'BEGIN { printf "%.0f %d\n", n / (e - s), a }'
}

# Our run, under perf when asked (bounded: perf ends with the run).
ours() {
  local name=$1 perf_pid=""
  shift
  if [ -n "${QW_BENCH_PERF:-}" ]; then
    mkdir -p "$QW_BENCH_PERF"
    perf record -q -g -p "$ours_pid" -o "$QW_BENCH_PERF/$name.data" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.5
  fi
  run "$@"
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
  fi
}

printf '%-16s %12s %12s %7s %10s %10s\n' request "ours req/s" "freeradius" ratio "ours ans." "fr ans."
read -r ours_rps ours_n <<<"$(ours access "$work/access.txt" 1812 auth)"
read -r fr_rps fr_n <<<"$(run "$work/access.txt" $fr_auth auth)"
awk -v o="$ours_rps" -v f="$fr_rps" -v on="$ours_n" -v fn="$fr_n" \
  'BEGIN { printf "%-16s %12.0f %12.0f %6.2fx %10d %10d\n", "Access (PAP)", o, f, (f > 0 ? o / f : 0), on, fn }'
read -r ours_rps ours_n <<<"$(ours accounting "$work/interim.txt" 1813 acct)"
read -r fr_rps fr_n <<<"$(run "$work/interim.txt" $fr_acct acct)"
awk -v o="$ours_rps" -v f="$fr_rps" -v on="$ours_n" -v fn="$fr_n" \
  'BEGIN { printf "%-16s %12.0f %12.0f %6.2fx %10d %10d\n", "Accounting", o, f, (f > 0 ? o / f : 0), on, fn }'
echo "goals: Access-Request at least 0.5x freeradius, Accounting-Request at least 1x (SQLite)"
if [ -n "${QW_BENCH_PERF:-}" ]; then
  for name in access accounting; do
    echo "--- where our server's time goes: $name"
    perf report -q -i "$QW_BENCH_PERF/$name.data" --no-children -g none --percent-limit 1.5 \
      --sort symbol 2>/dev/null | grep -v '^$' | head -30
  done
fi
