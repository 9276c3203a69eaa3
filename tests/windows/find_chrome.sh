#!/usr/bin/env bash
# find_chrome() on Windows against fake installs in a fresh wine prefix: a chrome.exe stand-in
# (without a version resource) at the usual install paths, its version in the registry as
# Chrome's updater writes it, set with `wine reg`; and an install that only the App Paths key
# knows, in a Cyrillic folder.
# Usage: find_chrome.sh <find_chrome_probe.exe> <chrome stand-in .exe> <work dir>  (needs DISPLAY)
set -euo pipefail
probe=$1 stand_in=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
export LANG=C.UTF-8 LC_ALL=C.UTF-8 # Cyrillic paths reach wine only in a UTF-8 locale
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot --init >"$work/wineboot.log" 2>&1
c=$WINEPREFIX/drive_c
user_dir=$(cd "$c/users" && ls -d */ | grep -vi '^public/$' | head -n1)
user_dir=${user_dir%/}

status=0
expect() {
    local what=$1 want=$2 got
    got=$("$wine64" "$probe" | tr -d '\r')
    if [ "$got" = "$want" ]; then
        echo "ok   $what: $got"
    else
        echo "FAIL $what: got '$got', want '$want'"
        status=1
    fi
}
install_at() { mkdir -p "$(dirname "$1")" && cp "$stand_in" "$1"; }
reg() { "$wine64" reg "$@" >/dev/null 2>&1; }

expect "no Chrome installed" "none"

install_at "$c/Program Files/Google/Chrome/Application/chrome.exe"
reg add 'HKCU\Software\Google\Chrome\BLBeacon' /v version /t REG_SZ /d 131.0.6778.85 /f
expect "system-wide install, version from the registry" \
    'C:\Program Files\Google\Chrome\Application\chrome.exe|131.0.6778.85'
rm -rf "$c/Program Files/Google"

install_at "$c/users/$user_dir/AppData/Local/Google/Chrome/Application/chrome.exe"
reg add 'HKCU\Software\Google\Chrome\BLBeacon' /v version /t REG_SZ /d 132.0.6834.110 /f
expect "per-user install in LOCALAPPDATA" \
    "C:\\users\\$user_dir\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe|132.0.6834.110"
rm -rf "$c/users/$user_dir/AppData/Local/Google"

install_at "$c/Программы/Гугл Хром/chrome.exe"
reg add 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\chrome.exe' /ve /t REG_SZ \
    /d 'C:\Программы\Гугл Хром\chrome.exe' /f
expect "install known only to App Paths, in a Cyrillic folder" \
    'C:\Программы\Гугл Хром\chrome.exe|132.0.6834.110'
exit "$status"
