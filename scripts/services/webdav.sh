#!/usr/bin/env bash
# A private Apache httpd with mod_dav over HTTPS on 127.0.0.1, standing in for the cloud
# service's WebDAV server in the tests.
#   webdav.sh start STATE_DIR   makes a test CA and a server certificate, an htpasswd file with
#                               the test users, a configuration of its own (nothing of the
#                               system's apache2 configuration is read), starts httpd on a free
#                               port and writes STATE_DIR/webdav.pid and STATE_DIR/webdav.env
#   webdav.sh stop STATE_DIR    stops it by the process id in STATE_DIR/webdav.pid
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../services-lib.sh"

service_args webdav "$@"
dir=$state/webdav

httpd=/usr/sbin/apache2
modules=/usr/lib/apache2/modules

stop() { stop_pidfile; }

start() {
  if [ ! -x "$httpd" ] || [ ! -f "$modules/mod_dav_fs.so" ]; then
    echo "webdav: $httpd with mod_dav is missing (Debian package apache2-bin)" >&2
    exit 1
  fi
  stop
  rm -rf "$dir"
  mkdir -p "$dir"/{root,logs,lock,run,pki}
  # The server's children run as www-data when started as root: they must reach the files.
  chmod 755 "$state" "$dir"

  # The test CA all services share, and this server's certificate signed by it.
  local ca pki=$dir/pki
  ca=$(test_ca "$state")
  server_cert "$ca" "$pki"

  test_users "$dir"
  : >"$dir/mime.types"

  local port
  port=$(free_port)

  local runas=""
  if [ "$(id -u)" -eq 0 ]; then
    runas=$'User www-data\nGroup www-data'
    chown -R www-data:www-data "$dir/root" "$dir/lock"
  fi

  local m
  cat >"$dir/httpd.conf" <<EOF
ServerRoot "$dir"
PidFile "$dir/run/httpd.pid"
DefaultRuntimeDir "$dir/run"
Mutex file:$dir/run default
Listen 127.0.0.1:$port
ServerName localhost
ErrorLog "$dir/logs/error.log"
LogLevel warn
LogFormat "%h \"%u\" \"%r\" %>s" webdav
CustomLog "$dir/logs/access.log" webdav
TypesConfig "$dir/mime.types"
$(for m in mpm_event authz_core authn_core authn_file auth_basic authz_user alias dir \
             autoindex mime dav dav_fs ssl socache_shmcb; do
    echo "LoadModule ${m}_module $modules/mod_${m}.so"
  done)
$runas
StartServers 1
ServerLimit 2
ThreadsPerChild 25
MaxRequestWorkers 50
Timeout 30
# Archives of any size: the server's own ceiling on a request body (1 GiB) is lifted.
LimitRequestBody 0
DAVLockDB "$dir/lock/davlock"
SSLEngine on
SSLCertificateFile "$pki/server.crt"
SSLCertificateKeyFile "$pki/server.key"
SSLSessionCache none

<Directory />
  AllowOverride None
  Require all denied
</Directory>

# The users' files roots; a HEAD on a root without its trailing slash answers 200.
Alias /remote.php/dav/files "$dir/root"
<Directory "$dir/root">
  Dav On
  Options +Indexes
  DirectorySlash Off
  AuthType Basic
  AuthName "OBTools test WebDAV"
  AuthBasicProvider file
  AuthUserFile "$dir/htpasswd"
  Require valid-user
</Directory>

# A moved user root: answered with a redirect to a path that must never be asked for.
Redirect 302 /remote.php/dav/files/moved https://localhost:$port/landing
EOF

  if ! "$httpd" -f "$dir/httpd.conf" -k start; then
    cat "$dir/logs/error.log" >&2 2>/dev/null || true
    exit 1
  fi
  await_daemon webdav "$dir/run/httpd.pid" "$port" "$dir/logs/error.log" || exit 1
  local pid
  pid=$(cat "$pidfile")

  {
    echo "WEBDAV_HOST=localhost:$port"
    echo "WEBDAV_PORT=$port"
    echo "WEBDAV_CA_FILE=$ca/ca.crt"
    echo "WEBDAV_ROGUE_CA_FILE=$ca/rogue.crt"
    echo "WEBDAV_SERVER_CERT=$pki/server.crt"
    echo "WEBDAV_SERVER_KEY=$pki/server.key"
    echo "WEBDAV_FILES_ROOT=$dir/root"
    echo "WEBDAV_ACCESS_LOG=$dir/logs/access.log"
    test_users_env WEBDAV_
  } >"$envfile"
  echo "webdav: httpd $pid on https://localhost:$port"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac
