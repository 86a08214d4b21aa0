#!/usr/bin/env bash
# Forwarding benchmark on the namespace test bed (scripts/netns-testbed.sh): one customer
# sends to the "internet" namespace through the gateway's namespace, and each row is
# measured in the same run on the same namespaces:
#   kernel      the kernel forwarding, with nftables masquerade on the internet side
#   bare relay  bench_BareRelay: two captures copying frames, nothing else (the customer
#               then talks to the internet namespace on one bridged segment)
#   gateway     QuaywiseServer's own gateway, run in the gateway's namespace with a
#               customer logged in (message 10 over TCP 9393) for the customer's address
# Figures: iperf3 TCP with one stream each way and four streams up, UDP packets of 64 bytes
# per second as received, ping round trip p50 and p99, and TCP up again while a second
# device of the LAN, never logged in, floods port 80 of the same server with SYNs (30,000
# a second from 4096 ports, tests/support/netbed_probe.py); then the ratios, among them
# the share of his throughput the customer keeps beside the flood.
#
#   bench/gateway_forward_bench.sh [PATH_TO_bench_BareRelay [PATH_TO_QuaywiseServer]]
#
# QW_BENCH_WAN_MTU=N measures a narrow link instead: the gateway's link to the internet
# namespace carries N bytes (a DSL or PPPoE line: 1400 or 1492) and the customer talks to a
# server beyond it whose own link carries 1500, so every transfer depends on path MTU
# discovery and MSS clamping. The bare relay, which bridges the customer onto that link, has
# no row then.
#
# Needs root, iproute2, busybox, iperf3, nftables, ping, ethtool and python3. QW_BENCH_SECONDS sets
# each iperf3 run's length (default 5, at most 60). Everything stays in the bed's
# namespaces, which are removed at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RELAY="${1:-$ROOT/build/bench/bench_BareRelay}"
SERVER="${2:-$ROOT/build/QuaywiseServer}"
SECONDS_EACH="${QW_BENCH_SECONDS:-5}"
[ "$SECONDS_EACH" -gt 60 ] && SECONDS_EACH=60
# The bed's namespaces are named after QW_BENCH_PREFIX (default qwbench), so that runs on
# one machine do not meet.
export QW_TESTBED_PREFIX="${QW_BENCH_PREFIX:-qwbench}"
TB="$ROOT/scripts/netns-testbed.sh"
GW="${QW_TESTBED_PREFIX}gw" C="${QW_TESTBED_PREFIX}c1" C2="${QW_TESTBED_PREFIX}c2"
INET_ADDR=198.51.100.1 FLOODER=10.1.2.60
PROBE="$ROOT/tests/support/netbed_probe.py"
WAN_MTU="${QW_BENCH_WAN_MTU:-}"
BED_OPTIONS=() TARGET="$INET_ADDR" ROWS="kernel relay gateway"
if [ -n "$WAN_MTU" ]; then
  [[ "$WAN_MTU" =~ ^[0-9]+$ ]] && [ "$WAN_MTU" -ge 576 ] && [ "$WAN_MTU" -le 1500 ] ||
    { echo "bench: QW_BENCH_WAN_MTU must be 576 to 1500" >&2; exit 1; }
  BED_OPTIONS=(--wan-mtu "$WAN_MTU") TARGET=203.0.113.2 ROWS="kernel gateway"
fi

[ "$(id -u)" -eq 0 ] || { echo "bench: needs root" >&2; exit 1; }
[ -x "$RELAY" ] || { echo "bench: no relay at $RELAY (build bench_BareRelay)" >&2; exit 1; }
[ -x "$SERVER" ] || { echo "bench: no server at $SERVER (build QuaywiseServer)" >&2; exit 1; }
for tool in iperf3 nft ping ethtool busybox sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool" >&2; exit 1; }
done

RELAY_PID="" SERVER_PID="" FLOOD_PID="" DATA=""
FLOOD_DIR="$(mktemp -d /tmp/qwbench-flood.XXXXXX)"
cleanup() {
  [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2>/dev/null || true
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$FLOOD_PID" ] && kill "$FLOOD_PID" 2>/dev/null || true
  "$TB" down >/dev/null 2>&1 || true
  [ -n "$DATA" ] && rm -rf "$DATA"
  rm -rf "$FLOOD_DIR"
  return 0
}
trap cleanup EXIT
"$TB" down >/dev/null 2>&1 || true
"$TB" up --customers 2 "${BED_OPTIONS[@]}" >/dev/null
cx() { ip netns exec "$C" "$@"; }
gx() { ip netns exec "$GW" "$@"; }
cx ip addr add 10.1.2.50/24 dev eth0
cx ip route add default via 10.1.2.1
# The flooding device: on the LAN, never logged in.
ip netns exec "$C2" ip addr add "$FLOODER/24" dev eth0
ip netns exec "$C2" ip route add default via 10.1.2.1
sleep 0.5  # the iperf3 server of the bed

# Mbit/s received, from iperf3's receiver line; a run that could not start (the bed's one
# iperf3 server still finishing the run before) is tried once more.
tcp_rate() {
  local rate attempt
  for attempt in 1 2; do
    rate="$({ cx iperf3 --connect-timeout 3000 -c "$TARGET" -t "$SECONDS_EACH" -f m "$@" 2>/dev/null || true; } |
      awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") v = $(i - 1) } END { print v + 0 }')"
    [ "$rate" != 0 ] && break
    sleep 1
  done
  echo "$rate"
}

# UDP datagrams of 64 bytes received per second (sent as fast as the sender can).
udp_pps() {
  { cx iperf3 --connect-timeout 3000 -c "$TARGET" -u -l 64 -b 0 -t "$SECONDS_EACH" 2>/dev/null || true; } |
    awk -v t="$SECONDS_EACH" '/receiver/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\/[0-9]+$/) { split($i, p, "/"); v = (p[2] - p[1]) / t } }
      END { printf "%d\n", v + 0 }'
}

# "p50 p99" round trip in ms over 400 pings, 5 ms apart.
ping_percentiles() {
  { cx ping -n -c 400 -i 0.005 -W 1 "$TARGET" 2>/dev/null || true; } |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "0 0"; exit }
      p50 = v[int((NR - 1) * 0.50) + 1]; p99 = v[int((NR - 1) * 0.99) + 1]; print p50, p99 }'
}

# TCP up Mb/s while the flooding device sends SYNs to port 80 of the target; the flood
# starts before the run and ends after it.
flood_rate() {
  local ready="$FLOOD_DIR/ready" stop="$FLOOD_DIR/stop" rate i
  rm -f "$ready" "$stop"
  ip netns exec "$C2" python3 "$PROBE" syn-flood "$FLOODER" "$TARGET" 30000 \
    $((SECONDS_EACH * 3 + 30)) "$ready" "$stop" >/dev/null 2>&1 &
  FLOOD_PID=$!
  for i in $(seq 1 300); do [ -e "$ready" ] && break; sleep 0.1; done
  sleep 1  # the flood at its rate
  rate="$(tcp_rate)"
  touch "$stop"
  wait "$FLOOD_PID" 2>/dev/null || true
  FLOOD_PID=""
  echo "$rate"
}

declare -A R
# Milliseconds one 5 MB transfer takes from the receiver's first to its last byte, the
# median of 9 (each a new connection, so slow start and the first full-size segments count).
transfer_ms() {
  local i
  for i in $(seq 1 9); do
    # From the receiver's rate: iperf3 prints its times to 10 ms only.
    { cx iperf3 --connect-timeout 3000 -c "$TARGET" -n 5M -f m "$@" 2>/dev/null || true; } |
      awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") v = $(i - 1) }
        END { if (v + 0 == 0) print 99999; else printf "%.1f\n", 5 * 1048576 * 8 / (v * 1000) }'
  done | sort -n | sed -n 5p
}

measure() {
  local row="$1"
  R[$row.tcp1]="$(tcp_rate)"
  R[$row.down]="$(tcp_rate -R)"
  R[$row.tcp4]="$(tcp_rate -P 4)"
  R[$row.udp]="$(udp_pps)"
  read -r R[$row.p50] R[$row.p99] < <(ping_percentiles)
  [ "$row" != relay ] && R[$row.flood]="$(flood_rate)"
  if [ -n "$WAN_MTU" ]; then
    R[$row.up5]="$(transfer_ms)"
    R[$row.down5]="$(transfer_ms -R)"
  fi
}

# Kernel forwarding with masquerade.
gx sysctl -qw net.ipv4.ip_forward=1
gx nft -f - <<'EOF'
table ip qwbench {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade
  }
}
EOF
measure kernel
gx nft delete table ip qwbench
gx sysctl -qw net.ipv4.ip_forward=0

# The bare relay: the customer reaches the internet namespace on the bridged segment.
if [ -z "$WAN_MTU" ]; then
  ip netns exec "$GW" "$RELAY" wan0 lan0 600 >/dev/null &
  RELAY_PID=$!
  cx ip addr add 198.51.100.50/24 dev eth0
  sleep 0.5
  measure relay
  kill "$RELAY_PID"; wait "$RELAY_PID" 2>/dev/null || true; RELAY_PID=""
  cx ip addr del 198.51.100.50/24 dev eth0
fi

# Our gateway: the server in the gateway's namespace, the customer on its LAN address and
# logged in.
DATA="$(mktemp -d /tmp/qwbench.XXXXXX)"
FOLDER="$DATA/Torvanelle/Torvanelle Quaywise"
mkdir -p "$FOLDER/Data Files"
cp "$ROOT/data/language.txt" "$ROOT/data/userlanguage.txt" "$FOLDER/"
cp -r "$ROOT/data/Scripts" "$FOLDER/"
start_server() {
  # Not through gx: a function run in the background is a subshell, and $! would name it
  # rather than the server.
  ip netns exec "$GW" env QUAYWISE_APPDATA="$DATA" QUAYWISE_SYSTEMD_DIR="$DATA" "$SERVER" \
    >"$DATA/output.txt" 2>&1 &
  SERVER_PID=$!
  local i
  for i in $(seq 1 300); do
    gx bash -c 'exec 3<>/dev/tcp/127.0.0.1/9393' 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: the server did not listen" >&2; cat "$DATA/output.txt" >&2; exit 1
}
stop_server() {
  kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""
}
# A first start makes the database; the demo customer may then use the hotspot and pays
# by traffic, with more than any run sends.
start_server
stop_server
sqlite3 "$FOLDER/Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db" \
  "UPDATE Users SET WIFIAccess=1, NavigationMode=2, AvailableKB=1000000000 WHERE Login='demo2026'"
printf '[Misc]\r\nHotspotEnabled=1\r\nAccessPointMode=1\r\nUsaDCHPServer=0\r\nHostsAllowed=\r\nDCHPDNSServer1=%s\r\nNic1=%s\r\nNic2=%s\r\n' \
  "$INET_ADDR" "$(gx cat /sys/class/net/wan0/address)" "$(gx cat /sys/class/net/lan0/address)" \
  >"$FOLDER/QuaywiseServer.ini"
start_server
# The login binds the session to the customer's address once the gateway runs.
for i in $(seq 1 100); do
  gx nft list table inet quaywise_gateway >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 5
LOGIN_REPLY="$(gx bash -c '
  exec 3<>/dev/tcp/127.0.0.1/9393
  digest=$(printf %s DEMO26 | md5sum | cut -d" " -f1)
  body=$(printf "TipoMessaggio=10\r\nIP=10.1.2.50\r\nLogin=demo2026\r\nPassword=%s" "$digest")
  printf "MSGLENGTH=%d\r\n%s" "${#body}" "$body" >&3
  IFS= read -r -t 30 header <&3
  length="${header#MSGLENGTH=}"; length="${length%$(printf "\r")}"
  IFS= read -r -N "$length" -t 30 reply <&3
  printf "%s" "$reply"')"
case "$LOGIN_REPLY" in
  *IDUser=*) ;;
  *) echo "bench: the login was refused: $LOGIN_REPLY" >&2; exit 1 ;;
esac
if ! cx ping -c 2 -W 1 "$TARGET" >/dev/null; then
  echo "bench: the customer does not pass the gateway; the server's output and log:" >&2
  tail -n 20 "$DATA/output.txt" "$FOLDER/ServerErrors.txt" >&2 2>/dev/null || true
fi
measure gateway || true
stop_server

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f\n", a / b }'; }
# The share of his TCP upload the customer keeps while the other device floods.
flood_line() {
  printf '%-10s %12s %12s\n' row "TCP up Mb/s" "beside flood"
  for row in $ROWS; do
    [ "$row" = relay ] && continue
    printf '%-10s %12s %12s\n' "$row" "${R[$row.tcp1]}" "${R[$row.flood]}"
  done
  echo "flood ratios (TCP up beside a SYN flood of a device not logged in / alone):" \
    "gateway $(ratio "${R[gateway.flood]}" "${R[gateway.tcp1]}") (goal >= 0.5)," \
    "kernel $(ratio "${R[kernel.flood]}" "${R[kernel.tcp1]}")"
}
[ -n "$WAN_MTU" ] && echo "narrow link: the gateway's WAN carries $WAN_MTU bytes, the server beyond it 1500"
printf '%-10s %12s %12s %12s %12s %10s %10s\n' row "TCP up Mb/s" "TCP down" "TCP 4 up" "UDP64 pps" "p50 ms" "p99 ms"
for row in $ROWS; do
  printf '%-10s %12s %12s %12s %12s %10s %10s\n' "$row" "${R[$row.tcp1]}" "${R[$row.down]}" \
    "${R[$row.tcp4]}" "${R[$row.udp]}" "${R[$row.p50]}" "${R[$row.p99]}"
done
if [ -n "$WAN_MTU" ]; then
  printf '%-10s %12s %12s\n' row "5 MB up ms" "5 MB down ms"
  for row in $ROWS; do
    printf '%-10s %12s %12s\n' "$row" "${R[$row.up5]}" "${R[$row.down5]}"
  done
  flood_line
  echo "ratios (gateway / kernel): 5 MB up $(ratio "${R[gateway.up5]}" "${R[kernel.up5]}")," \
    "5 MB down $(ratio "${R[gateway.down5]}" "${R[kernel.down5]}") (goal <= 1.2 each)," \
    "TCP up $(ratio "${R[gateway.tcp1]}" "${R[kernel.tcp1]}"), TCP down $(ratio "${R[gateway.down]}" "${R[kernel.down]}")," \
    "TCP 4 up $(ratio "${R[gateway.tcp4]}" "${R[kernel.tcp4]}")"
  exit 0
fi
echo "ratios (bare relay / kernel): TCP 1 $(ratio "${R[relay.tcp1]}" "${R[kernel.tcp1]}")," \
  "TCP 4 $(ratio "${R[relay.tcp4]}" "${R[kernel.tcp4]}"), UDP64 $(ratio "${R[relay.udp]}" "${R[kernel.udp]}")," \
  "p50 $(ratio "${R[relay.p50]}" "${R[kernel.p50]}")"
echo "ratios (gateway / kernel): TCP 1 $(ratio "${R[gateway.tcp1]}" "${R[kernel.tcp1]}") (goal >= 0.6)," \
  "TCP down $(ratio "${R[gateway.down]}" "${R[kernel.down]}")," \
  "TCP 4 $(ratio "${R[gateway.tcp4]}" "${R[kernel.tcp4]}") (goal >= 0.5), UDP64 $(ratio "${R[gateway.udp]}" "${R[kernel.udp]}")"
echo "ratio (gateway / bare relay): p50 $(ratio "${R[gateway.p50]}" "${R[relay.p50]}") (goal <= 1.3)," \
  "p99 $(ratio "${R[gateway.p99]}" "${R[relay.p99]}")"
flood_line
