#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need; with --bench also what
# only the load scripts of bench/ use. Idempotent: asks apt only when something is missing.
#
#   deps.sh [--bench]
set -euo pipefail

bench=0
for arg in "$@"; do
  case "$arg" in
    --bench) bench=1 ;;
    *) echo "usage: deps.sh [--bench]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfmt-dev libssl-dev
  tzdata locales
  clang libclang-rt-14-dev
  # HTTP(S) client
  libcurl4-openssl-dev
  # data store: SQLite (kind 0), ODBC with the MariaDB and FreeTDS drivers, a MariaDB server for tests
  libsqlite3-dev unixodbc-dev odbc-mariadb tdsodbc mariadb-server mariadb-client
  # RADIUS peers for the interoperability tests: the client, and a server standing in for
  # an outside RADIUS server (started by the test on loopback, stopped by its pid)
  freeradius-utils freeradius
  # gateway: packet capture, the nftables tables of our own (gateway and the host firewall
  # switch), network namespaces and veth pairs in tests
  libpcap-dev nftables iproute2 procps
  # gateway test bed and forwarding benchmark: the DHCP server the gateway runs, busybox
  # (udhcpc leases, httpd), iperf3 and ping as the customers' traffic, ethtool (offloads)
  dnsmasq-base busybox iperf3 ethtool iputils-ping
  # the forwarding benchmark readies its demo customer in the embedded database; the
  # backup tests check restored databases with it
  sqlite3
  # backup archives, and unzip to restore them in the tests
  libzip-dev unzip
  # web server: the system's MIME table, curl for its integration tests
  media-types curl
  # portal browser tests: headless Chromium driven over the DevTools protocol by Node.js
  chromium nodejs
  # the SOAP client's XML; for the mail and SOAP tests a real SMTP server (found by Debian's
  # python3), the stub web services in python3, and openssl for their certificates
  libpugixml-dev python3 python3-aiosmtpd openssl
  # print-job billing: libcups for the spooler's job events; in tests a private cupsd with
  # the filters that count pages, an IPP printer (which needs a D-Bus bus), lp and lpadmin
  libcups2-dev cups-daemon cups-filters cups-ipp-utils cups-client dbus
  # router log receiver: logger sends the routers' lines by UDP
  bsdutils
  # SIP: sipp plays the phones and the carrier
  sip-tester
)
# The load scripts' generator and reference web server (bench/web_server_load.sh,
# bench/portal_pages_load.sh); their RADIUS peers and sqlite3 are in the list above. zip is
# the backup benchmark's reference; kamailio the SIP benchmark's.
BENCH_PACKAGES=(wrk nginx-light zip kamailio)
[ "$bench" -eq 1 ] && PACKAGES+=("${BENCH_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A Latin-1 locale, so that the tests can show that no check follows the process locale.
if ! locale -a 2>/dev/null | grep -qi '^it_IT\.iso88591$'; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO localedef -i it_IT -f ISO-8859-1 it_IT.ISO-8859-1 || echo "deps: it_IT.ISO-8859-1 not generated"
fi
