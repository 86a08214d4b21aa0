#!/usr/bin/env bash
# SIP load on our server against kamailio, in the same run, with sipp as phone and carrier:
# REGISTER without and with digest authentication, and calls (INVITE, answer, ACK, BYE)
# relayed to a sipp carrier. kamailio runs as a stateless registrar and proxy: `registrar`
# on an in-memory `usrloc`, `forward()` to the carrier, one UDP worker like our one thread.
#
# Each figure is the highest rate free of failures and retransmissions: sipp is driven at
# rising rates (each step a bounded number of transactions and a time limit) until a step
# fails or retransmits; the achieved rate of the last clean step is printed. Calls come from
# one phone, one at a time (our server bills one call per customer session), so that row
# measures a call's round trip through each server rather than a rate.
#
#   bench/sip_load.sh [seconds per step, default 3]
#
# Runs in a network namespace of its own (re-executing itself under unshare -n when it is
# root): the servers and the phone on 10.0.0.0/24, the carrier on 198.51.100.10, nothing
# leaves. Uses the QuaywiseServer of $QW_BENCH_BUILD (default: a release build in
# build-bench/, built here when missing) on SQLite, and installs its peers (sip-tester,
# kamailio) when they are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
step_seconds="${1:-3}"
rates=(250 500 1000 2000 3000 4000 5000 6000 7000 8000 10000 12000 16000)
ours=10.0.0.1
phone=10.0.0.2
kam=10.0.0.3
carrier=198.51.100.10
carrier_port=5062
password=bench-phone-secret

# shellcheck source=bench/bench-lib.sh
. "$here/bench/bench-lib.sh"
bench_install  # before the namespace, which has no way out
bench_enter_netns "$@"
bench_build_server
bench_workdir qw-sipbench

ip link add qwa type veth peer name qwb
ip link set qwa up
ip link set qwb up
for a in "$ours" "$phone" "$kam" "$carrier"; do ip addr add "$a/24" dev qwa; done

# --- sipp scenarios -------------------------------------------------------------------
headers() {  # method cseq branch to-line
  printf 'Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=%s\n' "$3"
  printf 'From: <sip:201@[local_ip]>;tag=[pid]SIPpTag00[call_number]\n%s\n' "$4"
  printf 'Call-ID: [call_id]\nCSeq: %s %s\nContact: <sip:201@[local_ip]:[local_port]>\n' "$2" "$1"
  printf 'Max-Forwards: 70\n'
}
register_scenario() {  # with digest: 1
  local to="To: <sip:phones@[remote_ip]>"
  echo '<?xml version="1.0" encoding="ISO-8859-1" ?><scenario name="register">'
  echo '<send retrans="500"><![CDATA['
  echo 'REGISTER sip:[remote_ip]:[remote_port] SIP/2.0'
  headers REGISTER 1 '[branch]' "$to"
  printf 'Expires: 300\nContent-Length: 0\n\n]]></send>\n'
  if [ "$1" -eq 1 ]; then
    echo '<recv response="401" auth="true" />'
    echo '<send retrans="500"><![CDATA['
    echo 'REGISTER sip:[remote_ip]:[remote_port] SIP/2.0'
    headers REGISTER 2 '[branch]' "$to"
    printf 'Expires: 300\n[authentication username=phones password=%s]\n' "$password"
    printf 'Content-Length: 0\n\n]]></send>\n'
  fi
  echo '<recv response="200" /></scenario>'
}
sdp='Content-Type: application/sdp
Content-Length: [len]

v=0
o=user1 53655765 2353687637 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000'
call_scenario() {
  local uri="sip:[service]@[remote_ip]:[remote_port]"
  echo '<?xml version="1.0" encoding="ISO-8859-1" ?><scenario name="call">'
  echo '<send retrans="500"><![CDATA['
  echo "INVITE $uri SIP/2.0"
  headers INVITE 1 '[branch]' "To: <$uri>"
  printf '%s\n]]></send>\n' "$sdp"
  echo '<recv response="100" optional="true" />'
  echo '<recv response="200" rrs="true" />'
  echo '<send><![CDATA['
  echo 'ACK [next_url] SIP/2.0'
  headers ACK 1 '[branch]' '[last_To:]'
  printf '[routes]\nContent-Length: 0\n\n]]></send>\n'
  echo '<send retrans="500"><![CDATA['
  echo 'BYE [next_url] SIP/2.0'
  headers BYE 2 '[branch]' '[last_To:]'
  printf '[routes]\nContent-Length: 0\n\n]]></send>\n'
  echo '<recv response="200" /></scenario>'
}
carrier_scenario() {
  local echo_headers='[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]'
  echo '<?xml version="1.0" encoding="ISO-8859-1" ?><scenario name="carrier">'
  echo '<recv request="INVITE" />'
  printf '<send><![CDATA[\nSIP/2.0 200 OK\n%s\nContact: <sip:[local_ip]:[local_port]>\n%s\n]]></send>\n' \
    "$echo_headers" "$sdp"
  echo '<recv request="ACK" />'
  echo '<recv request="BYE" />'
  printf '<send><![CDATA[\nSIP/2.0 200 OK\n%s\nContent-Length: 0\n\n]]></send>\n' "$echo_headers"
  echo '</scenario>'
}
register_scenario 0 > "$work/register.xml"
register_scenario 1 > "$work/register-digest.xml"
call_scenario > "$work/call.xml"
carrier_scenario > "$work/carrier.xml"

# One sipp step: prints "<achieved per second> <clean: 1 or 0>".
sipp_step() {  # scenario target rate count [more sipp arguments]
  local scenario=$1 target=$2 rate=$3 count=$4 start end out status=0
  shift 4
  start=$(date +%s.%N)
  out="$(timeout $((step_seconds * 4 + 35)) sipp -sf "$scenario" -i "$phone" -p 5070 -mp 6100 \
    -r "$rate" -m "$count" -nostdin -s 0039061234567 "$@" "$target" 2>&1)" || status=$?
  end=$(date +%s.%N)
  local ok failed retrans
  ok="$(awk -F'|' '/Successful call/ {gsub(/ /, "", $3); v = $3} END {print v + 0}' <<<"$out")"
  failed="$(awk -F'|' '/Failed call/ {gsub(/ /, "", $3); v = $3} END {print v + 0}' <<<"$out")"
  # The scenario table: method or response, messages, retransmissions, ...
  retrans="$(awk '/---->|<----/ && $3 ~ /^[0-9]+$/ {r += $4} END {print r + 0}' <<<"$out")"
  local clean=0
  [ "$status" -eq 0 ] && [ "$failed" -eq 0 ] && [ "$retrans" -eq 0 ] && [ "$ok" -eq "$count" ] && clean=1
  awk -v n="$ok" -v s="$start" -v e="$end" -v c="$clean" 'BEGIN { printf "%.0f %d\n", n / (e - s), c }'
}
# The highest clean achieved rate over the rising steps.
best_rate() {  # scenario target [more sipp arguments]
  local scenario=$1 target=$2 best=0 rate achieved clean
  shift 2
  for rate in "${rates[@]}"; do
    read -r achieved clean <<<"$(sipp_step "$scenario" "$target" "$rate" $((rate * step_seconds)) "$@")"
    [ "$clean" -eq 1 ] || break
    best=$achieved
  done
  echo "$best"
}
# Sequential calls (one at a time) for step_seconds: calls per second.
call_rate() {  # target
  local start end out ok
  start=$(date +%s.%N)
  out="$(timeout $((step_seconds + 35)) sipp -sf "$work/call.xml" -i "$phone" -p 5070 -mp 6100 \
    -l 1 -r 100000 -timeout "${step_seconds}s" -nostdin -s 0039061234567 "$1" 2>&1)" || true
  end=$(date +%s.%N)
  ok="$(awk -F'|' '/Successful call/ {gsub(/ /, "", $3); v = $3} END {print v + 0}' <<<"$out")"
  awk -v n="$ok" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f\n", n / (e - s) }'
}
start_carrier() {
  sipp -sf "$work/carrier.xml" -i "$carrier" -p "$carrier_port" -mp 6200 -nostdin \
    > "$work/carrier.log" 2>&1 &
  carrier_pid=$!
  pids+=("$carrier_pid")
  sleep 0.5
}
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# --- our server ---------------------------------------------------------------------------
bench_server_data
db="$data/Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db"
start_ours() {  # UsaAutenticazione
  printf '[Voip]\r\nUsaVoip=1\r\nUsaAutenticazione=%s\r\nLoginRegistrazione=phones\r\nPasswordRegistrazione=%s\r\nSpecificaIndirizzoPubblico=1\r\nNATTraversal=0\r\nDurataMinimaTelefonate=5\r\n' \
    "$1" "$password" > "$data/QuaywiseServer.ini"
  bench_start_server "$work/ours.log"
  ours_pid=${pids[-1]}
  for _ in $(seq 300); do
    (exec 3<>/dev/tcp/127.0.0.1/9393) 2>/dev/null && break
    sleep 0.1
  done
}
stop_ours() { stop_pid "$ours_pid"; }

start_ours 0
reg_ours="$(best_rate "$work/register.xml" "$ours:5060")"
stop_ours
start_ours 1
reg_digest_ours="$(best_rate "$work/register-digest.xml" "$ours:5060" -au phones -ap "$password")"

# Calls: the demo customer logged in at the phone's address (a workstation client that
# stays connected), time free, Italy routed to the sipp carrier.
sqlite3 "$db" <<SQL
.timeout 10000
UPDATE Rates SET ConnectionCharge=0, HourlyCost=0, HourlyCostBeyondBands=0, TypeBySteps=0;
UPDATE Users SET Balance=100000 WHERE Login='demo2026';
DELETE FROM VoIPZoneRates; DELETE FROM VoIPCarrier; DELETE FROM VoIPCarrierRates;
INSERT INTO VoIPCarrier (IDVoIPCarrier, Name, Address, Port, UserName, Password, [Default])
  VALUES (1, 'Carrier', '$carrier', $carrier_port, 'account', 'secret', 1);
INSERT INTO VoIPZoneRates (IDVoIPRate, ZoneCode, ZoneName, RateType, ResponseCharge,
  RoutingMode, IDVoIPCarrier, MinutCost, StepCost, StepDuration)
  SELECT IDVoIPRate, '0039', 'Italy', 0, 0.10, 1, 1, 0.5, 0, 0 FROM VoIPRates;
SQL
digest="$(sqlite3 "$db" "SELECT PasswordMD5 FROM Users WHERE Login='demo2026'")"
python3 - "$digest" "$phone" "$ours" "$db" > "$work/phone-pc.log" 2>&1 <<'PY' &
import socket, sqlite3, sys, time
digest, phone, ours, db = sys.argv[1:5]
def frame(body):
    body = body.encode("latin-1")
    return b"MSGLENGTH=%d\r\n" % len(body) + body
s = socket.create_connection(("127.0.0.1", 9393))
s.settimeout(30)
s.sendall(frame("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=PHONE-1\r\nWINDOWS=FALSE\r\n"
                "Versione=450\r\nPOSTLOGIN=FALSE"))
print(s.recv(65536)[:40], flush=True)
# The phones reach the server at its LAN address (the workstation row is read at login).
with sqlite3.connect(db, timeout=10) as c:
    c.execute("UPDATE Workstations SET PublicHostName=? WHERE ComputerName='PHONE-1'", (ours,))
s.sendall(frame("TipoMessaggio=10\r\nTipoClient=1\r\nHostName=PHONE-1\r\nIP=" + phone +
                "\r\nLogin=demo2026\r\nPassword=" + digest))
print(s.recv(65536)[:40], flush=True)
time.sleep(600)
PY
pids+=($!)
sleep 1
start_carrier
calls_ours="$(call_rate "$ours:5060")"
stop_pid "$carrier_pid"
stop_ours

# --- kamailio ------------------------------------------------------------------------------
mkdir -p "$work/kam"
cat > "$work/kam/kamailio.cfg" <<CFG
#!KAMAILIO
debug=0
log_stderror=yes
children=1
listen=udp:$kam:5060
auto_aliases=no
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
modparam("usrloc", "db_mode", 0)
request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (method == "REGISTER") {
#!ifdef WITH_AUTH
    if (!pv_www_authenticate("\$td", "$password", "0")) { www_challenge("\$td", "0"); exit; }
#!endif
    save("location");
    exit;
  }
  \$du = "sip:$carrier:$carrier_port";
  forward();
}
CFG
start_kam() {  # [-A WITH_AUTH]
  kamailio -f "$work/kam/kamailio.cfg" -DD -E -m 64 -M 8 -P "$work/kam/pid" -Y "$work/kam" "$@" \
    > "$work/kam/log" 2>&1 &
  kam_pid=$!
  pids+=("$kam_pid")
  sleep 1
}
start_kam
reg_kam="$(best_rate "$work/register.xml" "$kam:5060")"
start_carrier
calls_kam="$(call_rate "$kam:5060")"
stop_pid "$carrier_pid"
stop_pid "$kam_pid"
start_kam -A WITH_AUTH
reg_digest_kam="$(best_rate "$work/register-digest.xml" "$kam:5060" -au phones -ap "$password")"
stop_pid "$kam_pid"

printf '%-22s %10s %10s %7s\n' "per second" ours kamailio ratio
row() { awk -v n="$1" -v o="$2" -v k="$3" 'BEGIN { printf "%-22s %10d %10d %6.2fx\n", n, o, k, (k > 0 ? o / k : 0) }'; }
row "REGISTER" "$reg_ours" "$reg_kam"
row "REGISTER with digest" "$reg_digest_ours" "$reg_digest_kam"
row "calls, one at a time" "$calls_ours" "$calls_kam"
echo "goal: REGISTER at least 1x kamailio (SQLite); highest rate free of failures and retransmissions"
