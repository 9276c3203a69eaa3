#!/usr/bin/env python3
"""A Bot API stand-in over TLS on the host, for Windows programs under wine to reach through
schannel: answers every POST with {"ok":true}, appends each request's path and body to a log.
Usage: tls_server.py <cert.pem> <key.pem> <port file> <request log>"""

import http.server
import ssl
import sys

cert, key, port_file, log = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(log, "a", encoding="utf-8") as f:
            f.write(f"{self.path.split('/bot')[0]}/bot<token>/{self.path.rsplit('/', 1)[-1]} {body.decode()}\n")
        answer = b'{"ok":true,"result":{"message_id":1}}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
import os  # noqa: E402

os.replace(port_file + ".part", port_file)
server.serve_forever()
