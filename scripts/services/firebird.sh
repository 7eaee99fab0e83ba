#!/usr/bin/env bash
# A private Firebird 3 server on 127.0.0.1 for the tests.
#
#   firebird.sh start STATE_DIR   starts it; writes STATE_DIR/firebird.pid and STATE_DIR/firebird.env
#   firebird.sh stop STATE_DIR    stops it by that process id
#
# The server runs from a root folder of its own (STATE_DIR/firebird) with its own firebird.conf and
# security database, so the machine's Firebird configuration is neither read nor changed and no
# system service is needed. The password of the test user is made anew at every start.
# Only the server process gets FIREBIRD; the tests reach it through the OBT_FB_* variables and keep
# the system's client configuration for their own embedded engine.
# Lock files: the Firebird server package keeps /tmp/firebird for its own user and group (0770), so
# an ordinary user's engine cannot use it. The private server, its set-up and the tests' embedded
# engines share a lock folder of their own instead (STATE_DIR/firebird-lock, FIREBIRD_LOCK in the
# environment file): every engine that may open the same database files uses the same folder.
# A start that fails prints why (the logs of the server and of its set-up) before it stops.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../services-lib.sh"

service_args firebird "$@"
root=$state/firebird
lock=$state/firebird-lock

fb_lib=/usr/lib/x86_64-linux-gnu/firebird/3.0
[ -d "$fb_lib" ] || fb_lib=$(dirname "$(find /usr/lib -path '*/firebird/3.0/plugins' -type d 2>/dev/null | head -n1)")
server_bin=/usr/sbin/firebird
isql_bin=$(command -v isql-fb || true)

port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

stop() { stop_pidfile; }

# failed REASON: says why the start failed, with every log the start wrote, stops what was started
# and ends the script.
failed() {
  echo "firebird.sh: $1" >&2
  local log
  for log in "$root/setup.log" "$root/server.log" "$root/firebird.log"; do
    if [ -s "$log" ]; then
      echo "--- $log" >&2
      cat "$log" >&2
    fi
  done
  stop
  exit 1
}

start() {
  if [ ! -x "$server_bin" ] || [ -z "$isql_bin" ] || [ ! -d "$fb_lib/plugins" ]; then
    echo "firebird.sh: the Firebird 3 server packages are missing (scripts/deps.sh installs them)" >&2
    exit 1
  fi
  stop
  rm -rf "$root" "$lock"
  mkdir -p "$root"
  mkdir -p -m 0700 "$lock"
  export FIREBIRD_LOCK=$lock
  for item in plugins UDF lib firebird.msg plugins.conf; do
    if [ -e "$fb_lib/$item" ]; then ln -s "$fb_lib/$item" "$root/$item"; fi
  done
  # The character sets module is refused when it is reached through a linked folder: copy it.
  mkdir -p "$root/intl"
  cp "$fb_lib/intl/libfbintl.so" "$root/intl/"
  cp "$(readlink -f "$fb_lib/intl/fbintl.conf")" "$root/intl/fbintl.conf"
  : >"$root/databases.conf"

  local port=""
  for p in $(seq 30500 30599); do
    if port_is_free "$p"; then port=$p; break; fi
  done
  if [ -z "$port" ]; then
    failed "no free port in 30500-30599"
  fi

  cat >"$root/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $root/security3.fdb
ServerMode = Super
AuthServer = Srp
UserManager = Srp
WireCrypt = Enabled
DatabaseAccess = Full
UdfAccess = None
EOF

  local user=SYSDBA
  local password
  password=$(head -c 30 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  password=${password:0:20}

  # The security database, made with the embedded engine of the private root.
  FIREBIRD=$root "$isql_bin" -q -bail >"$root/setup.log" 2>&1 <<EOF ||
create database '$root/security3.fdb';
create user $user password '$password' using plugin Srp;
commit;
exit;
EOF
    failed "the security database could not be made with $isql_bin"

  FIREBIRD=$root FIREBIRD_TMP=$root setsid "$server_bin" >"$root/server.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$pidfile"

  # Ready once a real attach with the test user works.
  local ok=""
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if ! port_is_free "$port"; then
      if printf 'select 1 from rdb$database;\nexit;\n' |
        ISC_USER='' ISC_PASSWORD='' "$isql_bin" -q -user "$user" -password "$password" \
          "127.0.0.1/$port:$root/security3.fdb" >>"$root/setup.log" 2>&1; then
        ok=1
        break
      fi
    fi
    sleep 0.1
  done
  if [ -z "$ok" ]; then
    failed "the server did not start on 127.0.0.1/$port"
  fi

  umask 077
  cat >"$envfile" <<EOF
OBT_FB_HOST=127.0.0.1
OBT_FB_PORT=$port
OBT_FB_USER=$user
OBT_FB_PASSWORD=$password
FIREBIRD_LOCK=$(quoted "$lock")
EOF
  echo "firebird.sh: private Firebird server on 127.0.0.1/$port (pid $pid)"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac
