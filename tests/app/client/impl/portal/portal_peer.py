#!/usr/bin/env python3
"""A scripted web portal for the portal client tests.

usage: portal_peer.py CERT KEY CA_CERT CA_KEY DIR HTTPS_PORT PROBE_PORT

Serves HTTPS on 127.0.0.1:HTTPS_PORT. Each request is appended as one JSON line
{"path", "body"} to DIR/requests. The answer of a path is DIR/reply<path with "/" as "_">,
a JSON list [status, body]; "@PEM@" in the body becomes the certificate that CA_CERT signs
for the request's "csr" field (openssl x509 -req). A path without a reply file gets 404.
When PROBE_PORT is not 0, a TCP port there greets each connection with a few bytes.
Writes DIR/ready once listening; ends by itself after a few minutes.
"""
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

LIFETIME_SECONDS = 300


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode() if length else ""
        with open(os.path.join(DIR, "requests"), "a") as f:
            f.write(json.dumps({"path": self.path, "body": body}) + "\n")
        reply_file = os.path.join(DIR, "reply" + self.path.replace("/", "_"))
        if not os.path.exists(reply_file):
            self.send(404, b"")
            return
        with open(reply_file) as f:
            status, text = json.load(f)
        if "@PEM@" in text:
            csr = urllib.parse.parse_qs(body).get("csr", [""])[0]
            text = text.replace("@PEM@", sign(csr))
        self.send(status, text.encode())

    def send(self, status, data):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def sign(csr):
    with open(os.path.join(DIR, "request.csr"), "w") as f:
        f.write(csr)
    out = subprocess.run(["openssl", "x509", "-req", "-in", os.path.join(DIR, "request.csr"),
                          "-CA", CA_CERT, "-CAkey", CA_KEY, "-CAcreateserial", "-days", "2",
                          "-copy_extensions", "copy"],
                         capture_output=True, text=True)
    return out.stdout


def greet(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    while True:
        conn, _ = server.accept()
        try:
            conn.sendall(b"hello")
        finally:
            conn.close()


def main():
    global DIR, CA_CERT, CA_KEY
    cert, key, CA_CERT, CA_KEY, DIR, https_port, probe_port = sys.argv[1:8]
    if int(probe_port):
        threading.Thread(target=greet, args=(int(probe_port),), daemon=True).start()
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", int(https_port)), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    if int(probe_port):
        time.sleep(0.1)
    open(os.path.join(DIR, "ready"), "w").close()
    time.sleep(LIFETIME_SECONDS)


if __name__ == "__main__":
    main()
