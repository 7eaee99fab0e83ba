# Sourced by the scripts that need the test services (scripts/test, scripts/screenshots); $root is
# the repository. Each script in scripts/services starts one service ("start STATE_DIR"): it leaves
# its process id and an environment file NAME.env in STATE_DIR, and "stop STATE_DIR" stops it by
# that process id. The services' certificates are signed by one test CA (test_ca below), so that a
# test trusts every service with the same file.

# quiet COMMAND...: runs the command with its output held back; when it fails, the output and the
# command are printed on stderr, so that a service that cannot start says why.
quiet() {
  local out
  if ! out=$("$@" 2>&1); then
    printf '%s\n' "$out" >&2
    echo "failed: $*" >&2
    return 1
  fi
}

# test_ca STATE_DIR: makes the test CA in STATE_DIR/test-ca unless it is already there (the first
# service started makes it, the others sign with it) and prints that folder. Beside it an unrelated
# CA that trusts nothing of ours.
test_ca() {
  local ca=$1/test-ca
  if [ ! -s "$ca/ca.crt" ] || [ ! -s "$ca/rogue.crt" ]; then
    mkdir -p "$ca"
    quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=OBTools Test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$ca/ca.key" -out "$ca/ca.crt" || return 1
    quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Rogue CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$ca/rogue.key" -out "$ca/rogue.crt" || return 1
    chmod 755 "$ca"
  fi
  echo "$ca"
}

# server_cert CA_DIR OUT_DIR: a server certificate signed by the test CA, for the name "localhost"
# only (so that a request to 127.0.0.1 fails the host-name check): OUT_DIR/server.crt and .key.
server_cert() {
  local ca=$1 out=$2
  mkdir -p "$out"
  quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$out/server.key" -out "$out/server.csr" || return 1
  printf '%s\n' "subjectAltName=DNS:localhost" "extendedKeyUsage=serverAuth" \
    "basicConstraints=CA:FALSE" >"$out/server.ext"
  quiet openssl x509 -req -in "$out/server.csr" -CA "$ca/ca.crt" -CAkey "$ca/ca.key" \
    -CAcreateserial -CAserial "$out/ca.srl" -days 2 -extfile "$out/server.ext" \
    -out "$out/server.crt" || return 1
}

# The test users every WebDAV service knows, with the same passwords: one plain, one with a blank
# and Hungarian letters in the name; the passwords hold a blank, an "@", a ":" and accented letters.
test_user1=alice test_pass1='p@ss wörd:1'
test_user2='Kovács Ödön' test_pass2='Titkos Jelszó 2'

# test_users DIR: DIR/htpasswd with the test users (readable by the server's workers) and their
# folders under DIR/root.
test_users() {
  {
    printf '%s:%s\n' "$test_user1" "$(openssl passwd -apr1 "$test_pass1")"
    printf '%s:%s\n' "$test_user2" "$(openssl passwd -apr1 "$test_pass2")"
  } >"$1/htpasswd"
  chmod 644 "$1/htpasswd"
  mkdir -p "$1/root/$test_user1" "$1/root/$test_user2"
}

# test_users_env PREFIX: the environment lines that tell the tests the users and passwords.
test_users_env() {
  echo "$1USER1=$(quoted "$test_user1")"
  echo "$1PASSWORD1=$(quoted "$test_pass1")"
  echo "$1USER2=$(quoted "$test_user2")"
  echo "$1PASSWORD2=$(quoted "$test_pass2")"
}

# free_port: a port on 127.0.0.1 that nothing listens on at the moment.
free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# service_args NAME CMD STATE_DIR: the arguments of a service script ("start|stop STATE_DIR"); sets
# cmd, state (absolute), pidfile (STATE_DIR/NAME.pid) and envfile (STATE_DIR/NAME.env).
service_args() {
  cmd=${2:-}
  state=${3:-}
  if [ -z "$cmd" ] || [ -z "$state" ]; then
    echo "usage: $1.sh start|stop STATE_DIR" >&2
    exit 2
  fi
  state=$(cd "$state" && pwd)
  pidfile=$state/$1.pid
  envfile=$state/$1.env
}

# stop_pidfile: stops the processes whose ids stand in $pidfile (TERM, then KILL after 10 s) and
# removes the file.
stop_pidfile() {
  [ -f "$pidfile" ] || return 0
  local pid
  for pid in $(cat "$pidfile"); do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$pidfile"
}

# await_daemon NAME DAEMON_PIDFILE PORT LOG: waits until a server that went into the background has
# written its process id to DAEMON_PIDFILE and answers on PORT, then writes that id to $pidfile;
# fails with LOG shown when it does not come up.
await_daemon() {
  local pid=""
  for _ in $(seq 1 100); do
    if [ -s "$2" ] && (exec 3<>"/dev/tcp/127.0.0.1/$3") 2>/dev/null; then
      pid=$(cat "$2")
      break
    fi
    sleep 0.1
  done
  if [ -z "$pid" ]; then
    echo "$1: the server did not come up on port $3" >&2
    cat "$4" >&2 2>/dev/null || true
    return 1
  fi
  echo "$pid" >"$pidfile"
}

# quoted VALUE: a single-quoted shell value, so that an env file can be sourced with names holding
# blanks.
quoted() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# start_services STATE_DIR: starts every service and exports what their environment files set.
start_services() {
  local s e
  for s in "$root"/scripts/services/*.sh; do
    [ -e "$s" ] || continue
    if ! bash "$s" start "$1"; then
      echo "The test service $(basename "$s" .sh) did not start (its reason is above)." >&2
      return 1
    fi
  done
  for e in "$1"/*.env; do
    [ -e "$e" ] || continue
    set -a; . "$e"; set +a
  done
}

# stop_services STATE_DIR: stops every service and removes the folder.
stop_services() {
  local s
  for s in "$root"/scripts/services/*.sh; do
    [ -e "$s" ] && bash "$s" stop "$1" || true
  done
  rm -rf "$1"
}
