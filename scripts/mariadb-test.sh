#!/usr/bin/env bash
# A private MariaDB server for the tests: its own data folder, socket and port below DIR,
# bound to 127.0.0.1, with lower_case_table_names=1. Nothing of /etc/mysql is read.
#
#   mariadb-test.sh start DIR   starts the server and writes DIR/env, the variables that
#                               the tests read (QW_MYSQL_HOST, _PORT, _USER, _PASSWORD,
#                               _SOCKET); prints the same lines. In a DIR whose server was
#                               stopped, starts that server again: same data, port, account
#   mariadb-test.sh stop DIR    stops the server started in DIR (by its pid)
set -euo pipefail

cmd="${1:-}"
dir="${2:-}"
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
conf="$dir/my.cnf"
sock="$dir/mysqld.sock"
pidfile="$dir/mysqld.pid"

# The test account's password holds the characters that connection strings must brace.
test_user="qwtest"
test_password='Pw;{te}st=1'

# A port that nothing listens on, drawn above the kernel's range of ephemeral ports when
# there is room (no client's connection takes it there, and the test servers' ports lie
# below that range), else between 20000 and 40000.
free_port() {
  local low=20000 span=20000 top port
  top="$(awk '{print $2}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 65535)"
  if [ "$top" -lt 64535 ]; then
    low=$((top + 1))
    span=$((65535 - top))
  fi
  for _ in $(seq 1 50); do
    port=$((low + RANDOM % span))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Starts mariadbd and waits until it answers. False when it ended first or did not answer
# within 30 s (then it is stopped); the end of its log tells why.
run_server() {
  mariadbd --defaults-file="$conf" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 300); do
    if mariadb-admin --defaults-file="$conf" --socket="$sock" -uroot ping >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  return 1
}

server_failed() {
  echo "mariadb-test: the server did not start; see $dir/mysqld.err" >&2
  tail -20 "$dir/mysqld.err" >&2 || true
  return 1
}

start() {
  if [ -f "$dir/env" ] && [ -f "$conf" ] && [ -d "$dir/data/mysql" ]; then
    run_server || server_failed
    cat "$dir/env"
    return 0
  fi
  mkdir -p "$dir/data"
  cat >"$conf" <<EOF
[mariadbd]
datadir=$dir/data
socket=$sock
port=0
bind-address=127.0.0.1
pid-file=$pidfile
log-error=$dir/mysqld.err
lower_case_table_names=1
skip-name-resolve
user=root
# A throw-away server: tables in the system tablespace and no syncing, so that the tests'
# many CREATE and DROP DATABASE cost little.
innodb_buffer_pool_size=64M
innodb_log_file_size=16M
innodb_file_per_table=0
innodb_doublewrite=0
innodb_flush_log_at_trx_commit=0
innodb_flush_method=nosync
skip-log-bin
max_connections=200
[client]
socket=$sock
EOF
  if ! mariadb-install-db --defaults-file="$conf" --auth-root-authentication-method=socket \
    >"$dir/install.log" 2>&1; then
    echo "mariadb-test: mariadb-install-db failed; see $dir/install.log" >&2
    tail -20 "$dir/install.log" >&2 || true
    return 1
  fi
  # A port found free may be taken before the server binds it: then another one.
  local port="" started=""
  for _ in $(seq 1 5); do
    if ! port="$(free_port)"; then
      echo "mariadb-test: no free port found" >&2
      return 1
    fi
    sed -i "s/^port=.*/port=$port/" "$conf"
    if run_server; then
      started=1
      break
    fi
    grep -q "Address already in use" "$dir/mysqld.err" || break
  done
  [ -n "$started" ] || server_failed
  # Each test creates and drops databases of its own, so the account may create any.
  mariadb --defaults-file="$conf" --socket="$sock" -uroot <<EOF
CREATE USER '$test_user'@'127.0.0.1' IDENTIFIED BY '$test_password';
CREATE USER '$test_user'@'localhost' IDENTIFIED BY '$test_password';
GRANT ALL PRIVILEGES ON *.* TO '$test_user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO '$test_user'@'localhost';
FLUSH PRIVILEGES;
EOF
  umask 077
  cat >"$dir/env" <<EOF
export QW_MYSQL_HOST=127.0.0.1
export QW_MYSQL_PORT=$port
export QW_MYSQL_USER=$test_user
export QW_MYSQL_PASSWORD='$test_password'
export QW_MYSQL_SOCKET=$sock
EOF
  cat "$dir/env"
}

stop() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid="$(cat "$pidfile")"
  mariadb-admin --defaults-file="$conf" --socket="$sock" -uroot shutdown >/dev/null 2>&1 ||
    kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
