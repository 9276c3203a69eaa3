#!/bin/sh
# Runs a test program as nobody when started as root, so that what a test checks about running
# without root is not passed over. Arguments: the program, then its own arguments.
set -eu
program=$1
shift
if [ "$(id -u)" -ne 0 ]; then
    exec "$program" "$@"
fi
# A home, temporary folder and X cookie of nobody's own; the display is the caller's.
if ! runuser -u nobody -- /bin/sh -c : 2>/dev/null; then
    # Seen in a chroot whose root folder is mode 700: no other user can run anything at all.
    echo "SKIP: nobody cannot run even /bin/sh here (is / closed to other users?)"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! runuser -u nobody -- test -x "$program"; then
    # The build tree is closed to other users (inside root's home, as in CI): run a copy.
    cp "$program" "$scratch/"
    program="$scratch/$(basename "$program")"
fi
if [ -n "${XAUTHORITY:-}" ] && [ -r "$XAUTHORITY" ]; then
    cp "$XAUTHORITY" "$scratch/xauthority"
else
    : >"$scratch/xauthority"
fi
chown -R nobody "$scratch"
chmod 700 "$scratch"
if ! runuser -u nobody -- test -x "$program"; then
    echo "SKIP: nobody cannot run $program, not even a copy of it in $scratch"
    exit 77
fi
cd "$scratch"
status=0
runuser -u nobody -- env PATH="$PATH" HOME="$scratch" TMPDIR="$scratch" XAUTHORITY="$scratch/xauthority" \
    XDG_CACHE_HOME="$scratch/cache" XDG_CONFIG_HOME="$scratch/config" \
    XDG_RUNTIME_DIR="$scratch" "$program" "$@" || status=$?
exit $status
