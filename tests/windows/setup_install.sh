#!/usr/bin/env bash
# Installs the setup silently into a fresh wine prefix and checks what a dispatcher gets: the
# zip's files in %LOCALAPPDATA%\Programs\Kargolan, shortcuts that start kargolan.exe in the data
# folder %LOCALAPPDATA%\Kargolan, the per-user entry in "Apps"; the installed program shows its
# window (screenshot beside the test); the silent uninstall removes all of it but the data folder
# with chrome_profile.
# Usage: setup_install.sh <setup.exe> <zip> <version> <work dir>   (needs DISPLAY)
set -euo pipefail
setup=$1 zip=$2 version=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/window_check.sh"
fresh_prefix "$work"

status=0
fail() { echo "FAIL: $*"; status=1; }
ok() { echo "ok   $*"; }
win_var() { "$wine64" cmd /c "echo %$1%" | tr -d '\r'; }
same() { [ "${1,,}" = "${2,,}" ]; } # Windows paths ignore case
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kargolan'

local_app=$(win_var LOCALAPPDATA)
program="$local_app\\Programs\\Kargolan" data="$local_app\\Kargolan"
menu_lnk="$(win_var APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\Kargolan.lnk"
desktop_lnk="$(win_var USERPROFILE)\\Desktop\\Kargolan.lnk"
program_u=$(unix "$program") data_u=$(unix "$data")

"$wine64" "$setup" /S >"$work/setup.log" 2>&1 || fail "the setup exited with $?"
wineserver -w

# The same files as the zip, and the uninstaller.
expected=$( (unzip -Z1 "$zip" | grep -v '/$' | sed 's|^[^/]*/||'; echo Uninstall.exe) | sort)
installed=$(cd "$program_u" 2>/dev/null && find . -type f | sed 's|^\./||' | sort || true)
if [ "$installed" = "$expected" ]; then
    ok "the zip's $(echo "$expected" | wc -l) files (Uninstall.exe among them) are in $program"
else
    fail "$program does not hold the zip's files:"
    diff <(echo "$expected") <(echo "$installed") || true
fi
[ -d "$data_u" ] && ok "the data folder $data exists" || fail "no data folder $data"

for lnk in "$menu_lnk" "$desktop_lnk"; do
    if [ ! -f "$(unix "$lnk")" ]; then
        fail "no shortcut $lnk"
        continue
    fi
    target="" folder=""
    { read -r target; read -r folder; } < <(python3 "$here/lnk.py" "$(unix "$lnk")") || true
    same "$target" "$program\\kargolan.exe" && ok "$lnk starts $target" ||
        fail "$lnk starts '$target', not $program\\kargolan.exe"
    same "$folder" "$data" && ok "$lnk works in $folder" ||
        fail "$lnk works in '$folder', not $data"
done

entry=$("$wine64" reg query "$key" 2>/dev/null | tr -d '\r' || true)
value() { echo "$entry" | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }
uninstaller=$(value UninstallString)
[ "$(value DisplayName)" = Kargolan ] && ok "$key names Kargolan" || fail "no DisplayName Kargolan under $key"
[ "$(value DisplayVersion)" = "$version" ] && ok "... version $version" || fail "DisplayVersion is not $version under $key"
same "$uninstaller" "\"$program\\Uninstall.exe\"" && ok "... uninstalled by $uninstaller" ||
    fail "UninstallString '$uninstaller' is not \"$program\\Uninstall.exe\""
"$wine64" reg query "${key/HKCU/HKLM}" >/dev/null 2>&1 && fail "the setup wrote to HKLM, which needs administrator rights"

# Started as its shortcut starts it.
if [ -d "$data_u" ] && [ -f "$program_u/kargolan.exe" ]; then
    (cd "$data_u" && check_window "$work" "$program\\kargolan.exe") && ok "the installed kargolan.exe shows its window" ||
        fail "the installed kargolan.exe did not show its window"
fi

mkdir -p "$data_u/chrome_profile/Default"
echo '{"login": "kept"}' >"$data_u/chrome_profile/Default/Preferences"
"$wine64" "$program\\Uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "the uninstaller exited with $?"
# It goes on from a copy of itself in TEMP.
wineserver -w
[ ! -e "$program_u" ] && ok "the uninstaller removed $program" ||
    fail "the uninstaller left $program: $(cd "$program_u" && find . | head -n 20 | tr '\n' ' ')"
for lnk in "$menu_lnk" "$desktop_lnk"; do
    [ ! -e "$(unix "$lnk")" ] || fail "the uninstaller left the shortcut $lnk"
done
"$wine64" reg query "$key" >/dev/null 2>&1 && fail "the uninstaller left $key"
[ -f "$data_u/chrome_profile/Default/Preferences" ] && ok "the uninstaller kept $data\\chrome_profile" ||
    fail "the uninstaller removed $data\\chrome_profile"

[ "$status" -eq 0 ] && echo "PASS: $(basename "$setup") installs, starts and uninstalls"
exit "$status"
