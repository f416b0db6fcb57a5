#!/bin/bash
# Test environment for the helper's authorization: a system bus and polkitd
# (started here when none answers, as on a fresh CI machine without systemd),
# the Tollvane polkit policy where polkitd reads actions, and an unprivileged
# test user. Idempotent; must run as root. Prints nothing on success.
#   setup-polkit.sh [POLICY_FILE] [TEST_USER]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
policy="${1:-$here/../../packaging/org.tollvane.policy}"
user="${2:-tollvane-test}"
actions=/usr/share/polkit-1/actions

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-polkit.sh: must run as root" >&2; exit 1
fi

# Several test binaries may run this at once (ctest -j): one at a time. The
# lock is held by flock itself (-o) so that the daemons started below do not
# inherit it.
if [ -z "${TOLLVANE_POLKIT_LOCKED:-}" ]; then
  export TOLLVANE_POLKIT_LOCKED=1
  exec flock -o /run/tollvane-test-polkit.lock "$0" "$policy" "$user"
fi

polkit_up() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}

id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"

# polkitd reads the actions at start and rereads them when the folder changes.
changed=0
if ! cmp -s "$policy" "$actions/org.tollvane.policy"; then
  install -D -m 0644 "$policy" "$actions/org.tollvane.policy"
  changed=1
fi

if ! polkit_up; then
  mkdir -p /run/dbus
  if ! dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    rm -f /run/dbus/pid /run/dbus/system_bus_socket
    dbus-daemon --system --fork
  fi
  setsid /usr/lib/polkit-1/polkitd --no-debug >/run/tollvane-test-polkitd.log 2>&1 < /dev/null &
  for _ in $(seq 200); do
    polkit_up && break
    sleep 0.05
  done
  polkit_up || { echo "setup-polkit.sh: polkitd did not appear on the bus" >&2; exit 1; }
elif [ $changed -eq 1 ]; then
  # Give the running polkitd a moment to notice the new policy.
  for _ in $(seq 40); do
    pkaction --action-id org.tollvane.openusb >/dev/null 2>&1 && break
    sleep 0.05
  done
fi
for _ in $(seq 100); do
  pkaction --action-id org.tollvane.openusb >/dev/null 2>&1 && exit 0
  sleep 0.05
done
echo "setup-polkit.sh: polkitd does not know org.tollvane.openusb" >&2
exit 1
