#!/usr/bin/env bash
# Makes the wine prefix that the Windows tests share, for a user whose folders have Cyrillic
# names with spaces in them: TEMP and TMP point into "C:\users\Иван\Рабочий стол", so every
# temporary file of every test lives under such a path.
# Usage: wine_prefix.sh   (WINEPREFIX and the rest of wine's environment set by CTest)
set -euo pipefail
# A server of this prefix still ending from the previous run would take the new clients down
# with it.
wineserver -w 2>/dev/null || true
wineboot --init
temp='C:\users\Иван\Рабочий стол\Temp'
mkdir -p "$WINEPREFIX/drive_c/users/Иван/Рабочий стол/Temp"
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
for var in TEMP TMP; do
    "$wine64" reg add 'HKCU\Environment' /v "$var" /t REG_EXPAND_SZ /d "$temp" /f >/dev/null
done
# A crashing test then ends with its backtrace on the console instead of waiting for a click
# on wine's crash dialog until CTest's time-out.
"$wine64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
wineserver -w
