# Sourced by the scripts that need the test services (scripts/test, scripts/screenshots); $root is
# the repository. Each script in scripts/services starts one service ("start STATE_DIR"): it leaves
# its process id and an environment file NAME.env in STATE_DIR, and "stop STATE_DIR" stops it by
# that process id.

# start_services STATE_DIR: starts every service and exports what their environment files set.
start_services() {
  local s e
  for s in "$root"/scripts/services/*.sh; do
    [ -e "$s" ] || continue
    bash "$s" start "$1"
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
