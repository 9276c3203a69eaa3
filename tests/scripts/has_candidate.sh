#!/usr/bin/env bash
# has_candidate from scripts/provision.sh against a stub apt-cache: an optional package is asked
# for only when apt has a version of it to install, also when its policy is long enough that a
# reader leaving at the first match would break apt-cache's pipe (which pipefail then reports).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT

cat >"$stub/apt-cache" <<'EOF'
#!/usr/bin/env bash
# apt-cache policy <package>, for the made-up packages below.
[ "$1" = policy ] || exit 100
case $2 in
    fresh) printf '%s:\n  Installed: (none)\n  Candidate: 2.37-1\n  Version table:\n     2.37-1 500\n' "$2" ;;
    epoch) printf '%s:\n  Installed: (none)\n  Candidate: 1:6.4.2+dfsg-10\n' "$2" ;;
    installed) printf '%s:\n  Installed: 1.0-2\n  Candidate: 1.0-2\n' "$2" ;;
    none) printf '%s:\n  Installed: (none)\n  Candidate: (none)\n  Version table:\n' "$2" ;;
    unknown) echo "N: Unable to locate package $2" >&2 ;; # and nothing on stdout, status 0
    broken) echo "E: The package cache file is corrupted" >&2; exit 100 ;;
    long)
        printf '%s:\n  Installed: (none)\n  Candidate: 5.0-1\n  Version table:\n' "$2"
        for i in $(seq 1 20000); do
            echo "     5.0-$i 500 http://deb.debian.org/debian bookworm/main amd64 Packages"
        done ;;
    *) exit 100 ;;
esac
EOF
chmod +x "$stub/apt-cache"
export PATH="$stub:$PATH"
. "$here/../../scripts/provision.sh"

status=0
# <package> <0: has a candidate, 1: has none> <what the case is>
while read -r package want what; do
    got=0
    has_candidate "$package" || got=$?
    if [ "$got" -eq "$want" ]; then
        echo "ok   $what"
    else
        echo "FAIL: $what: has_candidate $package returned $got, not $want"
        status=1
    fi
done <<'ROWS'
fresh 0 a package apt can install
epoch 0 a candidate with an epoch
installed 0 a package installed already
none 1 a package without a candidate
unknown 1 a package apt does not know
broken 1 apt-cache failing
long 0 a candidate at the head of a long policy
ROWS
exit "$status"
