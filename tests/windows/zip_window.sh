#!/usr/bin/env bash
# Unpacks the Windows zip into a folder of a fresh wine prefix, starts kargolan.exe from there
# as a dispatcher would (working directory = that folder, nothing on WINEPATH) and checks that
# its window appears with its icon and that neither wine nor Qt reports a missing DLL or
# plugin. Saves a screenshot of the screen beside the test.
# Usage: zip_window.sh <zip> <work dir> <folder under C:\, '/'-separated>   (needs DISPLAY)
set -euo pipefail
zip=$1 work=$2 folder=$3
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no X display (run under xvfb-run)"; exit 1; }
for tool in unzip xdotool xprop import; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/provision.sh installs it)"; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
# Cyrillic folder names reach wine only in a UTF-8 locale (see cmake/KargolanTest.cmake).
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEPREFIX=$work/prefix WINEDEBUG=-all,err+module WINEDLLOVERRIDES=winemenubuilder.exe=d
unset WINEPATH
# Qt writes its warnings (a plugin that will not load, say) to stderr instead of the debugger.
export WINEQT_FORCE_STDERR_LOGGING=1
wineboot --init >"$work/wineboot.log" 2>&1

dest="$WINEPREFIX/drive_c/$folder"
mkdir -p "$dest"
unzip -q "$zip" -d "$work/unzipped"
top=("$work"/unzipped/*)
[ "${#top[@]}" -eq 1 ] && [ -d "${top[0]}" ] || { echo "FAIL: the zip should hold one folder"; exit 1; }
cp -a "${top[0]}"/. "$dest"/

pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

cd "$dest"
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
"$wine64" kargolan.exe >"$work/stdout.log" 2>"$work/stderr.log" &
pid=$!

wid=""
for _ in $(seq 1 120); do
    wid=$(xdotool search --onlyvisible --name '^Kargolan' 2>/dev/null | head -n1 || true)
    [ -n "$wid" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
done
status=0
if [ -z "$wid" ]; then
    echo "FAIL: no window named Kargolan appeared"
    status=1
else
    sleep 2 # let it paint
    name=$(xdotool getwindowname "$wid")
    geometry=$(xdotool getwindowgeometry "$wid" | tr '\n' ' ')
    echo "window $wid: $name; $geometry"
    if ! xprop -id "$wid" _NET_WM_ICON | grep -q '_NET_WM_ICON(CARDINAL) ='; then
        echo "FAIL: the window has no icon (the IDI_ICON1 resource did not reach it)"
        status=1
    fi
    import -window root "$work/screen.png"
    echo "screenshot: $work/screen.png"
    kill -0 "$pid" 2>/dev/null || { echo "FAIL: kargolan.exe exited while its window was up"; status=1; }
fi

kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=""
if grep -iE "not found|could not (find|load)|cannot load|failed to load|no qt platform plugin|plugin" "$work/stderr.log"; then
    echo "FAIL: a DLL or plugin did not load (above, from kargolan.exe's stderr)"
    status=1
fi
[ "$status" -eq 0 ] && echo "PASS: kargolan.exe started from C:\\${folder//\//\\}"
exit "$status"
