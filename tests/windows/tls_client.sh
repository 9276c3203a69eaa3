#!/usr/bin/env bash
# The notifier as a Windows program through schannel, against a TLS server on the host (wine's
# schannel can be a TLS client but not a server, so the loopback fake cannot serve TLS there):
# a self-signed certificate is refused with one masked log line and nothing sent; the same
# certificate added as trusted lets the message through.
# Usage: tls_client.sh <win_tls_probe.exe> <work dir>   (wine's environment from CTest)
set -euo pipefail
probe=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
python3 "$here/tls_server.py" "$work/cert.pem" "$work/key.pem" "$work/port" "$work/requests.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "FAIL: the TLS server did not start"; exit 1; }
url="https://127.0.0.1:$(cat "$work/port")"
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
status=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; status=1; fi; }

out=$("$wine64" "$probe" "$url" | tr -d '\r')
echo "$out"
check "schannel is the TLS backend" '[[ $out == *"backend=schannel"* ]]'
check "an untrusted certificate is refused" '[[ $out == *"sent=0"* ]]'
check "with one log line about it" '[[ $(grep -c "Telegram ошибка" <<<"$out") -eq 1 ]]'
check "the token is not in it" '[[ $out != *"TEST-token-not-real"* ]]'
check "nothing reached the server" '[ ! -s "$work/requests.log" ]'

out=$("$wine64" "$probe" "$url" "Z:${work//\//\\}\\cert.pem" | tr -d '\r')
echo "$out"
check "a trusted certificate lets the message through" '[[ $out == *"sent=1"* ]]'
check "and nothing is logged" 'grep -qx "log=" <<<"$out"'
check "the server got the one form post" \
    '[ "$(wc -l <"$work/requests.log")" -eq 1 ] && grep -q "chat_id=-1001234567&text=" "$work/requests.log"'
exit "$status"
