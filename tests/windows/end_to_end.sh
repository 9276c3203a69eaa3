#!/usr/bin/env bash
# The shipped kargolan.exe doing the whole job under wine, driven as a dispatcher drives it, on
# one of two roads:
#   setup  the silent setup in a fresh prefix of the Cyrillic user Иван, the program started as
#          its Start-menu shortcut starts it (target and working folder), the driver bridge
#          beside it, a per-user Chrome;
#   zip    the zip unpacked into C:\Kargolan and a first start with no driver anywhere: the
#          program downloads the win64 driver from the Chrome-for-Testing fake (a zip whose
#          chromedriver.exe is the bridge), caches it and runs it; a machine-wide Chrome; the
#          chat ID not typed but found with F4 in its field (one getUpdates, no offset).
# The program's addresses are its own constants, so the run has a network and mount namespace of
# its own (e2e_world.sh) where they lead to e2e_fakes.py over HTTPS. chromedriver.exe is the
# driver bridge (driver_bridge.cpp) to the Linux ChromeDriver, which drives Chromium as chrome.exe.
# Checks: the home page opened before the login box; one sendMessage per poll, a form of chat_id
# and the first five cards; the log pane's lines; on the zip road Stop ends the bridge, the Linux
# driver and the browser, and nothing is sent after it; on the setup road Windows ends the
# session instead (wineboot --end-session), the chat hears of it once and the program ends
# within its bound; there the uninstall keeps chrome_profile.
# Prints the machine's share of the time to a first load, and keeps it in <work dir>/timings.txt.
# Usage: end_to_end.sh setup|zip <setup.exe> <zip> <driver bridge.exe> <chrome stand-in.exe>
#                      <clipboard_text.exe> <work dir>   (needs DISPLAY, and root for the namespace)
set -euo pipefail
road=$1 setup=$2 zip=$3 bridge=$4 chrome_standin=$5 clipboard=$6 work=$7
here=$(cd "$(dirname "$0")" && pwd)

need() { # <what is missing>: a failure in CI, a skip (CTest's SKIP_RETURN_CODE) elsewhere
    echo "$1"
    [ "${CI:-}" = true ] && { echo "FAIL: CI=true needs it"; exit 1; }
    echo "SKIP"
    exit 77
}

if [ "${E2E_NAMESPACE:-}" != 1 ]; then
    for tool in unshare mount ip fc-list python3 openssl certutil xdotool unzip chromedriver wineserver; do
        command -v "$tool" >/dev/null || need "$tool is missing (scripts/provision.sh installs it)"
    done
    command -v chromium >/dev/null || command -v google-chrome >/dev/null ||
        need "no Chromium or Chrome (scripts/provision.sh installs chromium)"
    [ -n "${DISPLAY:-}" ] || need "no X display (run under xvfb-run)"
    [ "$(id -u)" -eq 0 ] || need "a network and mount namespace of its own needs root"
    rm -rf "$work"
    mkdir -p "$work"
    # A root that is no mount point of its own (a chroot) refuses unshare's private propagation;
    # there the namespace around the chroot is private already.
    for propagation in private unchanged; do
        if unshare --net --mount --propagation "$propagation" true 2>/dev/null; then
            E2E_NAMESPACE=1 exec unshare --net --mount --propagation "$propagation" bash "$0" "$@"
        fi
    done
    need "unshare cannot make a network and mount namespace here"
fi

status=0
fail() { echo "FAIL: $*"; status=1; }
ok() { echo "ok   $*"; }
now() { date +%s.%N; }
timings=()
timed() { timings+=("$(awk -v what="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-34s %.2f s", what, b - a }')"); }

. "$here/window_check.sh" # first: its trap names the command that ends the run
. "$here/e2e_world.sh"
. "$here/e2e_window.sh"
tls=$work/tls linux=$work/linux
mkdir -p "$tls" "$linux"
private_network "$tls"
throwaway_ca "$tls" # before the prefix is made
hide_browser "$linux"
outline_fonts_only "$tls"

# --- the prefix, for the user Иван ---------------------------------------------------------------
# Wine names the profile after $USER as it makes the prefix; a profile renamed later lacks the
# AppData\LocalLow without which wine's cryptnet crashes on the first HTTPS request.
export USER=Иван
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
fresh_prefix "$work/wine"
fakes="" program=""
cleanup() { # a run that failed may leave its driver and browser: all of this namespace is ours
    local pid
    [ -z "$program" ] || kill "$program" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    for pid in $(our_processes | cut -d' ' -f1); do kill "$pid" 2>/dev/null || true; done
    [ -z "$fakes" ] || kill "$fakes" 2>/dev/null || true
}
trap cleanup EXIT
# A crash ends with its backtrace on stderr rather than in a dialog that waits for a click.
"$wine64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
# win_dir <variable>: the folder it names, in UTF-8. cmd's echo would give the console's code
# page, so winepath.exe takes the expanded name (it takes no blanks) and its Unix path is turned
# back here (the winepath command would cost seconds).
win_dir() {
    local path
    path=$("$wine64" cmd /c "winepath -u %$1%" | tr -d '\r')
    path=${path#"$WINEPREFIX/dosdevices/"}
    path=${path^}
    echo "${path//\//\\}"
}
profile=$(win_dir USERPROFILE) local_app=$(win_dir LOCALAPPDATA)
[ "$profile" = 'C:\users\Иван' ] && ok "the prefix's user is Иван ($profile)" ||
    fail "the prefix's profile is '$profile', not C:\\users\\Иван"
[ -d "$(unix "$profile")/AppData/LocalLow" ] || fail "$profile has no AppData\\LocalLow"
browser_trusts "$tls/ca.pem" # in the HOME that fresh_prefix made

# --- Chrome where the program looks, of the Linux Chromium's version ---------------------------
chrome_version=$("$linux/browser" --version 2>/dev/null | grep -oE '[0-9]+(\.[0-9]+){3}' | head -n1 || true)
driver_line=$(chromedriver --version | head -n1)
driver_version=$(grep -oE '[0-9]+(\.[0-9]+){3}' <<<"$driver_line" | head -n1 || true)
[ -n "$chrome_version" ] && [ -n "$driver_version" ] ||
    { echo "FAIL: no version from Chromium ('$chrome_version') or chromedriver ('$driver_version')"; exit 1; }
if [ "$road" = setup ]; then
    chrome_dir="$local_app\\Google\\Chrome\\Application"
else
    chrome_dir="$("$wine64" cmd /c "echo %ProgramFiles%" | tr -d '\r')\\Google\\Chrome\\Application"
fi
chrome="$chrome_dir\\chrome.exe"
mkdir -p "$(unix "$chrome_dir")/$chrome_version" # the version, as Chrome's installer leaves it
cp "$chrome_standin" "$(unix "$chrome")"
bridge_linux_side "$linux" "$chrome"
export CHROMEDRIVER_BRIDGE_SCRIPT=$linux/driver.sh CHROMEDRIVER_BRIDGE_VERSION=$driver_line

# --- the fakes -------------------------------------------------------------------------------------
token="123456:TEST-token-not-real" chat="-1001234567" interval=6 polls=2
listing="https://ati.su/loads?from=msk&to=spb"
requests=$work/requests.jsonl
: >"$requests"
coproc FAKES { exec python3 "$here/e2e_fakes.py" "$tls/cert.pem" "$tls/key.pem" "$requests" \
    "$token" "${chrome_version%.*}" "$driver_version" "$bridge" "$chat" 2>"$work/fakes.log"; }
fakes=$FAKES_PID
read -r -t 20 ready zip_size <&"${FAKES[0]}" || true
[ "${ready:-}" = ready ] || { echo "FAIL: the fakes did not start:"; cat "$work/fakes.log"; exit 1; }
# requests <Python condition on r>: the recorded requests that meet it, one JSON line each
requests() {
    python3 -c 'import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if eval(sys.argv[2]):
        print(line, end="")' "$requests" "$1"
}
# The message of the session's end, and the loads messages besides it (getUpdates is a GET).
session_end='r.get("form", {}).get("text", "").startswith("⛔ Kargolan останавливается")'
sends() { requests "r['host'] == 'api.telegram.org' and r['method'] == 'POST' and not ($session_end)"; }
time_of() { requests "$1" 2>/dev/null | head -n1 | python3 -c 'import json, sys; print(json.load(sys.stdin)["time"])'; }

# --- the program where the road puts it ---------------------------------------------------------
if [ "$road" = setup ]; then
    t0=$(now)
    "$wine64" "$setup" /S >"$work/setup.log" 2>&1 || fail "the setup exited with $?"
    wineserver -w
    timed "setup start to installed" "$t0" "$(now)"
    lnk="$(win_dir APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\Kargolan.lnk"
    [ -f "$(unix "$lnk")" ] || { echo "FAIL: the setup made no shortcut $lnk"; exit 1; }
    # Wine's own start of this shortcut fails ("File not found"; wine wrote the target's path
    # in the ANSI code page only, the Cyrillic folder as "????"), so it is started as it says.
    { read -r exe; read -r folder; } < <(python3 "$here/lnk.py" "$(unix "$lnk")")
    ok "$lnk starts $exe in $folder"
    cp "$bridge" "$(dirname "$(unix "$exe")")/chromedriver.exe"
else
    folder='C:\Kargolan' exe='C:\Kargolan\kargolan.exe'
    unzip -q "$zip" -d "$work/unzipped"
    mkdir -p "$(unix "$folder")"
    cp -a "$work"/unzipped/*/. "$(unix "$folder")"/
    found=$(find "$WINEPREFIX/drive_c" -iname 'chromedriver*')
    [ -z "$found" ] && ok "no chromedriver anywhere in the prefix" || fail "a driver before the first start: $found"
fi

# --- started, filled in, Start --------------------------------------------------------------------
cd "$(unix "$folder")"
t0=$(now)
"$wine64" "$exe" >"$work/stdout.log" 2>"$work/stderr.log" &
program=$!
wid=$(wait_window '^Kargolan' 60)
[ -n "$wid" ] || { echo "FAIL: no window named Kargolan appeared"; cat "$work/stderr.log"; exit 1; }
timed "program start to window" "$t0" "$(now)"
if [ "$road" = zip ]; then
    # The chat ID from the finder: F4 in its empty field, then the field read back until it
    # holds the ID. The fakes log the request once its answer is out, and the program writes
    # the field as it reads the answer: the time is the press to that log line, which a read
    # of the field (a second or two through the clipboard) would blur.
    fill_in "$listing" "$interval" "$token" "" || { echo "FAIL: the fields never took what was typed"; exit 1; }
    on_field 3
    t_press=$(now)
    keys "$wid" key F4
    getupdates='r["host"] == "api.telegram.org" and "getUpdates" in r["path"]'
    deadline=$((SECONDS + 30))
    while ! { [ -n "$(requests "$getupdates")" ] && [ "$(copied 3)" = "$chat" ]; }; do
        kill -0 "$program" 2>/dev/null && ((SECONDS < deadline)) ||
            { echo "FAIL: the chat field never held $chat after F4 (a copy of it gave '$(copied 3)')"; exit 1; }
        sleep 0.2
    done
    timed "finder press to ID in the field" "$t_press" "$(time_of "$getupdates")"
    ok "the finder put $chat into the chat field"
    asked=$(requests "$getupdates" | python3 -c 'import json, sys
print("; ".join(r["method"] + " " + r["path"] for r in map(json.loads, sys.stdin)))')
    [ "$asked" = "GET /bot<token>/getUpdates" ] && ok "the finder asked one getUpdates, without offset" ||
        fail "the finder asked '$asked', not one GET /bot<token>/getUpdates"
else
    fill_in "$listing" "$interval" "$token" "$chat" || { echo "FAIL: the fields never took what was typed"; exit 1; }
fi
[ "$(copied 2)" != "$token" ] && ok "the token field copies nothing out" || fail "the token field's text reached the clipboard"
on_field 4
keys "$wid" key space
t_start=$(now)

# --- the login box ------------------------------------------------------------------------------------
box=$(wait_window '^Авторизация$' 90)
if [ -z "$box" ]; then
    echo "FAIL: no login box after Start"
    echo "--- kargolan.exe's stderr:"; cat "$work/stderr.log"
    echo "--- the requests:"; cut -c1-300 "$requests"
    echo "--- the Linux driver's log:"; tail -n 20 "$linux/chromedriver.log" 2>/dev/null || true
    import -window root "$work/screen.png" && echo "screenshot: $work/screen.png"
    exit 1
fi
timed "Start to login box" "$t_start" "$(now)"
ok "the login box appeared"
if [ "$road" = zip ]; then
    timed "the download (list to zip sent)" "$(time_of 'r["host"] == "googlechromelabs.github.io"')" \
        "$(time_of 'r["host"] == "storage.googleapis.com"')"
fi
[ -n "$(requests 'r["host"] == "ati.su" and r["path"] == "/" and "Chrome/" in r["agent"]')" ] &&
    ok "the browser opened the exchange's home page before the box" ||
    fail "the browser did not open https://ati.su/ before the login box"
profile_switch="--user-data-dir=$folder\\chrome_profile"
grep -qx -- --start-maximized "$linux/chrome-arguments" &&
    grep -qxF -- "$profile_switch" "$linux/chrome-arguments" &&
    ok "the browser got --start-maximized and $profile_switch" ||
    fail "the browser's switches lack --start-maximized or $profile_switch: $(tr '\n' ' ' <"$linux/chrome-arguments")"

# --- logged in: the polls ---------------------------------------------------------------------------
wait_sends() { # <n>: true once the Bot API has had n sendMessage posts; 60 s at most, or until the program ends
    local i
    for ((i = 0; i < 600; i++)); do
        [ "$(grep -c '"host": "api.telegram.org", "method": "POST"' "$requests" || true)" -ge "$1" ] && return 0
        kill -0 "$program" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
keys "$box" key Return
t_ok=$(now)
wait_sends 1 && timed "login to first send" "$t_ok" "$(time_of 'r["host"] == "api.telegram.org" and r["method"] == "POST"')"
running=$(our_processes)
for kind in bridge "Linux driver" browser; do
    grep -q " $kind: " <<<"$running" || fail "no $kind ran while the program polled"
done

# --- the zip road: kargolan.exe started again while it polls -----------------------------------
# The second copy hands over to the first and ends with 0 at once, with no window of its own;
# the first polls on (the polls and sends below) with the same driver and browser.
if [ "$road" = zip ]; then
    t0=$(now)
    "$wine64" "$exe" >"$work/second-stdout.log" 2>"$work/second-stderr.log" &
    second=$!
    windows=0
    while kill -0 "$second" 2>/dev/null && awk -v a="$t0" -v b="$(now)" 'BEGIN { exit !(b - a < 20) }'; do
        shown=$(xdotool search --onlyvisible --name '^Kargolan' 2>/dev/null | wc -l || true)
        [ "$shown" -gt "$windows" ] && windows=$shown
        sleep 0.05
    done
    took=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
    code=0
    if kill -0 "$second" 2>/dev/null; then
        kill "$second"
        code=timeout
    fi
    wait "$second" 2>/dev/null && waited=0 || waited=$?
    [ "$code" = timeout ] || code=$waited
    # Within its own second (tst_one_copy counts that), and wine's start of a program on top.
    [ "$code" = 0 ] && awk -v t="$took" 'BEGIN { exit !(t < 2) }' &&
        ok "a second kargolan.exe ended with 0 after $took s" ||
        fail "a second kargolan.exe ended with $code after $took s: $(cat "$work/second-stderr.log")"
    [ "$windows" -eq 1 ] && ok "... showing no window of its own" ||
        fail "$windows windows named Kargolan while the second kargolan.exe ran"
    # The browser's helper processes come and go; its main one has no --type.
    still=$(our_processes) gone=""
    while read -r pid kind; do
        grep -q "^$pid " <<<"$still" || gone+="$kind (pid $pid) "
    done < <(grep -v -- ' --type=' <<<"$running" | cut -d: -f1)
    [ -z "$gone" ] && ok "... and the first one's driver and browser ran on" ||
        fail "gone after the second start: $gone"
fi

# --- the end, in the pause after the last send: Stop, or on the setup road the session's end ---
# Stop has the focus beforehand: the pause leaves the test a few seconds only. The fakes see the
# send before the program has its answer and logs "✅"; Stop in between is logged before that
# line, so Stop waits 2 s into the 6 s pause.
if [ "$road" = setup ]; then
    # As an update's restart ends it: the chat hears it once, within the wait for its answer
    # (5 s), then the program ends. The log pane is read while there is one.
    wait_sends "$polls" && sleep 2
    got=$(copied 6)
    t_stop=$(now)
    "$wine64" wineboot --end-session >"$work/wineboot.log" 2>&1 || fail "wineboot --end-session exited with $?"
    for ((i = 0; i < 70; i++)); do
        kill -0 "$program" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$program" 2>/dev/null; then
        fail "kargolan.exe still ran 7 s after the session's end"
    else
        timed "session end to program gone" "$t_stop" "$(now)"
        ok "kargolan.exe ended with the session"
    fi
    told=$(requests "r['host'] == 'api.telegram.org' and $session_end and r['form'].get('chat_id') == '$chat'" | wc -l)
    [ "$told" -eq 1 ] && ok "the chat heard of the session's end once" ||
        fail "$told messages of the session's end reached the Bot API, not 1"
    # The rest of a shutdown: what the program leaves behind, as when its window closes.
    for pid in $(our_processes | cut -d' ' -f1); do kill "$pid" 2>/dev/null || true; done
    program="" the_end="the session's end"
else
    the_end=Stop
    on_field 5
    wait_sends "$polls" && sleep 2
    keys "$wid" key space
    t_stop=$(now)
    for ((i = 0; i < 150; i++)); do
        [ -z "$(our_processes)" ] && break
        sleep 0.1
    done
    left=$(our_processes)
    if [ -z "$left" ]; then
        timed "Stop to driver and browser gone" "$t_stop" "$(now)"
        ok "Stop ended the bridge, the Linux driver and the browser"
    else
        fail "after Stop these still run:"
        cut -c1-200 <<<"$left"
    fi
fi
sleep 2 # what a poll still under way would send goes now
if [ "$road" = zip ]; then
    cached="$local_app\\kargolan\\chromedriver\\win64-$driver_version\\chromedriver.exe"
    cmp -s "$bridge" "$(unix "$cached")" && ok "the downloaded driver is cached as $cached" ||
        fail "no driver from the zip at $cached"
    grep -qF " bridge: $cached --port=" <<<"$running" && ok "and the program ran it from there" ||
        fail "the program did not run $cached: $(grep ' bridge: ' <<<"$running" || true)"
fi

# --- the log pane -----------------------------------------------------------------------------------
expected=()
[ "$road" != zip ] || expected+=("🔎 Найден чат: группа «Диспетчерская», ID $chat")
expected+=("🚀 Запуск...")
if [ "$road" = zip ]; then
    size=$(awk -v b="$zip_size" 'BEGIN { s = sprintf("%.1f", b / 1048576); sub(/\./, ",", s); print s }')
    expected+=("🚀 Скачиваю ChromeDriver $driver_version для Chrome $chrome_version ($size МБ)..."
        "🚀 ChromeDriver $driver_version скачан и готов")
fi
for ((i = 0; i < polls; i++)); do expected+=("🔁 Проверка грузов..." "✅ Отправлено в Telegram"); done
if [ "$road" = zip ]; then
    expected+=("⛔ Остановка..." "⛔ Парсер остановлен")
    got=$(copied 6)
fi
stamp='^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] — '
printf '%s\n' "$got" >"$work/log-pane.txt"
if [ "$(sed -E "s/$stamp//" <<<"$got")" = "$(printf '%s\n' "${expected[@]}")" ] &&
    ! grep -qvE "$stamp" <<<"$got"; then
    ok "the log pane holds the run's ${#expected[@]} lines, each time-stamped"
else
    fail "the log pane does not hold the run's lines:"
    diff <(printf '%s\n' "${expected[@]}") "$work/log-pane.txt" || true
fi

# --- what the fakes saw -----------------------------------------------------------------------------
polled=$(grep -c '🔁 Проверка грузов' "$work/log-pane.txt" || true)
listings=$(requests "r['host'] == 'ati.su' and r['path'] == '${listing#https://ati.su}'" | wc -l)
[ "$polled" -eq "$polls" ] && [ "$listings" -eq "$polls" ] && ok "$polls polls, each reading $listing" ||
    fail "$polled polls logged and $listings readings of the listing, not $polls"
[ "$(sends | wc -l)" -eq "$polls" ] && ok "exactly one sendMessage per poll" ||
    fail "$(sends | wc -l) sendMessage requests for $polls polls"
late=$(requests "r['host'] == 'api.telegram.org' and r['time'] > $t_stop and not ($session_end)" | wc -l)
[ "$late" -eq 0 ] && ok "nothing was sent after $the_end" || fail "$late requests reached the Bot API after $the_end"
text="📦 Новые грузы:"
for n in 1 2 3 4 5; do text+=$'\n\n'"Груз $n"$'\n'"открыть"$'\n'"https://ati.su/load/$n"; done
bad=$(sends | TEXT=$text CHAT=$chat python3 -c 'import json, os, sys
for line in sys.stdin:
    r = json.loads(line)
    form = r["form"]
    wrong = [what for what, good in [
        ("path " + r["path"], r["path"] == "/bot<token>/sendMessage"),
        ("type " + r["content_type"], r["content_type"].startswith("application/x-www-form-urlencoded")),
        ("fields " + ",".join(r["fields"]), r["fields"] == ["chat_id", "text"]),
        ("chat_id " + form.get("chat_id", ""), form.get("chat_id") == os.environ["CHAT"]),
        ("text " + repr(form.get("text", "")), form.get("text") == os.environ["TEXT"])] if not good]
    if wrong:
        print("; ".join(wrong))')
[ -z "$bad" ] && ok "each a form post of chat_id $chat and the first five cards" ||
    fail "a sendMessage is not as expected: $bad"
if grep -qF "$token" "$requests" "$work"/*.log "$linux"/*.log "$work/log-pane.txt"; then
    fail "the bot token is in the run's logs"
fi

# --- the setup road: the uninstall keeps the login ----------------------------------------------
if [ "$road" = setup ]; then
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    program=""
    kept="$(unix "$folder")/chrome_profile/Local State"
    program_dir=$(dirname "$(unix "$exe")")
    [ -f "$kept" ] && ok "the browser kept its profile in $folder\\chrome_profile" ||
        fail "no browser profile in $folder\\chrome_profile"
    "$wine64" "$program_dir/Uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "the uninstaller exited with $?"
    wineserver -w # it goes on from a copy of itself
    [ ! -e "$program_dir/kargolan.exe" ] && [ -f "$kept" ] &&
        ok "the uninstaller removed the program and kept chrome_profile" ||
        fail "after the uninstall: $(ls "$program_dir" 2>/dev/null | wc -l) files of the program left, profile $([ -f "$kept" ] && echo kept || echo gone)"
fi

{
    echo "The machine's share of the time to a first load, from the $road:"
    printf '  %s\n' "${timings[@]}"
} | tee "$work/timings.txt"
if [ "$status" -ne 0 ]; then
    echo "--- kargolan.exe's stderr:"
    cat "$work/stderr.log"
else
    echo "PASS: kargolan.exe from the $road did the whole job under wine"
fi
exit "$status"
