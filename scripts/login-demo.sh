#!/usr/bin/env bash
# Plays a workstation client against a running server: hello (13), login of the seeded
# demo customer (10), credit request (12), logout (11). Prints each reply.
#   scripts/login-demo.sh [host] [port]
set -euo pipefail
host="${1:-127.0.0.1}"
port="${2:-9393}"
login="${DEMO_LOGIN:-demo2026}"
password="${DEMO_PASSWORD:-demo26}"

exec 3<>"/dev/tcp/$host/$port"

# One frame: "MSGLENGTH=" + the body's length + CR LF + the body.
send() {
  local body="$1"
  printf 'MSGLENGTH=%d\r\n%s' "${#body}" "$body" >&3
}
receive() {
  local header length body
  IFS= read -r -t 30 header <&3
  length="${header#MSGLENGTH=}"
  length="${length%$'\r'}"
  IFS= read -r -N "$length" -t 30 body <&3
  printf '%s\n\n' "${body//$'\r'/}"
  reply="$body"
}
value() {  # value NAME: the value of NAME= in the last reply
  printf '%s' "$reply" | tr -d '\r' | sed -n "s/^$1=//p" | head -n 1
}

export LC_ALL=C
# The stored digest is that of the upper-cased password.
digest=$(printf '%s' "${password^^}" | md5sum | cut -d' ' -f1)
host_name="DEMO-PC"

echo "== hello"
send $'TipoMessaggio=13\r\nTipoClient=1\r\nHostName='"$host_name"$'\r\nWINDOWS=FALSE\r\nVersione=450\r\nPOSTLOGIN=FALSE'
receive
echo "== login of $login"
send $'TipoMessaggio=10\r\nTipoClient=1\r\nHostName='"$host_name"$'\r\nIP=127.0.0.1\r\nLogin='"$login"$'\r\nPassword='"$digest"
receive
id=$(value IDUser)
[ -n "$(value IDSession)" ] || { echo "login refused" >&2; exit 1; }
echo "== credit request"
send $'TipoMessaggio=12\r\nIDUser='"$id"
receive
echo "== logout"
send $'TipoMessaggio=11\r\nIDUser='"$id"
receive
exec 3>&-
