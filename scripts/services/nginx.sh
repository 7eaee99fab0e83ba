#!/usr/bin/env bash
# A third WebDAV server for the tests: nginx with its dav module and the dav-ext module (PROPFIND
# and OPTIONS) over HTTPS on 127.0.0.1, with a certificate of the test CA the other services use,
# the same test users (Basic authentication) and the same path (/remote.php/dav/files/<user>/).
# Unlike Apache and rclone it wants a collection named with its trailing "/" (MKCOL, DELETE and
# MOVE of a folder) and a Destination header on MOVE and COPY.
#   nginx.sh start STATE_DIR   makes a configuration of its own (nothing of the system's nginx
#                              configuration is read, no port 80), starts nginx on a free port and
#                              writes the master's process id to STATE_DIR/nginx.pid and what the
#                              tests read to STATE_DIR/nginx.env (NGINXDAV_*)
#   nginx.sh stop STATE_DIR    stops it by the process id in STATE_DIR/nginx.pid
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../services-lib.sh"

service_args nginx "$@"
dir=$state/nginx

nginx=/usr/sbin/nginx
davext=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so

stop() { stop_pidfile; }

start() {
  if [ ! -x "$nginx" ] || [ ! -f "$davext" ]; then
    echo "nginx: $nginx or its dav-ext module is missing (Debian packages nginx, libnginx-mod-http-dav-ext)" >&2
    exit 1
  fi
  stop
  rm -rf "$dir"
  mkdir -p "$dir"/{root,logs,run,tmp,pki}
  # The workers run as www-data when started as root: they must reach the files.
  chmod 755 "$state" "$dir"

  local ca pki=$dir/pki
  ca=$(test_ca "$state")
  server_cert "$ca" "$pki"
  test_users "$dir"

  local port
  port=$(free_port)

  local runas=""
  if [ "$(id -u)" -eq 0 ]; then
    runas="user www-data www-data;"
    chown -R www-data:www-data "$dir/root" "$dir/tmp"
  fi

  cat >"$dir/nginx.conf" <<EOF
load_module $davext;
$runas
worker_processes 2;
pid $dir/run/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 256; }
http {
  types { }
  default_type application/octet-stream;
  log_format webdav '\$remote_addr "\$remote_user" "\$request" \$status';
  access_log $dir/logs/access.log webdav;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  # Archives of any size: the server's own ceiling on a request body is lifted.
  client_max_body_size 0;
  client_body_timeout 30s;
  send_timeout 30s;
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $pki/server.crt;
    ssl_certificate_key $pki/server.key;

    # A moved user root: answered with a redirect to a path that must never be asked for.
    location ^~ /remote.php/dav/files/moved {
      return 302 https://localhost:$port/landing;
    }

    location /remote.php/dav/files/ {
      alias $dir/root/;
      auth_basic "OBTools test WebDAV";
      auth_basic_user_file $dir/htpasswd;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      dav_access user:rw group:rw all:r;
      create_full_put_path on;
      min_delete_depth 0;
      autoindex on;
    }

    location / {
      return 404;
    }
  }
}
EOF

  # -e: the log of the start itself, before the configuration is read (else a system path).
  if ! "$nginx" -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf"; then
    cat "$dir/logs/error.log" >&2 2>/dev/null || true
    exit 1
  fi
  await_daemon nginx "$dir/run/nginx.pid" "$port" "$dir/logs/error.log" || exit 1
  local pid
  pid=$(cat "$pidfile")

  {
    echo "NGINXDAV_HOST=localhost:$port"
    echo "NGINXDAV_PORT=$port"
    echo "NGINXDAV_CA_FILE=$ca/ca.crt"
    echo "NGINXDAV_ROGUE_CA_FILE=$ca/rogue.crt"
    echo "NGINXDAV_SERVER_CERT=$pki/server.crt"
    echo "NGINXDAV_SERVER_KEY=$pki/server.key"
    echo "NGINXDAV_FILES_ROOT=$dir/root"
    echo "NGINXDAV_ACCESS_LOG=$dir/logs/access.log"
    test_users_env NGINXDAV_
  } >"$envfile"
  echo "nginx: $pid on https://localhost:$port"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac
