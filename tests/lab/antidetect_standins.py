#!/usr/bin/env python3
"""Stand-ins of the antidetect browsers' local services for the lab's hand-off scenario
(test_antidetect.py), each started on its own by the scenario in the namespace it belongs to:

  adspower ADDRESS PORT FOLDER   the AdsPower local API: GET /status and POST /api/v1/user/create. Its
                                 behaviour is read from FOLDER/adspower.json on every request:
                                 {"status": "ok" | "slow" | "delay" (a second per status request),
                                  "slowHost": name whose status requests stall,
                                  "create": "ok" | "code_msg" | "code" | "invalid" | "slow_first" | "huge"
                                  | "delay" (a second per creation)}.
                                 Every create request is appended to FOLDER/adspower-creates.jsonl.
  http NAME ADDRESS PORT FOLDER  answers every request with 200 and a small JSON body; logs each request
                                 to FOLDER/NAME.jsonl (Dolphin Anty, GoLogin, and a trap that must stay
                                 silent).
Each HTTP stand-in whose name ("adspower", "dolphin", "gologin") is true in FOLDER/down.json closes every
connection without an answer, as if it were not running.

  dns ADDRESS PORT FOLDER        answers the A question for local.adspower.net as FOLDER/dns.json says:
                                 {"answer": "<IPv4 address>" | "stall"}; every other question gets an empty
                                 answer. The lab's resolver forwards that name here.
"""

import http.server
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time

LOCK = threading.Lock()


def read_json(folder, name, default):
    try:
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def first_since_cleared(folder):
    """Whether the create just recorded is the first one in the record file (which the tests clear)."""
    with LOCK, open(os.path.join(folder, "adspower-creates.jsonl"), encoding="utf-8") as f:
        return sum(1 for _ in f) == 1


def append(folder, name, record):
    with LOCK, open(os.path.join(folder, name), "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server):
    address_family = socket.AF_INET6


def make_server(address, port, handler):
    cls = Server6 if ":" in address else Server
    return cls((address, port), handler)


class Base(http.server.BaseHTTPRequestHandler):
    folder = ""
    name = ""

    def handle_one_request(self):
        if read_json(self.folder, "down.json", {}).get(self.name):
            self.close_connection = True
            return
        super().handle_one_request()

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def answer(self, status, text, type_="application/json"):
        data = text.encode() if isinstance(text, str) else text
        self.send_response(status)
        self.send_header("Content-Type", type_)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class AdsPower(Base):
    name = "adspower"

    def do_GET(self):
        mode = read_json(self.folder, "adspower.json", {})
        if self.path.split("?")[0] != "/status":
            return self.answer(404, '{"code":-1,"msg":"not found"}')
        host = (self.headers.get("Host") or "").split(":")[0]
        if mode.get("status") == "slow" or (mode.get("slowHost") and host == mode["slowHost"]):
            time.sleep(20)
        if mode.get("status") == "delay":
            time.sleep(1)
        self.answer(200, '{"code":0,"msg":"success"}')

    def do_POST(self):
        body = self.body()
        if self.path != "/api/v1/user/create":
            return self.answer(404, '{"code":-1,"msg":"not found"}')
        mode = read_json(self.folder, "adspower.json", {}).get("create", "ok")
        with LOCK:
            AdsPower.count = getattr(AdsPower, "count", 0) + 1
            index = AdsPower.count
        append(self.folder, "adspower-creates.jsonl", {"host": self.headers.get("Host"), "headers": dict(self.headers),
                                                        "body": body})
        if mode == "code_msg":
            return self.answer(200, '{"code":-1,"msg":"  Proxy already in use <b>x</b> "}')
        if mode == "code":
            return self.answer(200, '{"code":9003}')
        if mode == "invalid":
            return self.answer(502, "<html>bad gateway</html>", "text/html")
        if mode == "huge":
            return self.answer(200, '{"code":0,"pad":"' + "x" * (2 << 20) + '"}')
        if mode == "slow_first" and first_since_cleared(self.folder):
            time.sleep(8)
        if mode == "delay":
            time.sleep(1)
        self.answer(200, '{"code":0,"msg":"Success","data":{"id":"p%d"}}' % index)


class Recorder(Base):
    def record(self):
        append(self.folder, self.name + ".jsonl", {"method": self.command, "path": self.path,
                                                   "host": self.headers.get("Host"), "client": self.client_address[0]})
        self.answer(200, '{"success":true}')

    def do_GET(self):
        self.record()

    def do_POST(self):
        self.body()
        self.record()


def dns_name(packet, offset):
    labels = []
    while True:
        n = packet[offset]
        offset += 1
        if n == 0:
            return ".".join(labels).lower(), offset
        labels.append(packet[offset:offset + n].decode("ascii", "replace"))
        offset += n


def serve_dns(address, port, folder):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    while True:
        packet, peer = sock.recvfrom(4096)
        try:
            name, end = dns_name(packet, 12)
            qtype, _ = struct.unpack("!HH", packet[end:end + 4])
        except (IndexError, struct.error):
            continue
        answer = read_json(folder, "dns.json", {}).get("answer", "stall")
        append(folder, "dns-asked.jsonl", {"name": name, "type": qtype})
        if name == "local.adspower.net" and answer == "stall":
            continue
        question = packet[12:end + 4]
        records = b""
        if name == "local.adspower.net" and qtype == 1:
            records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 0, 4) + socket.inet_aton(answer)
        header = packet[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if records else 0, 0, 0)
        sock.sendto(header + question + records, peer)


def main():
    kind = sys.argv[1]
    if kind == "dns":
        serve_dns(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    if kind == "adspower":
        address, port, folder = sys.argv[2], int(sys.argv[3]), sys.argv[4]
        handler = type("H", (AdsPower,), {"folder": folder})
    else:
        name, address, port, folder = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
        handler = type("H", (Recorder,), {"folder": folder, "name": name})
    make_server(address, port, handler).serve_forever()


if __name__ == "__main__":
    main()
