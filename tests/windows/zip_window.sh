#!/usr/bin/env bash
# Unpacks the Windows zip into a folder of a fresh wine prefix, starts kargolan.exe from there
# as a dispatcher would (working directory = that folder, nothing on WINEPATH) and checks that
# its window appears with its icon and that neither wine nor Qt reports a missing DLL or
# plugin. Saves a screenshot of the screen beside the test.
# Usage: zip_window.sh <zip> <work dir> <folder under C:\, '/'-separated>   (needs DISPLAY)
set -euo pipefail
zip=$1 work=$2 folder=$3
. "$(dirname "$0")/window_check.sh"
fresh_prefix "$work"

dest="$WINEPREFIX/drive_c/$folder"
mkdir -p "$dest"
unzip -q "$zip" -d "$work/unzipped"
top=("$work"/unzipped/*)
[ "${#top[@]}" -eq 1 ] && [ -d "${top[0]}" ] || { echo "FAIL: the zip should hold one folder"; exit 1; }
cp -a "${top[0]}"/. "$dest"/

cd "$dest"
status=0
check_window "$work" kargolan.exe || status=1
[ "$status" -eq 0 ] && echo "PASS: kargolan.exe started from C:\\${folder//\//\\}"
exit "$status"
