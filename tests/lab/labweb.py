#!/usr/bin/env python3
"""The lab's web services, run inside the lab's "internet" namespace by lab.py.

One process serves plain HTTP on port 80 and HTTPS on port 443 of every address of the namespace, and
answers by path, so every host name the lab's resolver hands out reaches it:

  /generate_204              204, the connectivity check
  /cdn-cgi/trace             200, a trace page naming the caller's address
  /get                       200, {"args", "headers", "origin", "url"}: the request as received
  / and /ip                  the caller's address as plain text (the address echo)
  /__down?bytes=N, /100KB.zip, /files/100Kb.dat   speed-test bodies
  /curated.json[.gz]         the catalogue from the lab folder
  /lists/<name>              proxy-list pages from the lab folder
  POST /hook                 the webhook receiver (bodies are logged)
  /free/<file>.mmdb.gz       the geolocation download stand-in: 404 unless a route says otherwise

Before its built-in answers it consults routes.json in the lab folder (re-read when it changes), which
the tests write: {"<path>": {"status": N, "file": "<path>", "body": "<text>", "gzip": bool,
"type": "<content type>", "delay": seconds, "length": N, "stall": seconds, "headers": {name: value}}};
a key may also be "<host> <path>" (the path without its query). "length" declares a Content-Length larger than the body and
"stall" holds the connection that long after the body, so the client waits for bytes that never come. A
list of answers is answered in turn, its last one repeating; the count starts again when routes.json
changes. Every request is appended to requests.jsonl as one JSON line (method, host, path, headers, client
address).

It also reads DNS queries on UDP port 5300 and never answers them (the lab's resolver forwards the
look-ups that must time out there).

Usage: labweb.py FOLDER CERT KEY
"""

import gzip
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

FOLDER = ""
LOG_LOCK = threading.Lock()
ROUTES = {"mtime": None, "table": {}, "served": {}}
ROUTES_LOCK = threading.Lock()


def routes():
    path = os.path.join(FOLDER, "routes.json")
    try:
        mtime = os.stat(path).st_mtime_ns
    except FileNotFoundError:
        return {}
    with ROUTES_LOCK:
        if ROUTES["mtime"] != mtime:
            with open(path, encoding="utf-8") as f:
                ROUTES["table"] = json.load(f)
            ROUTES["mtime"] = mtime
            ROUTES["served"] = {}
        return ROUTES["table"]


def take_route(host, path):
    """The scripted answer for this request, or None; a list of answers is used up in turn."""
    table = routes()
    key = host + " " + path if host + " " + path in table else path
    route = table.get(key)
    if not isinstance(route, list):
        return route
    with ROUTES_LOCK:
        n = ROUTES["served"].get(key, 0)
        ROUTES["served"][key] = n + 1
    return route[min(n, len(route) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "lab"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def record(self, body=b""):
        entry = {
            "time": time.time(),
            "method": self.command,
            "host": (self.headers.get("Host") or "").split(":")[0],
            "path": self.path,
            "scheme": "https" if self.server.tls else "http",
            "client": self.client_address[0],
            "headers": dict(self.headers.items()),
        }
        if body:
            entry["body"] = body.decode("utf-8", "replace")
        with LOG_LOCK, open(os.path.join(FOLDER, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, body=b"", content_type="text/plain", length=None, stall=0.0, headers=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(max(len(body), length or 0)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
            if stall > 0:
                self.wfile.flush()
                time.sleep(stall)
        self.close_connection = True

    def routed(self, host, path):
        route = take_route(host, path)
        if route is None:
            return False
        time.sleep(float(route.get("delay", 0)))
        body = route.get("body", "").encode()
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        if route.get("gzip"):
            body = gzip.compress(body)
        self.reply(int(route.get("status", 200)), body, route.get("type", "application/octet-stream"),
                   route.get("length"), float(route.get("stall", 0)), route.get("headers"))
        return True

    def serve_file(self, relative, content_type):
        path = os.path.join(FOLDER, relative)
        try:
            with open(path, "rb") as f:
                self.reply(200, f.read(), content_type)
        except FileNotFoundError:
            self.reply(404, "not found\n")

    def do_GET(self):  # noqa: N802 - the base class's name
        self.record()
        host = (self.headers.get("Host") or "").split(":")[0]
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if self.routed(host, path):
            return
        client = self.client_address[0]
        if path == "/generate_204":
            self.reply(204)
        elif path == "/cdn-cgi/trace":
            self.reply(200, "fl=lab\nh=%s\nip=%s\nts=%.3f\nvisit_scheme=%s\n" %
                       (host, client, time.time(), "https" if self.server.tls else "http"))
        elif path == "/get":
            echo = {
                "args": dict(urllib.parse.parse_qsl(url.query)),
                "headers": dict(self.headers.items()),
                "origin": client,
                "url": ("https" if self.server.tls else "http") + "://" + host + self.path,
            }
            self.reply(200, json.dumps(echo, indent=2) + "\n", "application/json")
        elif path in ("/", "/ip"):
            self.reply(200, client + "\n")
        elif path == "/__down":
            n = int(dict(urllib.parse.parse_qsl(url.query)).get("bytes", "0") or 0)
            self.reply(200, b"\0" * max(0, min(n, 64 << 20)), "application/octet-stream")
        elif path in ("/100KB.zip", "/files/100Kb.dat"):
            self.reply(200, b"\0" * 102400, "application/octet-stream")
        elif path in ("/curated.json", "/curated.json.gz"):
            self.serve_file(path.lstrip("/"), "application/json" if path.endswith(".json") else "application/gzip")
        elif path.startswith("/lists/") and "/" not in path[len("/lists/"):]:
            self.serve_file(path.lstrip("/"), "text/html" if path.endswith(".html") else "text/plain")
        else:
            self.reply(404, "not found\n")

    do_HEAD = do_GET  # noqa: N815

    def do_POST(self):  # noqa: N802
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.record(body)
        host = (self.headers.get("Host") or "").split(":")[0]
        if self.routed(host, urllib.parse.urlsplit(self.path).path):
            return
        if self.path.startswith("/hook"):
            self.reply(200, "ok\n")
        else:
            self.reply(404, "not found\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024
    address_family = socket.AF_INET

    def __init__(self, port, context):
        self.tls = context is not None
        self.context = context
        super().__init__(("0.0.0.0", port), Handler)

    def get_request(self):
        sock, address = super().get_request()
        if self.context is not None:
            # The handshake runs in the request's thread (on first read), so a slow client holds only its own.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass  # clients that hang up or fail the handshake are part of the lab's traffic


def silent_dns(sock):
    """Reads DNS queries and drops them: every look-up forwarded here times out."""
    while True:
        sock.recvfrom(4096)


def main():
    global FOLDER
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    FOLDER, cert, key = sys.argv[1:]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("0.0.0.0", 5300))
    threading.Thread(target=silent_dns, args=(dns,), daemon=True).start()
    servers = [Server(80, None), Server(443, context)]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    with open(os.path.join(FOLDER, "labweb.ready"), "w", encoding="utf-8") as f:
        f.write("ready\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()
