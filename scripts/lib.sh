# What the test and benchmark scripts share; sourced, not run.

# private_network "$@": as root, runs the calling script again in a network
# namespace of its own with lo up, so its fixed ports cannot clash with
# anything else on the machine. Otherwise it changes nothing. Packages are
# installed before (the namespace has no way out).
private_network() {
  if [ "$(id -u)" -eq 0 ] && [ -z "${MS_PRIVATE_NETWORK:-}" ]; then
    exec env MS_PRIVATE_NETWORK=1 unshare -n "$0" "$@"
  fi
  if [ -n "${MS_PRIVATE_NETWORK:-}" ]; then ip link set lo up; fi
}

# own_network "$@": private_network, and for a normal user too where the
# system lets users have namespaces of their own (the script is root only
# inside it, and must need nothing of root's there): for a test of the
# suite, whose ports must not clash with what the machine runs.
own_network() {
  if [ "$(id -u)" -ne 0 ] && [ -z "${MS_PRIVATE_NETWORK:-}" ] &&
    unshare -rn true 2>/dev/null; then
    exec env MS_PRIVATE_NETWORK=1 unshare -rn "$0" "$@"
  fi
  private_network "$@"
}

# scratch: a folder $work, and $pids for what the script starts in the
# background; when the script ends, those are stopped and the folder goes.
scratch() {
  work=$(mktemp -d)
  pids=()
  trap stop_background EXIT
}
stop_background() {
  stop_started
  rm -rf "$work"
}
# stop_started: stops what the script started so far, and forgets it.
stop_started() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
