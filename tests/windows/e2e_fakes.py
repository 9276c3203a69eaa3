#!/usr/bin/env python3
"""The outside world of kargolan.exe in the end-to-end runs, over HTTPS on 127.0.0.1:443 with
one certificate for every host (the run's private /etc/hosts sends them all here):
- ati.su: the home page and a listing of CARDS load cards at any other path;
- api.telegram.org: sendMessage, answered as the Bot API does, and getUpdates (without a query
  only) with one update: the bot added to the group of the chat ID;
- googlechromelabs.github.io: Chrome for Testing's version list, naming one win64 ChromeDriver;
- storage.googleapis.com: that driver's zip, chromedriver-win64/chromedriver.exe in it.
Every request is appended to the request log as one JSON line (time, host, method, path, form
fields for posts, the bot token replaced by <token> and only compared).
Usage: e2e_fakes.py <cert.pem> <key.pem> <request log> <token> <chrome build> <driver version>
                    <chromedriver.exe> <chat id>"""

import http.server
import io
import json
import ssl
import sys
import threading
import time
import urllib.parse
import zipfile

cert, key, log_path, token, chrome_build, driver_version, driver_exe, chat = sys.argv[1:9]
CARDS = 7
CFT = "/chrome-for-testing"
ZIP_PATH = f"/chrome-for-testing-public/{driver_version}/win64/chromedriver-win64.zip"
log_lock = threading.Lock()


def driver_zip():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(driver_exe, "chromedriver-win64/chromedriver.exe")
        z.writestr("chromedriver-win64/LICENSE.chromedriver", "test driver bridge\n")
    return out.getvalue()


def download(platform, name):
    base = "https://storage.googleapis.com/chrome-for-testing-public"
    return {"platform": platform, "url": f"{base}/{driver_version}/{platform}/{name}-{platform}.zip"}


def version_lists():
    drivers = [download(p, "chromedriver") for p in ("linux64", "win32", "win64")]
    entry = {"version": driver_version, "revision": "1",
             "downloads": {"chrome": [download("win64", "chrome")], "chromedriver": drivers}}
    return {
        "/latest-patch-versions-per-build-with-downloads.json":
            {"timestamp": "2024-01-01T00:00:00.000Z", "builds": {chrome_build: entry}},
        "/known-good-versions-with-downloads.json":
            {"timestamp": "2024-01-01T00:00:00.000Z", "versions": [entry]},
    }


def page(title, body):
    return (f"<!doctype html><html><head><meta charset=\"utf-8\"><title>{title}</title></head>"
            f"<body>{body}</body></html>").encode()


HOME = page("ATI", "<h1>ATI: вход</h1>")
LISTING = page("Грузы", "".join(
    f"<section><p>Груз {n}</p><a href=\"/load/{n}\">открыть</a></section>"
    for n in range(1, CARDS + 1)))
ZIP = driver_zip()
LISTS = version_lists()
UPDATES = json.dumps({"ok": True, "result": [{"update_id": 1, "my_chat_member": {
    "chat": {"id": int(chat), "type": "supergroup", "title": "Диспетчерская"},
    "from": {"id": 123456789, "is_bot": False, "first_name": "Иван"}, "date": 1700000000,
    "old_chat_member": {"status": "left"}, "new_chat_member": {"status": "member"}}}]}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def record(self, **fields):
        entry = {"time": time.time(), "host": self.headers.get("Host", "").split(":")[0],
                 "method": self.command, "path": self.path.replace(token, "<token>"),
                 "agent": self.headers.get("User-Agent", "")}
        entry.update(fields)
        with log_lock, open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def setup(self):
        # Each connection's handshake on its own thread: a client that stalls in it (a
        # browser's spare connection) holds up no other.
        self.request = context.wrap_socket(self.request, server_side=True,
                                           do_handshake_on_connect=False)
        super().setup()

    def answer(self, status, body, content_type="text/html; charset=utf-8"):
        self.status = status
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        host = self.headers.get("Host", "").split(":")[0]
        path = urllib.parse.urlsplit(self.path).path
        if host == "ati.su":
            self.answer(200, HOME if path == "/" else LISTING)
        elif host == "googlechromelabs.github.io" and path.removeprefix(CFT) in LISTS:
            self.answer(200, json.dumps(LISTS[path.removeprefix(CFT)]).encode(), "application/json")
        elif host == "storage.googleapis.com" and path == ZIP_PATH:
            self.answer(200, ZIP, "application/zip")
        elif host == "api.telegram.org" and self.path == f"/bot{token}/getUpdates":
            self.answer(200, UPDATES, "application/json")
        else:
            self.answer(404, b"not here")
        self.record(status=self.status)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        host = self.headers.get("Host", "").split(":")[0]
        fields = [name for name, _ in urllib.parse.parse_qsl(body.decode(), keep_blank_values=True)]
        form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        if host == "api.telegram.org" and self.path == f"/bot{token}/sendMessage":
            self.answer(200, b'{"ok":true,"result":{"message_id":1}}', "application/json")
        else:
            self.answer(404, b'{"ok":false,"error_code":404,"description":"Not Found"}',
                        "application/json")
        self.record(status=self.status, content_type=self.headers.get("Content-Type", ""),
                    fields=fields, form=form)

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (ssl.SSLError, ConnectionError):
            pass  # a client that gave up on the connection


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
server.daemon_threads = True
print(f"ready {len(ZIP)}", flush=True)
server.serve_forever()
