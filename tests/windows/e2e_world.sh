# The outside world of kargolan.exe's end-to-end runs, made inside the run's own network and
# mount namespace: the program's hosts on loopback, a throwaway CA that wine and Chromium trust,
# Chromium reachable only as chrome.exe, fonts with outlines only, and the Linux side of the
# driver bridge. Nothing of the machine's changes: every file is a bind mount of the namespace or
# lies in the run's folder.
# Sourced by end_to_end.sh.

E2E_HOSTS="ati.su api.telegram.org googlechromelabs.github.io storage.googleapis.com"

# private_network <dir>: loopback up, and the program's hosts on it.
private_network() {
    ip link set lo up
    printf '127.0.0.1\tlocalhost %s\n::1\tlocalhost\n' "$E2E_HOSTS" >"$1/hosts"
    mount --bind "$1/hosts" /etc/hosts
}

# throwaway_ca <dir>: <dir>/ca.pem and a certificate for all the hosts (<dir>/cert.pem, key.pem),
# the CA added to a copy of the system store mounted over /etc/ssl/certs. Wine copies that store
# into a prefix as it is made.
throwaway_ca() {
    local dir=$1 san
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
        -subj "/CN=Kargolan test CA" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/server.csr" \
        -subj /CN=ati.su 2>/dev/null
    san=$(for h in $E2E_HOSTS; do printf 'DNS:%s,' "$h"; done)
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "${san%,}" >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/cert.pem" 2>/dev/null
    [ -d /etc/ssl/certs ] || { echo "FAIL: no /etc/ssl/certs (the openssl package makes it)"; exit 1; }
    cp -a /etc/ssl/certs "$dir/certs"
    cat /etc/ssl/certs/ca-certificates.crt "$dir/ca.pem" >"$dir/certs/ca-certificates.crt" \
        2>/dev/null || cp "$dir/ca.pem" "$dir/certs/ca-certificates.crt"
    mount --bind "$dir/certs" /etc/ssl/certs
}

# browser_trusts <ca.pem>: the CA in the NSS store of $HOME, where Chromium looks.
browser_trusts() {
    mkdir -p "$HOME/.pki/nssdb"
    certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password
    certutil -A -d "sql:$HOME/.pki/nssdb" -n "Kargolan test CA" -t C,, -i "$1"
}

# hide_browser <dir>: Chromium stays reachable as <dir>/browser only: its usual names now fail.
# A session that names no browser thus fails too: the Linux driver then looks for it under those
# names, or (Debian's) starts /usr/lib/chromium/chromium, which refuses to run as root without
# the --no-sandbox that only chrome.exe adds.
hide_browser() {
    local dir=$1 place name
    touch "$dir/browser"
    mount --bind "$(command -v chromium || command -v google-chrome)" "$dir/browser"
    printf '#!/bin/sh\necho "Chromium was started under its own name, not as chrome.exe" >&2\nexit 1\n' \
        >"$dir/hidden"
    chmod +x "$dir/hidden"
    for place in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin /opt/google/chrome; do
        for name in google-chrome chrome chromium chromium-browser; do
            if [ -f "$place/$name" ]; then mount --bind "$dir/hidden" "$place/$name"; fi
        done
    done
}

# outline_fonts_only <dir>: wine and Chromium see the machine's fonts but those without outlines,
# as the fallback fonts of a Windows machine all have them. Qt 6.4's GDI font engine reads a
# fallback font's outline metrics without checking that there are any, and under wine Debian's
# Noto Color Emoji (bitmaps only) has none: the log's emoji then crash the program now and then.
# Wine scans the font folders itself, so such a font becomes an empty file here; fontconfig, for
# Chromium, leaves it out too.
outline_fonts_only() {
    local file
    while IFS= read -r file; do
        if [ -f "$file" ]; then mount --bind /dev/null "$file"; fi
    done < <(fc-list ':outline=false' file | sed 's/: *$//')
    cat >"$1/fonts.conf" <<'EOF'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont>
    <rejectfont><pattern><patelt name="outline"><bool>false</bool></patelt></pattern></rejectfont>
  </selectfont>
</fontconfig>
EOF
    export FONTCONFIG_FILE=$1/fonts.conf
}

# bridge_linux_side <dir> <chrome.exe's Windows path>: the script that the driver bridge runs
# (the Linux ChromeDriver, in <dir>, logging to <dir>/chromedriver.log) and a script named as
# chrome.exe's Windows path. The Linux driver checks that name from its working folder and starts
# it through PATH; it also writes its first settings into the profile folder that the switch
# names, a name in its working folder too. Chromium gets the prefix's own folder instead, and the
# name becomes a link to it, through which the driver reads what Chromium writes back. The
# switches Chromium was given land in <dir>/chrome-arguments.
bridge_linux_side() {
    local dir=$1 chrome=$2
    sed -e "s|@PREFIX@|$WINEPREFIX|g" -e "s|@DIR@|$dir|g" >"$dir/$chrome" <<'EOF'
#!/bin/bash
printf '%s\n' "$@" >"@DIR@/chrome-arguments"
args=()
for arg in "$@"; do
    case $arg in
    --user-data-dir=[A-Za-z]:\\*)
        named=${arg#--user-data-dir=}
        real=${named//\\//}
        drive=${real%%:*}
        real="@PREFIX@/dosdevices/${drive,,}:${real#?:}"
        if [ ! -L "$named" ]; then
            mkdir -p "$real"
            if [ -d "$named" ]; then cp -a "$named"/. "$real"/ && rm -rf "$named"; fi
            ln -s "$real" "$named"
        fi
        arg=--user-data-dir=$real ;;
    esac
    args+=("$arg")
done
[ "$(id -u)" -eq 0 ] && args+=(--no-sandbox)
exec "@DIR@/browser" "${args[@]}"
EOF
    chmod +x "$dir/$chrome"
    cat >"$dir/driver.sh" <<EOF
cd "$dir" && PATH="$dir:\$PATH" exec chromedriver --log-path="$dir/chromedriver.log" "\$@"
EOF
}

# our_processes: the driver bridge, the Linux driver and the browser in this network namespace,
# one "<pid> <kind>: <command line>" each.
our_processes() {
    python3 - <<'EOF'
import os
net = os.readlink("/proc/self/ns/net")
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        if os.readlink(f"/proc/{pid}/ns/net") != net:
            continue
        exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            line = f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        continue
    kind = ("Linux driver" if exe == "chromedriver" else "browser" if exe in ("chromium", "chrome")
            else "bridge" if "chromedriver.exe" in line else None)
    if kind:
        print(f"{pid} {kind}: {line}")
EOF
}
