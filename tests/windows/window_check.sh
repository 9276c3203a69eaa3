# Shared by the tests that start kargolan.exe as a dispatcher would: a fresh wine prefix of its
# own and a check that the program's window appears with its icon and that neither wine nor Qt
# reports a missing DLL or plugin, and that it painted. Sourced; needs DISPLAY.

# The sourcing scripts run under set -e, which would otherwise end a test without a word.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?"' ERR

# unix <a path on C:>: where it lies in the prefix, worked out here: the winepath command
# starts wine for every path, and once printed nothing for a path that a later call found.
unix() { local path=${1//\\//}; echo "$WINEPREFIX/drive_c${path#[Cc]:}"; }

# fresh_prefix <work dir>: an empty <work dir> holding a new prefix, and wine's environment.
fresh_prefix() {
    local work=$1
    [ -n "${DISPLAY:-}" ] || { echo "FAIL: no X display (run under xvfb-run)"; exit 1; }
    for tool in unzip xdotool xprop import convert; do
        command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/provision.sh installs it)"; exit 1; }
    done
    rm -rf "$work"
    mkdir -p "$work/home"
    # Cyrillic folder names reach wine only in a UTF-8 locale (see cmake/KargolanTest.cmake).
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
    # wineboot links the prefix's Desktop and Documents to those of $HOME.
    export HOME=$work/home
    export WINEPREFIX=$work/prefix WINEDEBUG=-all,err+module WINEDLLOVERRIDES=winemenubuilder.exe=d
    unset WINEPATH
    # Qt writes its warnings (a plugin that will not load, say) to stderr instead of the debugger.
    export WINEQT_FORCE_STDERR_LOGGING=1
    wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
    trap 'wineserver -k 2>/dev/null || true' EXIT
    if ! wineboot --init >"$work/wineboot.log" 2>&1; then
        echo "FAIL: wineboot --init did not make the prefix $WINEPREFIX:"
        tail -n 20 "$work/wineboot.log"
        exit 1
    fi
    # Let the prefix's first start settle before the tests' own wine commands.
    wineserver -w
}

# check_window <work dir> <kargolan.exe>: starts it in the current folder and ends it again.
# Saves a screenshot of the screen as <work dir>/screen.png. Returns non-zero on a failure.
check_window() {
    local work=$1 exe=$2 pid wid="" status=0
    "$wine64" "$exe" >"$work/stdout.log" 2>"$work/stderr.log" &
    pid=$!
    for _ in $(seq 1 120); do
        wid=$(xdotool search --onlyvisible --name '^Kargolan' 2>/dev/null | head -n1 || true)
        [ -n "$wid" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.5
    done
    if [ -z "$wid" ]; then
        echo "FAIL: no window named Kargolan appeared"
        status=1
    else
        sleep 2 # let it paint
        echo "window $wid: $(xdotool getwindowname "$wid"); $(xdotool getwindowgeometry "$wid" | tr '\n' ' ')"
        # Read whole first: grep -q would stop at the first line, and xprop's SIGPIPE would
        # fail the pipeline under pipefail.
        icon=$(xprop -id "$wid" _NET_WM_ICON 2>&1 || true)
        if ! grep -q '_NET_WM_ICON(CARDINAL) =' <<<"$icon"; then
            echo "FAIL: the window has no icon (the IDI_ICON1 resource did not reach it)"
            status=1
        fi
        import -window root "$work/screen.png"
        echo "screenshot: $work/screen.png"
        # A window that never painted is one flat colour; the form has text, fields and buttons.
        import -window "$wid" "$work/window.png"
        colours=$(convert "$work/window.png" -format %k info:)
        echo "the window's screenshot has $colours colours"
        [ "$colours" -ge 16 ] || { echo "FAIL: the window is blank"; status=1; }
        kill -0 "$pid" 2>/dev/null || { echo "FAIL: kargolan.exe exited while its window was up"; status=1; }
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    if grep -iE "not found|could not (find|load)|cannot load|failed to load|no qt platform plugin|plugin" "$work/stderr.log"; then
        echo "FAIL: a DLL or plugin did not load (above, from kargolan.exe's stderr)"
        status=1
    fi
    return "$status"
}
