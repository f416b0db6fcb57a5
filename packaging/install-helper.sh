#!/bin/bash
# Installs tollvane-helper: the program, its systemd socket and service, the
# polkit policy that defines its rights, and the list of client programs it
# accepts. Run as root (for example with pkexec), or with --destdir to stage
# the files under a folder (tests, packages).
#   install-helper.sh [--build DIR] [--prefix PREFIX] [--destdir DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build/default"
prefix=/usr/local
destdir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --destdir) destdir="$2"; shift 2 ;;
    *) echo "usage: install-helper.sh [--build DIR] [--prefix PREFIX] [--destdir DIR]" >&2; exit 2 ;;
  esac
done
case "$prefix" in /*) ;; *) echo "install-helper.sh: --prefix must be absolute" >&2; exit 2 ;; esac
if [ -z "$destdir" ] && [ "$(id -u)" -ne 0 ]; then
  echo "install-helper.sh: run as root (or give --destdir)" >&2; exit 1
fi

helper="$prefix/libexec/tollvane/tollvane-helper"
bindir="$prefix/bin"
docdir="$prefix/share/doc/tollvane"
unitdir=/etc/systemd/system
owner=()
if [ "$(id -u)" -eq 0 ]; then owner=(-o root -g root); fi

install -d "$destdir$prefix/libexec/tollvane" "$destdir$bindir" "$destdir$docdir" \
  "$destdir$unitdir" "$destdir/etc/tollvane" "$destdir/usr/share/polkit-1/actions"
install -m 0755 "${owner[@]}" "$build/mac/helper/tollvane-helper" "$destdir$helper"

# The clients the helper accepts besides root: the installed client programs.
clients=()
for program in tools/tollvane-cli mac/app/TollvaneMac mac/app/TollvaneMacDirect; do
  if [ -x "$build/$program" ]; then
    install -m 0755 "${owner[@]}" "$build/$program" "$destdir$bindir/$(basename "$program")"
    clients+=("$bindir/$(basename "$program")")
  fi
done
list="$(mktemp)"
{
  echo "# Programs tollvane-helper accepts connections from (besides root)."
  echo "# Written by install-helper.sh; must stay root-owned and writable by root only."
  printf '%s\n' "${clients[@]}"
} >"$list"
install -m 0644 "${owner[@]}" "$list" "$destdir/etc/tollvane/authorized-clients"
rm -f "$list"

sed -e "s|@HELPER@|$helper|g" -e "s|@DOCDIR@|$docdir|g" "$here/tollvane-helper.service.in" \
  >"$destdir$unitdir/tollvane-helper.service"
chmod 0644 "$destdir$unitdir/tollvane-helper.service"
install -m 0644 "${owner[@]}" "$here/tollvane-helper.socket" "$destdir$unitdir/tollvane-helper.socket"
# polkit reads actions from this folder only, whatever the prefix.
install -m 0644 "${owner[@]}" "$here/org.tollvane.policy" \
  "$destdir/usr/share/polkit-1/actions/org.tollvane.policy"
install -m 0644 "${owner[@]}" "$here/../docs/helper-protocol.md" "$destdir$docdir/helper-protocol.md"

if [ -z "$destdir" ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable --now tollvane-helper.socket
  # A running helper keeps its old program until it is restarted.
  systemctl try-restart tollvane-helper.service
fi
echo "install-helper.sh: installed into ${destdir:-/} (prefix $prefix)"
