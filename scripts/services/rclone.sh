#!/usr/bin/env bash
# A second WebDAV server for the tests, one the project did not configure: `rclone serve webdav`
# over HTTPS on 127.0.0.1, with the certificate of the test CA the Apache service uses, the same
# test users and the same path (/remote.php/dav/files/<user>/). Unlike Apache it writes a PUT
# straight into the file under its final name.
#   rclone.sh start STATE_DIR   starts two servers on one files root: one at full speed and one
#                               slowed with --bwlimit (RCLONE_SLOW_BWLIMIT, 1M unless set), writes
#                               their process ids to STATE_DIR/rclone.pid and what the tests read
#                               to STATE_DIR/rclone.env (RCLONEDAV_*; not RCLONE_*, which rclone
#                               itself would take for its options)
#   rclone.sh stop STATE_DIR    stops them by the process ids in STATE_DIR/rclone.pid
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../services-lib.sh"

service_args rclone "$@"
dir=$state/rclone

stop() { stop_pidfile; }

# serve PORT LOG [EXTRA...]: starts one server in the background and prints its process id once
# it answers on PORT.
serve() {
  local port=$1 log=$2
  shift 2
  # Nothing of the caller's rclone configuration or RCLONE_* options is taken.
  env $(env | sed -n 's/^\(RCLONE_[A-Za-z0-9_]*\)=.*/-u \1/p') \
    rclone serve webdav "$dir/root" --config "$dir/rclone.conf" \
      --addr "127.0.0.1:$port" --baseurl /remote.php/dav/files \
      --htpasswd "$dir/htpasswd" --cert "$dir/pki/server.crt" --key "$dir/pki/server.key" \
      -v --log-file "$log" "$@" </dev/null >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "rclone: the server on port $port ended at once" >&2
      cat "$log" >&2 2>/dev/null || true
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$pid"
      return 0
    fi
    sleep 0.1
  done
  echo "rclone: the server did not come up on port $port" >&2
  kill -KILL "$pid" 2>/dev/null || true
  return 1
}

start() {
  if ! command -v rclone >/dev/null; then
    echo "rclone: rclone is missing (Debian package rclone)" >&2
    exit 1
  fi
  stop
  rm -rf "$dir"
  mkdir -p "$dir"/{root,pki}

  local ca
  ca=$(test_ca "$state")
  server_cert "$ca" "$dir/pki"
  test_users "$dir"
  : >"$dir/rclone.conf"

  local bwlimit=${RCLONE_SLOW_BWLIMIT:-1M}
  local port slowport pid slowpid
  port=$(free_port)
  pid=$(serve "$port" "$dir/rclone.log")
  echo "$pid" >"$pidfile"
  slowport=$(free_port)
  if ! slowpid=$(serve "$slowport" "$dir/rclone-slow.log" --bwlimit "$bwlimit"); then
    stop
    exit 1
  fi
  echo "$slowpid" >>"$pidfile"

  {
    echo "RCLONEDAV_HOST=localhost:$port"
    echo "RCLONEDAV_PORT=$port"
    echo "RCLONEDAV_SLOW_HOST=localhost:$slowport"
    echo "RCLONEDAV_SLOW_PORT=$slowport"
    echo "RCLONEDAV_SLOW_BWLIMIT=$bwlimit"
    echo "RCLONEDAV_CA_FILE=$ca/ca.crt"
    echo "RCLONEDAV_ROGUE_CA_FILE=$ca/rogue.crt"
    echo "RCLONEDAV_SERVER_CERT=$dir/pki/server.crt"
    echo "RCLONEDAV_SERVER_KEY=$dir/pki/server.key"
    echo "RCLONEDAV_FILES_ROOT=$dir/root"
    # rclone keeps no access log; its log names every request ("<path>: PUT from <address>").
    echo "RCLONEDAV_ACCESS_LOG=$dir/rclone.log"
    echo "RCLONEDAV_SLOW_ACCESS_LOG=$dir/rclone-slow.log"
    test_users_env RCLONEDAV_
  } >"$envfile"
  echo "rclone: $pid on https://localhost:$port, $slowpid (--bwlimit $bwlimit) on https://localhost:$slowport"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac
