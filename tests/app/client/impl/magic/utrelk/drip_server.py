"""Serves one file on every GET, slowly: the body in small pieces over a few seconds.

usage: drip_server.py <address> <port> <file> <seconds> <log>
The log gets "start <path>" when a request arrives and "end" once its body is sent (the client
may have its last bytes before that line is written).
"""
import http.server
import sys
import time

address, port, path, seconds, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
PIECES = 20


def note(text):
    with open(log, "a") as out:
        out.write(text + "\n")


class Drip(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        note("start " + self.path)
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        step = max(1, len(body) // PIECES + 1)
        for at in range(0, len(body), step):
            time.sleep(seconds / PIECES)
            self.wfile.write(body[at:at + step])
            self.wfile.flush()
        note("end")

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer((address, port), Drip).serve_forever()
