#!/usr/bin/env bash
# A hotspot test bed made of network namespaces; nothing outside them is touched (no host
# adapter, route or rule). Needs root, iproute2 and busybox; iperf3 and dnsmasq for the
# services of the "internet"; ethtool so that the veth adapters carry wire-sized frames.
#
#   netns-testbed.sh up [--customers N] [--router] [--no-services] [--far] [--wan-mtu N]
#   netns-testbed.sh down
#   netns-testbed.sh lease CUSTOMER     DHCP lease for customer N (1..), printed as
#                                       "lease ip=...|router=...|dns=...|subnet=...|siaddr=...|lease=..."
#   netns-testbed.sh ns NAME            the namespace's full name (inet, gw, sw, rt, c1 ...)
#
# Names start with $QW_TESTBED_PREFIX (default "qwtb"), so that runs side by side do not
# meet. Layout:
#
#   <P>inet  inet0 198.51.100.1/24; web server :80, DNS :53 (every name is 198.51.100.1),
#            iperf3 server :5201
#   <P>gw    wan0 198.51.100.2/24 (default route via 198.51.100.1), lan0 10.1.2.1/24:
#            where QuaywiseServer runs, with exactly these two adapters
#   <P>sw    the LAN switch: a bridge joining lan0, the customers (access-point mode) and
#            the router
#   <P>c1..  customers: eth0, no address until "lease" (access-point mode); with --router
#            they sit behind <P>rt at 10.7.7.(10+N)/24, default route via 10.7.7.1
#   <P>rt    router mode only: lan 10.1.2.2/24 (default route via 10.1.2.1), cust 10.7.7.1/24
#            towards its own bridge of customers; forwards between the two
#   <P>far   with --far or --wan-mtu only: a server beyond <P>inet, off the gateway's own
#            networks, eth0 203.0.113.2/24 (MTU 1500, default route via 203.0.113.1,
#            inet's far0), iperf3 server :5201; inet routes between it and the gateway.
#            With --wan-mtu it also serves web :80 (the same page as inet's); with --far
#            alone port 80 is left to the test's own servers.
#            --wan-mtu N: the gateway's link to inet (wan0, inet0) carries N bytes, as a
#            DSL line would
set -euo pipefail

P="${QW_TESTBED_PREFIX:-qwtb}"
STATE="/run/qw-testbed/$P"
INET="${P}inet" GW="${P}gw" SW="${P}sw" RT="${P}rt" FAR="${P}far"

die() { echo "netns-testbed: $*" >&2; exit 1; }
nsx() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

# Called by udhcpc (through "lease") with the event as $1 and the lease in the environment.
if [ -n "${QW_TESTBED_UDHCPC:-}" ]; then
  case "${1:-}" in
    bound|renew)
      ip addr flush dev "$interface"
      ip addr add "$ip/${mask:-24}" dev "$interface"
      [ -n "${router:-}" ] && ip route replace default via "${router%% *}" dev "$interface"
      echo "lease ip=$ip|router=${router:-}|dns=${dns:-}|subnet=${subnet:-}|siaddr=${siaddr:-}|lease=${lease:-}"
      ;;
  esac
  exit 0
fi

new_ns() {
  ip netns add "$1"
  nsx "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  nsx "$1" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
  nsx "$1" ip link set lo up
}

# veth pair with one end in each namespace: link NS1 NAME1 NS2 NAME2
link() {
  ip link add "${P}tmpa" type veth peer name "${P}tmpb"
  ip link set "${P}tmpa" netns "$1"
  ip link set "${P}tmpb" netns "$3"
  nsx "$1" ip link set "${P}tmpa" name "$2"
  nsx "$3" ip link set "${P}tmpb" name "$4"
  nsx "$1" ip link set "$2" up
  nsx "$3" ip link set "$4" up
  wire_sized "$1" "$2"
  wire_sized "$3" "$4"
}

# Frames as on a real wire: no segmentation or receive offload (a capture would see 64 KB
# frames), checksums complete (an injected copy of a frame with a partial checksum would
# be dropped by its receiver).
wire_sized() {
  command -v ethtool >/dev/null || return 0
  nsx "$1" ethtool -K "$2" tx off tso off gso off gro off >/dev/null 2>&1 || true
}

start_services() {
  mkdir -p "$STATE/www"
  printf 'quaywise test bed page\n' >"$STATE/www/index.html"
  nsx "$INET" busybox httpd -p 198.51.100.1:80 -h "$STATE/www"
  if command -v dnsmasq >/dev/null || [ -x /usr/sbin/dnsmasq ]; then
    nsx "$INET" "$(command -v dnsmasq || echo /usr/sbin/dnsmasq)" --conf-file=/dev/null \
      --port=53 --listen-address=198.51.100.1 --bind-interfaces --no-resolv --no-hosts \
      --address=/#/198.51.100.1 --pid-file="$STATE/dns.pid"
  fi
  if command -v iperf3 >/dev/null; then
    nsx "$INET" iperf3 -s -D -B 198.51.100.1 -I "$STATE/iperf3.pid"
  fi
}

# The far server behind inet; $1: whether it serves web pages.
far_server() {
  new_ns "$FAR"
  link "$INET" far0 "$FAR" eth0
  nsx "$INET" ip addr add 203.0.113.1/24 dev far0
  nsx "$INET" sysctl -qw net.ipv4.ip_forward=1
  nsx "$FAR" ip addr add 203.0.113.2/24 dev eth0
  nsx "$FAR" ip route add default via 203.0.113.1
  if [ "$1" -eq 1 ]; then
    mkdir -p "$STATE/www"
    printf 'quaywise test bed page\n' >"$STATE/www/index.html"
    nsx "$FAR" busybox httpd -p 203.0.113.2:80 -h "$STATE/www"
  fi
  if command -v iperf3 >/dev/null; then
    nsx "$FAR" iperf3 -s -D -B 203.0.113.2 -I "$STATE/far-iperf3.pid"
  fi
}

cmd_up() {
  local customers=1 router=0 services=1 far=0 wanmtu=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --far) far=1; shift ;;
      --wan-mtu) wanmtu="$2"; far=1; shift 2 ;;
      --customers) customers="$2"; shift 2 ;;
      --router) router=1; shift ;;
      --no-services) services=0; shift ;;
      *) die "unknown option $1" ;;
    esac
  done
  [ "$(id -u)" -eq 0 ] || die "needs root"
  command -v busybox >/dev/null || die "needs busybox"
  [ -e "/run/netns/$GW" ] && die "already up (prefix $P); run down first"
  mkdir -p "$STATE"
  echo "$customers $router" >"$STATE/layout"

  new_ns "$INET"; new_ns "$GW"; new_ns "$SW"
  link "$INET" inet0 "$GW" wan0
  nsx "$INET" ip addr add 198.51.100.1/24 dev inet0
  nsx "$GW" ip addr add 198.51.100.2/24 dev wan0
  nsx "$GW" ip route add default via 198.51.100.1
  if [ -n "$wanmtu" ]; then
    nsx "$GW" ip link set wan0 mtu "$wanmtu"
    nsx "$INET" ip link set inet0 mtu "$wanmtu"
  fi
  [ "$far" -eq 1 ] && far_server "$([ -n "$wanmtu" ] && echo 1 || echo 0)"

  nsx "$SW" ip link add br0 type bridge
  nsx "$SW" ip link set br0 up
  link "$GW" lan0 "$SW" gwport
  nsx "$SW" ip link set gwport master br0
  nsx "$GW" ip addr add 10.1.2.1/24 dev lan0

  local custsw="$SW" custbr=br0
  if [ "$router" -eq 1 ]; then
    new_ns "$RT"
    link "$RT" lan "$SW" rtport
    nsx "$SW" ip link set rtport master br0
    nsx "$RT" ip addr add 10.1.2.2/24 dev lan
    nsx "$RT" ip route add default via 10.1.2.1
    nsx "$RT" ip link add cust type bridge
    nsx "$RT" ip link set cust up
    nsx "$RT" ip addr add 10.7.7.1/24 dev cust
    nsx "$RT" sysctl -qw net.ipv4.ip_forward=1
    custsw="$RT" custbr=cust
  fi
  local n
  for n in $(seq 1 "$customers"); do
    new_ns "${P}c$n"
    link "${P}c$n" eth0 "$custsw" "c${n}port"
    nsx "$custsw" ip link set "c${n}port" master "$custbr"
    if [ "$router" -eq 1 ]; then
      nsx "${P}c$n" ip addr add "10.7.7.$((10 + n))/24" dev eth0
      nsx "${P}c$n" ip route add default via 10.7.7.1
    fi
  done
  [ "$services" -eq 1 ] && start_services
  echo "netns-testbed: up (prefix $P, $customers customer(s)$([ "$router" -eq 1 ] && echo ', router mode'))"
}

# Every process left in one of our namespaces is ours: ended before the namespace goes.
kill_ns_processes() {
  local pids
  pids="$(ip netns pids "$1" 2>/dev/null || true)"
  [ -z "$pids" ] && return 0
  kill $pids 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids="$(ip netns pids "$1" 2>/dev/null || true)"
    [ -z "$pids" ] && return 0
    sleep 0.1
  done
  kill -9 $pids 2>/dev/null || true
}

cmd_down() {
  local ns
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^${P}(inet|gw|sw|rt|far|c[0-9]+)$" || true); do
    kill_ns_processes "$ns"
    ip netns del "$ns"
  done
  rm -rf "$STATE"
}

cmd_lease() {
  local n="${1:?customer number}" ns="${P}c${1}" tries=0 out=""
  [ -e "/run/netns/$ns" ] || die "no customer $n"
  # Each try asks up to 6 times, each given 10 s: a busy machine's DHCP server may answer
  # late (an answer to an earlier ask is not taken); a lease ends the wait at once.
  while [ $tries -lt 3 ]; do
    out="$(QW_TESTBED_UDHCPC=1 nsx "$ns" busybox udhcpc -i eth0 -n -q -f -t 6 -T 10 \
      -s "$(readlink -f "$0")" 2>/dev/null | grep '^lease ' || true)"
    [ -n "$out" ] && { echo "$out"; return 0; }
    tries=$((tries + 1))
  done
  die "customer $n got no lease"
}

case "${1:-}" in
  up) shift; cmd_up "$@" ;;
  down) cmd_down ;;
  lease) shift; cmd_lease "$@" ;;
  ns) echo "${P}${2:?name}" ;;
  *) sed -n '2,12p' "$0"; exit 2 ;;
esac
