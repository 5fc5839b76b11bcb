"""Serves one file on every GET, held at a gate: all of the body but its last byte at once, the
last byte once the test opens the request's gate.

usage: drip_server.py <address> <port> <file> <log> <gate>
The n-th request (from 1) waits for the file "<gate>-<n>" to exist (at most a minute). The log
gets "start <path>" when a request arrives and "end" once its body is sent (the client may have
its last byte before that line is written).
"""
import http.server
import itertools
import os
import sys
import threading
import time

address, port, path, log, gate = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
HOLD_SECONDS = 60
numbers = itertools.count(1)
numbers_lock = threading.Lock()


def note(text):
    with open(log, "a") as out:
        out.write(text + "\n")


class Drip(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with numbers_lock:
            number = next(numbers)
        note("start " + self.path)
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body[:-1])
        self.wfile.flush()
        deadline = time.monotonic() + HOLD_SECONDS
        while not os.path.exists("%s-%d" % (gate, number)) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.wfile.write(body[-1:])
        self.wfile.flush()
        note("end")

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer((address, port), Drip).serve_forever()
