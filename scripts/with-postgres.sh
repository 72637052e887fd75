#!/usr/bin/env bash
# Runs a command with two private PostgreSQL servers for the tests, and
# removes them afterwards, however the command ends:
#
#   scripts/with-postgres.sh COMMAND [ARGUMENT...]
#
# Each server is a cluster of its own (initdb, then pg_ctl) in a fresh
# temporary directory, listening on a free loopback port and on a socket in
# that directory; no system service is used or changed. initdb refuses to
# run as root, so as root the clusters belong to the user nobody. The
# command sees, in its environment:
#
#   PBX_TEST_POSTGRES                the first server's URI, for the tests
#                                    that share it (each makes a database
#                                    of its own)
#   PBX_TEST_POSTGRES_OUTAGE         the second server's URI, for the test
#                                    that stops and starts its server
#   PBX_TEST_POSTGRES_OUTAGE_CONTROL this script; "$it --control stop|start
#   PBX_TEST_POSTGRES_OUTAGE_DATA    $data" stops or starts the second one
#
# Both have a superuser pbxtest that connects without a password; members
# of the role password_required must give theirs (scram-sha-256) over TCP.
# Without PostgreSQL's programs (or with PBX_TEST_POSTGRES already set) the
# command runs as it is, and the PostgreSQL tests say that they are skipped.
# The servers write without waiting for the disk, as tests want; with
# PBX_POSTGRES_DURABLE=1 they keep PostgreSQL's defaults (fsync,
# synchronous_commit), as the benchmarks want. They lie in TMPDIR (/tmp).
set -euo pipefail

bin=${PBX_POSTGRES_BIN:-/usr/lib/postgresql/15/bin}
here=$(cd "$(dirname "$0")" && pwd)

# As the clusters' owner: nobody when this runs as root.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

control() {
  local action=$1 data=$2
  case "$action" in
    stop) as_owner "$bin/pg_ctl" -D "$data" -m fast -w -t 30 stop >/dev/null ;;
    start) as_owner "$bin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 30 start >/dev/null ;;
    *) echo "with-postgres.sh: --control stop|start DATA" >&2; exit 2 ;;
  esac
}

if [ "${1:-}" = "--control" ]; then
  [ $# -eq 3 ] || { echo "with-postgres.sh: --control stop|start DATA" >&2; exit 2; }
  control "$2" "$3"
  exit 0
fi

[ $# -gt 0 ] || { sed -n 's/^#   //p' "$0" >&2; exit 2; }

if [ -n "${PBX_TEST_POSTGRES:-}" ] || [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
  exec "$@"
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

root=$(mktemp -d "${TMPDIR:-/tmp}/pbx-postgres.XXXXXX")
chmod 0755 "$root"
clusters=()

cleanup() {
  for data in "${clusters[@]}"; do
    as_owner "$bin/pg_ctl" -D "$data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  done
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Makes and starts a cluster in $root/$1 on port $2.
start_cluster() {
  local data=$root/$1 port=$2
  mkdir -p "$data"
  chmod 0700 "$data"
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$data"
  fi
  # ICU's collation for the databases, which does not sort texts by their
  # bytes: pbxhost's columns must not depend on it.
  if ! as_owner "$bin/initdb" -D "$data" -U pbxtest --auth=trust -E UTF8 --locale=C.UTF-8 \
      --locale-provider=icu --icu-locale=en-US >"$root/$1-initdb.log" 2>&1; then
    cat "$root/$1-initdb.log" >&2
    return 1
  fi
  cat >"$data/pg_hba.conf" <<EOF
local all all trust
host all +password_required 127.0.0.1/32 scram-sha-256
host all all 127.0.0.1/32 trust
EOF
  cat >>"$data/postgresql.conf" <<EOF
port = $port
listen_addresses = '127.0.0.1'
unix_socket_directories = '$data'
max_connections = 200
EOF
  # The tests want a quick server, not a durable one.
  if [ "${PBX_POSTGRES_DURABLE:-0}" != 1 ]; then
    printf 'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n' >>"$data/postgresql.conf"
  fi
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$data/pg_hba.conf" "$data/postgresql.conf"
  fi
  clusters+=("$data")
  control start "$data"
  as_owner "$bin/psql" -X -q -h "$data" -p "$port" -U pbxtest -d postgres \
    -c "CREATE ROLE password_required NOLOGIN" >/dev/null
}

shared_port=$(free_port)
start_cluster shared "$shared_port"
outage_port=$(free_port)
start_cluster outage "$outage_port"

export PBX_TEST_POSTGRES="postgresql://pbxtest@127.0.0.1:$shared_port/postgres"
export PBX_TEST_POSTGRES_OUTAGE="postgresql://pbxtest@127.0.0.1:$outage_port/postgres"
export PBX_TEST_POSTGRES_OUTAGE_CONTROL="$here/with-postgres.sh"
export PBX_TEST_POSTGRES_OUTAGE_DATA="$root/outage"
echo "with-postgres.sh: PostgreSQL servers at $PBX_TEST_POSTGRES and $PBX_TEST_POSTGRES_OUTAGE" >&2
status=0
"$@" || status=$?
exit "$status"
