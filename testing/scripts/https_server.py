#!/usr/bin/env python3
"""A loopback HTTPS server for tests.

Answers every POST to /api/usage with the next status of --script (comma separated; the last
one repeats). "hold" keeps the request open until the file <log>.release exists, then answers
204. "302" answers with a redirect to /target. Every request is appended to --log as one JSON
line with its method, path, headers and body. Binds 127.0.0.1 on a free port and writes the port
to --port-file once it listens.

With --root, a GET of any other path answers the file of that name under the root folder (404
when there is none); a file "<name>.truncate" beside it makes the answer announce the file's
length but send only half of it. --plain serves plain HTTP instead of HTTPS.
"""
import argparse
import http.server
import json
import os
import ssl
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--script", default="204")
parser.add_argument("--root", default="")
parser.add_argument("--plain", action="store_true")
args = parser.parse_args()

script = args.script.split(",")
lock = threading.Lock()
state = {"next": 0}


def next_status():
    with lock:
        i = state["next"]
        state["next"] += 1
        return script[min(i, len(script) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def record(self, body):
        with lock:
            with open(args.log, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": {k: v for k, v in self.headers.items()},
                                    "body": body}) + "\n")

    def answer(self, status, extra=None):
        self.send_response(status)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        self.record(body)
        if args.root and self.command == "GET" and self.path != "/api/usage":
            self.serve_file()
            return
        if self.path != "/api/usage":
            self.answer(404)
            return
        status = next_status()
        if status == "hold":
            release = args.log + ".release"
            while not os.path.exists(release):
                time.sleep(0.02)
            status = "204"
        if status == "302":
            self.answer(302, {"Location": "/target"})
        else:
            self.answer(int(status))

    def serve_file(self):
        name = self.path.lstrip("/")
        path = os.path.join(args.root, name)
        if "/" in name or name.startswith(".") or not os.path.isfile(path):
            self.answer(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        truncate = os.path.exists(path + ".truncate")
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        if truncate:
            self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(data[: len(data) // 2] if truncate else data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        if truncate:
            self.close_connection = True

    do_POST = handle_any
    do_GET = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if not args.plain:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
tmp = args.port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, args.port_file)
server.serve_forever()
