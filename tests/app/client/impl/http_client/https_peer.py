#!/usr/bin/env python3
"""HTTPS peers for the client tests, each showing what nginx cannot.

usage: https_peer.py CERT KEY DIR

Runs a TLS HTTP/1.1 server whose path chooses the behaviour, and a TCP port that accepts
connections and never answers (a TLS handshake that never completes). Once both listen it
writes "<tls port> <silent port>" to DIR/ports. Ends by itself after a few minutes.

  /capture            records the request as one JSON line in DIR/captured, then answers "ok"
  /untyped            answers without a Content-Type
  /chunked?size=N     N bytes of 'x', chunked, with no length announced
  /stall              reads the request and never answers
  /stall-body         announces 100000 bytes, sends 1000, then nothing
  /drip               announces no length, sends 2 bytes every 0.5 s (DIR/dripping made once
                      it begins)
"""
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time

HOLD_SECONDS = 60      # longest a stalling answer keeps its connection
LIFETIME_SECONDS = 300  # the peer never outlives a test run by much
CHUNK = 64 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def answer(self):
        path, _, query = self.path.partition("?")
        params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        try:
            getattr(self, "on_" + path.strip("/").replace("-", "_"), self.on_missing)(params, body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up, as some tests make it

    def send_body(self, status, body, content_type="text/plain"):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def on_capture(self, params, body):
        record = {"method": self.command, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()], "body": body.hex()}
        with open(os.path.join(DIR, "captured"), "a") as f:
            f.write(json.dumps(record) + "\n")
        self.send_body(200, b"ok")

    def on_untyped(self, params, body):
        self.send_body(200, b"plain", content_type=None)

    def on_chunked(self, params, body):
        left = int(params["size"])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        while left > 0:
            n = min(left, CHUNK)
            self.wfile.write(b"%x\r\n" % n + b"x" * n + b"\r\n")
            left -= n
        self.wfile.write(b"0\r\n\r\n")

    def on_stall(self, params, body):
        time.sleep(HOLD_SECONDS)

    def on_stall_body(self, params, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", "100000")
        self.end_headers()
        self.wfile.write(b"x" * 1000)
        self.wfile.flush()
        time.sleep(HOLD_SECONDS)

    def on_drip(self, params, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")  # no length: the body runs to the close
        self.end_headers()
        open(os.path.join(DIR, "dripping"), "a").close()
        deadline = time.monotonic() + HOLD_SECONDS
        while time.monotonic() < deadline:
            self.wfile.write(b"xx")
            self.wfile.flush()
            time.sleep(0.5)

    def on_missing(self, params, body):
        self.send_body(404, b"no such path")


def hold_silently(listener):
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)  # kept open, never read, never answered


def main():
    global DIR
    cert, key, DIR = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    threading.Thread(target=hold_silently, args=(silent,), daemon=True).start()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ports = "%d %d\n" % (server.server_address[1], silent.getsockname()[1])
    with open(os.path.join(DIR, "ports.tmp"), "w") as f:
        f.write(ports)
    os.rename(os.path.join(DIR, "ports.tmp"), os.path.join(DIR, "ports"))
    time.sleep(LIFETIME_SECONDS)
    os._exit(0)


if __name__ == "__main__":
    main()
