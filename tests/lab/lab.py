#!/usr/bin/env python3
"""The network lab: the whole program against real proxy daemons, a real resolver and real HTTPS, in two
private network namespaces that exist only while a lab runs.

  "net" namespace  every service: the web services of labweb.py (all built-in host names of the program
                   resolve to them), dnsmasq, tinyproxy (twice), squid, microsocks (twice), danted and
                   the hostile proxies of hostile.py; no interface but lo and one end of a veth pair.
  "app" namespace  the program under test, with the single address APP_ADDRESS on the other end of the
                   pair, routes to the lab's ranges only, and, in its own mount namespace, a resolver
                   configuration naming the lab's dnsmasq and a CA bundle that also holds the lab's CA.
  "svc" namespace  only with Lab(service=True): the maker's service on SERVICE_ADDRESS, linked to both
                   others; it reaches the lab as the program does, and the program reaches it directly.

Only documentation ranges are used (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24). Namespace names and
the lab folder carry this process's id; everything is removed on exit, on a signal, and - through a
reaper process that outlives a killed lab - also when the lab process itself is killed. A later lab also
removes what a killed one of an earlier run left.

Hand use (docs/lab.md):  python3 tests/lab/lab.py shell --headless build/asan/bin/quorrel-headless
"""

import argparse
import contextlib
import ctypes
import datetime
import gzip
import ipaddress
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PREFIX = "qrllab"

APP_ADDRESS = "192.0.2.10"
GATEWAY = "192.0.2.1"
DNS_ADDRESS = "198.51.100.53"
# Where built-in host names point, by the path the program asks them for.
WEB = {
    "connectivity": "198.51.100.10",
    "echo": "198.51.100.11",
    "address": "198.51.100.12",
    "service": "198.51.100.13",
    "geo": "198.51.100.14",
    "lists": "198.51.100.15",
    "other": "198.51.100.16",
}
# The FTP server of the automation scenario (started on demand by Lab.start_ftp), and its hostile FTP
# stand-ins and held proxy (automation_standins.py, started by Lab.start_automation_standins).
FTP_ADDRESS = "198.51.100.21"
HOSTILE_FTP_ADDRESS = "198.51.100.22"
HELD_PROXY_ADDRESS, HELD_PROXY_PORT = "203.0.113.24", 8080
# The lab's own names (the catalogue's proxy-list pages, the webhook receiver, the FTP servers).
LAB_NAMES = {"lists.lab.test": WEB["lists"], "hooks.lab.test": WEB["lists"], "ftp.lab.test": FTP_ADDRESS,
             "badftp.lab.test": HOSTILE_FTP_ADDRESS}

PROXY_USER, PROXY_PASS = "labuser", "lab pass:1"

# Every proxy of the lab with the verdict the tester must reach. "record" is the proxy record handed to
# the tester; "expect" holds alive, protocol and anonymity (the last two only for live proxies).
PROXIES = [
    {"name": "tinyproxy-via", "record": {"host": "203.0.113.10", "port": 8888},
     "expect": {"alive": True, "protocol": "http", "anonymity": "anonymous"}},
    {"name": "tinyproxy-bare", "record": {"host": "203.0.113.11", "port": 8888},
     "expect": {"alive": True, "protocol": "http", "anonymity": "elite"}},
    {"name": "tinyproxy-bare-as-https", "record": {"host": "203.0.113.11", "port": 8888, "protocol": "https"},
     "expect": {"alive": True, "protocol": "https", "anonymity": "elite"}},
    {"name": "squid-forwarding", "record": {"host": "203.0.113.12", "port": 3128},
     "expect": {"alive": True, "protocol": "http", "anonymity": "transparent"}},
    {"name": "squid-second-port", "record": {"host": "203.0.113.12", "port": 3129},
     "expect": {"alive": True, "protocol": "http", "anonymity": "transparent"}},
    {"name": "squid-as-socks5", "record": {"host": "203.0.113.12", "port": 3128, "protocol": "socks5"},
     "expect": {"alive": False}},
    {"name": "microsocks", "record": {"host": "203.0.113.13", "port": 1080},
     "expect": {"alive": True, "protocol": "socks5", "anonymity": "elite"}},
    {"name": "microsocks-second-port", "record": {"host": "203.0.113.13", "port": 1081},
     "expect": {"alive": True, "protocol": "socks5", "anonymity": "elite"}},
    {"name": "microsocks-ipv6", "record": {"host": "2001:db8::13", "port": 1080},
     "expect": {"alive": True, "protocol": "socks5", "anonymity": "elite"}},
    {"name": "microsocks-auth", "record": {"host": "203.0.113.14", "port": 1080, "protocol": "socks5",
                                           "user": PROXY_USER, "pass": PROXY_PASS, "has_auth": True},
     "expect": {"alive": True, "protocol": "socks5", "anonymity": "elite"}},
    {"name": "microsocks-auth-without-credentials",
     "record": {"host": "203.0.113.14", "port": 1080, "protocol": "socks5"},
     "expect": {"alive": False}},
    {"name": "microsocks-auth-wrong-password",
     "record": {"host": "203.0.113.14", "port": 1080, "protocol": "socks5",
                "user": PROXY_USER, "pass": "wrong", "has_auth": True},
     "expect": {"alive": False}},
    {"name": "dante-socks4-only", "record": {"host": "203.0.113.15", "port": 1080},
     "expect": {"alive": True, "protocol": "socks4", "anonymity": "elite"}},
    {"name": "answers-200-to-everything", "record": {"host": "203.0.113.20", "port": 8080},
     "expect": {"alive": True, "protocol": "http", "anonymity": "elite"}},
    {"name": "tarpit", "record": {"host": "203.0.113.21", "port": 8080}, "expect": {"alive": False}},
    {"name": "refused", "record": {"host": "203.0.113.22", "port": 8080}, "expect": {"alive": False}},
    {"name": "dropped", "record": {"host": "203.0.113.23", "port": 8080}, "expect": {"alive": False}},
]
# Addresses held by the net namespace (on its lo); the dropped one is deliberately absent.
NET_ADDRESSES = sorted(set(WEB.values()) | {DNS_ADDRESS, FTP_ADDRESS, HOSTILE_FTP_ADDRESS, HELD_PROXY_ADDRESS} |
                       {"203.0.113.%d" % i for i in (10, 11, 12, 13, 14, 15, 20, 21, 22)})
DROPPED_ADDRESS = "203.0.113.23"
# IPv6 (documentation range 2001:db8::/32): the link between the namespaces and one proxy address.
GATEWAY6, APP_ADDRESS6 = "2001:db8:1::1", "2001:db8:1::10"
PROXY6_ADDRESS = "2001:db8::13"
# Where the lab's resolver forwards look-ups that must time out: a UDP port of labweb.py that reads
# queries and never answers.
SILENT_DNS = DNS_ADDRESS + "#5300"
# Names a scenario answers with a DNS stand-in of its own on this port of the resolver's address (the
# antidetect scenario's "dns" stand-in); without one running, looking them up fails at once.
SCRIPTED_DNS = DNS_ADDRESS + "#5301"
SCRIPTED_NAMES = ("local.adspower.net",)
BLOCKLIST_ZONES = ("zen.spamhaus.org", "bl.spamcop.net", "dnsbl.dronebl.org")
# Reverse names of lab proxy addresses: a name, or SILENT_DNS for a look-up that never gets an answer.
# An address not in the table has no PTR record (the resolver answers that the name does not exist).
PTR_RECORDS = {
    "203.0.113.10": "10-113-0-203.dsl.example.net",
    "203.0.113.11": "static.11.113.0.203.example.net",
    "203.0.113.12": "203-0-113-12.example.net",
    "203.0.113.13": "mail.example.org",
    "203.0.113.14": SILENT_DNS,
    PROXY6_ADDRESS: "13.dsl.example.net",
}
# Blocklist answers by address and zone; every other name under the three zones does not exist.
BLOCKLISTED = {
    "203.0.113.10": {"zen.spamhaus.org": "127.0.0.2", "dnsbl.dronebl.org": "127.0.0.3"},
    "203.0.113.11": {"bl.spamcop.net": "10.0.0.1"},
    "203.0.113.12": {"bl.spamcop.net": "127.255.255.254"},
    "203.0.113.14": {"zen.spamhaus.org": "127.0.0.2"},
}
# The maker's service (Lab(service=True)): its namespace holds one address, which it serves on and which
# every connection it makes comes from, as the app namespace holds APP_ADDRESS. Its link to the net
# namespace ends in GATEWAY there (the lab's ranges are routed through it); a second link reaches the
# app namespace directly, since the net namespace forwards nothing.
SERVICE_ADDRESS = "198.51.100.30"
SERVICE_GATEWAY6, SERVICE_ADDRESS6 = "2001:db8:2::1", "2001:db8:2::30"
# Addresses of the net namespace that a scenario's own clients of the service send from (clients "on the
# internet", each with its own address); held only in a service lab.
SERVICE_CLIENT_ADDRESSES = ("198.51.100.41", "198.51.100.42")
# The benchmark's proxies: many addresses served by a few daemons listening on all of them.
BENCH_ADDRESSES = ["%s.%d" % (net, i) for net in ("203.0.113", "198.51.100") for i in range(100, 255)]
BENCH_DAEMONS = [("tinyproxy", 8000, "http"), ("tinyproxy", 8001, "http"), ("microsocks", 8002, "socks5")]
# With the event-driven stand-ins (bench/standins) in place of those daemons: one process that is an HTTP
# proxy on every port of this range on every address, answering for the endpoints itself.
STANDIN_PORTS = range(8000, 8065)

CLONE_NEWNET = 0x40000000


class LabError(Exception):
    pass


def run(argv, check=True, timeout=30, **kw):
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout, **kw)
    if check and proc.returncode != 0:
        raise LabError("%s: exit %d: %s" % (" ".join(argv), proc.returncode, proc.stderr.strip()))
    return proc


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_namespace(name):
    """Kills every process in the namespace, then deletes it; quietly does nothing when it is gone."""
    if not os.path.exists("/run/netns/" + name):
        return
    for _ in range(50):
        pids = [int(p) for p in run(["ip", "netns", "pids", name], check=False).stdout.split()]
        pids = [p for p in pids if p != os.getpid()]
        if not pids:
            break
        for p in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(p, signal.SIGKILL)
        time.sleep(0.1)
    run(["ip", "netns", "delete", name], check=False)


def sweep_stale():
    """Removes namespaces and folders of labs whose process no longer exists."""
    for entry in os.listdir("/run/netns") if os.path.isdir("/run/netns") else []:
        parts = entry.split("-")
        if parts[0] == PREFIX and len(parts) >= 3 and parts[1].isdigit() and not pid_alive(int(parts[1])):
            remove_namespace(entry)
    tmp = tempfile.gettempdir()
    for entry in os.listdir(tmp):
        parts = entry.split("-")
        if parts[0] == PREFIX and len(parts) >= 3 and parts[1].isdigit() and not pid_alive(int(parts[1])):
            shutil.rmtree(os.path.join(tmp, entry), ignore_errors=True)


def in_netns(name, fn):
    """Runs fn() on a thread that has entered the namespace; sockets it makes stay in that namespace."""
    out = {}

    def body():
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + name, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                out["error"] = OSError(ctypes.get_errno(), "setns " + name)
                return
        finally:
            os.close(fd)
        try:
            out["value"] = fn()
        except Exception as e:  # handed to the caller's thread
            out["error"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(60)
    if t.is_alive():
        raise LabError("in_netns %s: timed out" % name)
    if "error" in out:
        raise out["error"]
    return out.get("value")


def builtin_endpoints(headless):
    """Every built-in address of the program (`--endpoints`)."""
    return run([headless, "--endpoints"], timeout=60).stdout.split()


def builtin_hosts(lines):
    """Every host of the built-in addresses, with the lab address it resolves to."""
    hosts = {}
    for url in lines:
        u = urllib.parse.urlsplit(url)
        path = u.path
        if path in ("/generate_204", "/cdn-cgi/trace"):
            role = "connectivity"
        elif path == "/get":
            role = "echo"
        elif path in ("/", "/ip", ""):
            role = "address"
        elif path.startswith("/curated.json") or path == "/appcast.json":
            role = "service"
        elif path.startswith("/free/"):
            role = "geo"
        else:
            role = "other"
        hosts.setdefault(u.hostname, WEB[role])
    if not hosts:
        raise LabError("--endpoints printed no address")
    return hosts


def delayed_check_routes(delay):
    """Routes that hold every liveness, trace and header-echo answer back `delay` seconds, so that each
    check has a known least cost (the benchmarks' ideal schedule rests on it)."""
    delayed = {"delay": delay}
    return {
        "/generate_204": dict(delayed, status=204),
        "/cdn-cgi/trace": dict(delayed, body="fl=lab\n", type="text/plain"),
        "/get": dict(delayed, body='{"headers": {}}', type="application/json"),
    }


def by_name(name):
    return next(p["record"] for p in PROXIES if p["name"] == name)


def write_catalogue(folder):
    """The lab's catalogue (curated.json and curated.json.gz) and its four proxy-list pages, one per
    parser kind, which together list every lab proxy that needs no credentials. Returns the catalogue."""
    os.makedirs(os.path.join(folder, "lists"), exist_ok=True)

    def write(name, text):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)

    def addr(name):
        r = by_name(name)
        return "%s:%d" % (r["host"], r["port"])

    write("lists/plain.txt", "# free proxies, updated hourly\n%s\n%s working\n%s\n%s\n" %
          (addr("tinyproxy-via"), addr("tinyproxy-bare"), addr("refused"), addr("dropped")))
    write("lists/tagged.txt", "".join("proxy host=%s port=%d type=%s;\n" % (r["host"], r["port"], proto) for r, proto in (
        (by_name("squid-forwarding"), "http"), (by_name("microsocks"), "socks5"), (by_name("dante-socks4-only"), "socks4"))))
    write("lists/proxies.json", json.dumps({"data": {"items": [
        {"ip": by_name(n)["host"], "port": by_name(n)["port"], "kind": k}
        for n, k in (("answers-200-to-everything", "http"), ("tarpit", "http"))]}}))
    rows = "".join('<tr><td class="ip">%s</td><td class="port">%d</td><td>%s</td></tr>' % (r["host"], r["port"], "socks5")
                   for r in (by_name("microsocks"),))
    write("lists/table.html", '<!doctype html><html><body><table id="proxies"><thead><tr><th>IP</th><th>Port</th>'
          '<th>Type</th></tr></thead><tbody>%s</tbody></table></body></html>\n' % rows)

    base = "http://lists.lab.test/lists/"
    sources = [
        {"id": 101, "url": base + "plain.txt", "parser_kind": "raw_txt", "parser_rule": None, "type_hint": "http",
         "yield_pct": 50.0, "status": "active", "rank": 1, "alive_count": 2, "scraped_count": 4},
        {"id": 102, "url": base + "tagged.txt", "parser_kind": "regex",
         "parser_rule": r"host=(?P<host>[0-9.]+) port=(?P<port>\d+) type=(?P<protocol>\w+)",
         "type_hint": "", "yield_pct": 100.0, "status": "active", "rank": 2, "alive_count": 3, "scraped_count": 3},
        {"id": 103, "url": base + "proxies.json", "parser_kind": "json",
         "parser_rule": {"list": "data.items", "host": "ip", "port": "port", "protocol": "kind"},
         "type_hint": "http", "yield_pct": 50.0, "status": "active", "rank": 3},
        {"id": 104, "url": base + "table.html", "parser_kind": "css",
         "parser_rule": json.dumps({"row": "table#proxies tbody tr", "host": "td.ip", "port": "td.port"}),
         "type_hint": "socks5", "yield_pct": 100.0, "status": "active", "rank": 4},
        {"id": 105, "url": base + "retired.txt", "parser_kind": "raw_txt", "parser_rule": None, "type_hint": "http",
         "yield_pct": 0.0, "status": "retired", "rank": 5},
    ]
    catalogue = {
        "schema_version": 1,
        "generated_at": "2026-12-01T10:20:30Z",
        "geoip_db_version": "lab",
        "sources": sources,
        "verified_sample": [
            {"host": "203.0.113.11", "port": 8888, "protocol": "http", "country": "ZZ", "anonymity": "elite",
             "latency_ms": 12, "checked_at": "2026-12-01T10:00:00Z", "uptime_pct": 90, "checks": 10},
            {"host": "203.0.113.13", "port": 1080, "protocol": "socks5", "country": None, "anonymity": "elite",
             "latency_ms": 20, "checked_at": "2026-12-01T10:00:00Z"},
        ],
        "total_active_proxies": 7,
    }
    text = json.dumps(catalogue, indent=2)
    write("curated.json", text)
    with open(os.path.join(folder, "curated.json.gz"), "wb") as f:
        f.write(gzip.compress(text.encode()))
    return catalogue


class Lab:
    """One running lab. Use as a context manager; stop() may be called more than once."""

    def __init__(self, headless, bench=False, standins=None, service=False, names=None):
        """`service`: also the service namespace (SERVICE_ADDRESS; spawn_service, service_run); `names`: host names
        the lab's resolver answers with another address than the built-in table gives them."""
        self.headless = os.path.abspath(headless)
        self.bench = bench
        # bench/standins in place of the benchmark's tinyproxy and microsocks daemons
        self.standins = os.path.abspath(standins) if standins else None
        self.names = dict(names or {})
        tag = "%s-%d-%04x" % (PREFIX, os.getpid(), random.getrandbits(16))
        self.net = tag + "-net"
        self.app = tag + "-app"
        self.svc = tag + "-svc" if service else None
        self.dir = None
        self.procs = []  # (name, Popen, log path)
        self.reaper = None
        self.endpoints = []
        self.hosts = {}
        self._stopped = False

    # --- set-up -------------------------------------------------------------------------------------

    def start(self):
        if os.geteuid() != 0:
            raise LabError("the lab needs root (network namespaces); run the lab tests as root")
        for tool in ("ip", "unshare", "nsenter", "openssl", "tinyproxy", "squid", "microsocks", "danted",
                     "dnsmasq"):
            if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
                raise LabError("%s is missing: run scripts/bootstrap.sh" % tool)
        sweep_stale()
        self.dir = tempfile.mkdtemp(prefix="%s-%d-" % (PREFIX, os.getpid()))
        os.chmod(self.dir, 0o755)
        self._start_reaper()
        try:
            self.endpoints = builtin_endpoints(self.headless)
            self.hosts = builtin_hosts(self.endpoints)
            self.hosts.update(LAB_NAMES)
            self.hosts.update(self.names)
            self._make_namespaces()
            self._make_ca()
            self._write_resolver_files()
            write_catalogue(self.dir)
            self._start_services()
        except BaseException:
            self.stop()
            raise
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _start_reaper(self):
        # The reaper waits for this process to go away (its stdin reaches end of file when the last
        # copy of the pipe's write end closes) and then removes whatever is left.
        r, w = os.pipe()
        self.reaper = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "reap", self.net, self.app, self.dir,
             *self._extra_namespaces()],
            stdin=r, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(r)
        self._reaper_pipe = w
        os.set_inheritable(w, False)

    def _extra_namespaces(self):
        return [self.svc] if self.svc else []

    def _make_namespaces(self):
        for ns in (self.net, self.app, *self._extra_namespaces()):
            run(["ip", "netns", "add", ns])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        # Both ends are made inside the namespaces: no interface of the lab ever exists on the host.
        run(["ip", "-n", self.net, "link", "add", "wan0", "type", "veth", "peer", "name", "wan0",
             "netns", self.app])
        run(["ip", "-n", self.net, "addr", "add", GATEWAY + "/24", "dev", "wan0"])
        run(["ip", "-n", self.net, "link", "set", "wan0", "up"])
        addresses = NET_ADDRESSES + (BENCH_ADDRESSES if self.bench else [])
        batch = "".join("addr add %s/32 dev lo\n" % a for a in addresses)
        run(["ip", "-n", self.net, "-batch", "-"], input=batch)
        # Packets for this address are discarded without an answer: connections to it time out.
        run(["ip", "-n", self.net, "route", "add", "blackhole", DROPPED_ADDRESS + "/32"])
        run(["ip", "-n", self.app, "addr", "add", APP_ADDRESS + "/24", "dev", "wan0"])
        run(["ip", "-n", self.app, "link", "set", "wan0", "up"])
        for r in ("198.51.100.0/24", "203.0.113.0/24"):
            run(["ip", "-n", self.app, "route", "add", r, "via", GATEWAY])
        # IPv6 for the one proxy that listens on an IPv6 address (no duplicate address detection: the
        # addresses are usable at once).
        run(["ip", "-n", self.net, "addr", "add", GATEWAY6 + "/64", "dev", "wan0", "nodad"])
        run(["ip", "-n", self.net, "addr", "add", PROXY6_ADDRESS + "/128", "dev", "lo"])
        run(["ip", "-n", self.app, "addr", "add", APP_ADDRESS6 + "/64", "dev", "wan0", "nodad"])
        run(["ip", "-n", self.app, "route", "add", PROXY6_ADDRESS + "/128", "via", GATEWAY6])
        if self.svc:
            self._link_service()

    def _link_service(self):
        # Point-to-point links with /32 ends: the net namespace's end is GATEWAY again and the app
        # namespace's end APP_ADDRESS again, so every namespace keeps the one address it is known by.
        run(["ip", "-n", self.net, "link", "add", "svc0", "type", "veth", "peer", "name", "up0", "netns", self.svc])
        run(["ip", "-n", self.net, "addr", "add", GATEWAY + "/32", "peer", SERVICE_ADDRESS + "/32", "dev", "svc0"])
        run(["ip", "-n", self.net, "addr", "add", SERVICE_GATEWAY6 + "/64", "dev", "svc0", "nodad"])
        run(["ip", "-n", self.net, "link", "set", "svc0", "up"])
        run(["ip", "-n", self.svc, "addr", "add", SERVICE_ADDRESS + "/32", "peer", GATEWAY + "/32", "dev", "up0"])
        run(["ip", "-n", self.svc, "addr", "add", SERVICE_ADDRESS6 + "/64", "dev", "up0", "nodad"])
        run(["ip", "-n", self.svc, "link", "set", "up0", "up"])
        for r in ("198.51.100.0/24", "203.0.113.0/24"):
            run(["ip", "-n", self.svc, "route", "add", r, "via", GATEWAY, "src", SERVICE_ADDRESS])
        run(["ip", "-n", self.svc, "route", "add", PROXY6_ADDRESS + "/128", "via", SERVICE_GATEWAY6])
        run(["ip", "-n", self.app, "link", "add", "svc0", "type", "veth", "peer", "name", "down0", "netns", self.svc])
        run(["ip", "-n", self.app, "addr", "add", APP_ADDRESS + "/32", "peer", SERVICE_ADDRESS + "/32", "dev", "svc0"])
        run(["ip", "-n", self.app, "link", "set", "svc0", "up"])
        run(["ip", "-n", self.svc, "addr", "add", SERVICE_ADDRESS + "/32", "peer", APP_ADDRESS + "/32", "dev", "down0"])
        run(["ip", "-n", self.svc, "link", "set", "down0", "up"])
        batch = "".join("addr add %s/32 dev lo\n" % a for a in SERVICE_CLIENT_ADDRESSES)
        run(["ip", "-n", self.net, "-batch", "-"], input=batch)

    def _make_ca(self):
        d = self.path("ca")
        os.mkdir(d)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run(["openssl", "req", "-x509", *ec, "-days", "2", "-subj", "/CN=Quorrel lab CA " + self.net,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-keyout", d + "/ca.key", "-out", d + "/ca.crt"])
        self.issue_certificate("server", "lab web services", sorted(self.hosts), sorted(set(WEB.values())))
        system = "/etc/ssl/certs/ca-certificates.crt"
        with open(self.path("ca-bundle.crt"), "w", encoding="utf-8") as out:
            if os.path.exists(system):
                with open(system, encoding="utf-8") as f:
                    out.write(f.read())
            with open(d + "/ca.crt", encoding="utf-8") as f:
                out.write(f.read())

    def issue_certificate(self, name, common_name, dns_names, addresses=()):
        """A server certificate signed by the lab's CA for these names and addresses: the paths of
        ca/<name>.crt and ca/<name>.key."""
        d = self.path("ca")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        san = ",".join(["DNS:" + n for n in dns_names] + ["IP:" + a for a in addresses])
        with open("%s/%s.ext" % (d, name), "w", encoding="utf-8") as f:
            f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % san)
        run(["openssl", "req", "-new", *ec, "-subj", "/CN=" + common_name, "-keyout", "%s/%s.key" % (d, name),
             "-out", "%s/%s.csr" % (d, name)])
        run(["openssl", "x509", "-req", "-in", "%s/%s.csr" % (d, name), "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", "%s/%s.ext" % (d, name), "-out", "%s/%s.crt" % (d, name)])
        return "%s/%s.crt" % (d, name), "%s/%s.key" % (d, name)

    def _write_resolver_files(self):
        with open(self.path("resolv.conf"), "w", encoding="utf-8") as f:
            f.write("nameserver %s\noptions timeout:2 attempts:2\n" % DNS_ADDRESS)
        with open(self.path("hosts"), "w", encoding="utf-8") as f:
            f.write("127.0.0.1 localhost\n")
        lines = ["no-resolv", "no-hosts", "no-poll", "bind-interfaces", "listen-address=" + DNS_ADDRESS,
                 "user=root", "cache-size=0", "log-queries", "log-facility=" + self.path("dns-queries.log")]
        lines += ["address=/%s/%s" % (h, a) for h, a in sorted(self.hosts.items()) if h not in SCRIPTED_NAMES]
        lines += ["server=/%s/%s" % (name, SCRIPTED_DNS) for name in SCRIPTED_NAMES]
        # Reverse names and blocklists: names without a record in these domains do not exist.
        lines += ["local=/in-addr.arpa/", "local=/ip6.arpa/"] + ["local=/%s/" % z for z in BLOCKLIST_ZONES]
        for address, name in sorted(PTR_RECORDS.items()):
            reverse = ipaddress.ip_address(address).reverse_pointer
            if name == SILENT_DNS:
                lines.append("server=/%s/%s" % (reverse, SILENT_DNS))
            else:
                lines.append("ptr-record=%s,%s" % (reverse, name))
        for address, zones in sorted(BLOCKLISTED.items()):
            reversed_ip = ".".join(reversed(address.split(".")))
            lines += ["address=/%s.%s/%s" % (reversed_ip, z, answer) for z, answer in sorted(zones.items())]
        with open(self.path("dnsmasq.conf"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def ns_argv(self, ns, argv, ca_bundle=False):
        """argv run inside namespace ns with the lab's resolver (and CA bundle) in a private mount namespace."""
        script = ('mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts || exit 97; '
                  'if [ -n "$3" ]; then mount --bind "$3" /etc/ssl/certs/ca-certificates.crt || exit 97; fi; '
                  'ns=$4; shift 4; exec nsenter --net=/run/netns/"$ns" -- "$@"')
        return (["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
                 self.path("resolv.conf"), self.path("hosts"), self.path("ca-bundle.crt") if ca_bundle else "",
                 ns] + list(argv))

    def spawn(self, name, ns, argv, ca_bundle=False, **kw):
        log = self.path("log-%s.txt" % name)
        with open(log, "ab") as out:
            p = subprocess.Popen(self.ns_argv(ns, argv, ca_bundle), stdout=out, stderr=out,
                                 stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append((name, p, log))
        return p

    def wait_port(self, name, proc, address, port, timeout=15):
        deadline = time.monotonic() + timeout

        def attempt():
            with socket.create_connection((address, port), timeout=1):
                return True

        while True:
            if proc.poll() is not None:
                raise LabError("%s exited with %d before listening on %s:%d: %s" %
                               (name, proc.returncode, address, port, self.log_tail(name)))
            with contextlib.suppress(OSError):
                if in_netns(self.net, attempt):
                    return
            if time.monotonic() > deadline:
                raise LabError("%s is not listening on %s:%d after %ds: %s" %
                               (name, address, port, timeout, self.log_tail(name)))
            time.sleep(0.1)

    def log_tail(self, name, lines=20):
        with contextlib.suppress(OSError), open(self.path("log-%s.txt" % name), encoding="utf-8",
                                                errors="replace") as f:
            return "".join(f.readlines()[-lines:]).strip()
        return ""

    def _start_services(self):
        waits = []

        def start(name, argv, address, port):
            waits.append((name, self.spawn(name, self.net, argv), address, port))

        start("dnsmasq", ["dnsmasq", "--keep-in-foreground", "--conf-file=" + self.path("dnsmasq.conf"),
                          "--pid-file=" + self.path("dnsmasq.pid")], DNS_ADDRESS, 53)
        start("labweb", [sys.executable, os.path.join(HERE, "labweb.py"), self.dir, self.path("ca", "server.crt"),
                         self.path("ca", "server.key")], WEB["echo"], 443)
        start("hostile", [sys.executable, os.path.join(HERE, "hostile.py"), "203.0.113.20:8080", "203.0.113.21:8080"],
              "203.0.113.20", 8080)
        # tinyproxy: one that says it is a proxy (Via), one that adds nothing.
        for name, address, via in (("tinyproxy-via", "203.0.113.10", True), ("tinyproxy-bare", "203.0.113.11", False)):
            conf = self.path(name + ".conf")
            with open(conf, "w", encoding="utf-8") as f:
                f.write("User nobody\nGroup nogroup\nPort 8888\nListen %s\nTimeout 30\nMaxClients 1000\n"
                        "LogLevel Error\nXTinyproxy No\nDisableViaHeader %s\nViaProxyName \"lab\"\n"
                        % (address, "No" if via else "Yes"))
            start(name, ["tinyproxy", "-d", "-c", conf], address, 8888)
        start("squid", ["squid", "-N", "-f", self._squid_conf()], "203.0.113.12", 3128)
        waits.append(("squid", waits[-1][1], "203.0.113.12", 3129))
        start("microsocks", ["microsocks", "-i", "203.0.113.13", "-p", "1080"], "203.0.113.13", 1080)
        start("microsocks-1081", ["microsocks", "-i", "203.0.113.13", "-p", "1081"], "203.0.113.13", 1081)
        start("microsocks-ipv6", ["microsocks", "-i", PROXY6_ADDRESS, "-p", "1080"], PROXY6_ADDRESS, 1080)
        start("microsocks-auth", ["microsocks", "-i", "203.0.113.14", "-p", "1080", "-u", PROXY_USER,
                                  "-P", PROXY_PASS], "203.0.113.14", 1080)
        start("danted", ["danted", "-f", self._dante_conf(), "-p", self.path("danted.pid")], "203.0.113.15", 1080)
        if self.bench and self.standins:
            start("bench-standins", [self.standins, "--listen", "0.0.0.0:%d-%d" % (STANDIN_PORTS[0], STANDIN_PORTS[-1]),
                                     "--delay-ms", "200"], BENCH_ADDRESSES[0], STANDIN_PORTS[-1])
        for kind, port, _ in BENCH_DAEMONS if self.bench and not self.standins else []:
            name = "bench-%s-%d" % (kind, port)
            if kind == "tinyproxy":
                conf = self.path(name + ".conf")
                with open(conf, "w", encoding="utf-8") as f:
                    f.write("User nobody\nGroup nogroup\nPort %d\nTimeout 60\nMaxClients 4000\nLogLevel Error\n"
                            "XTinyproxy No\nDisableViaHeader Yes\n" % port)
                start(name, ["tinyproxy", "-d", "-c", conf], BENCH_ADDRESSES[0], port)
            else:
                start(name, ["microsocks", "-i", "0.0.0.0", "-p", str(port)], BENCH_ADDRESSES[0], port)
        for name, proc, address, port in waits:
            self.wait_port(name, proc, address, port, timeout=30)

    def _squid_conf(self):
        d = self.path("squid")
        os.mkdir(d)
        shutil.chown(d, "proxy", "proxy")
        conf = self.path("squid.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write("\n".join([
                "http_port 203.0.113.12:3128",
                "http_port 203.0.113.12:3129",
                # A transparent proxy: it passes the client's address on (X-Forwarded-For) and says Via.
                "forwarded_for on",
                "via on",
                "http_access allow all",
                "cache deny all",
                "access_log none",
                "cache_store_log none",
                "cache_log " + d + "/cache.log",
                "pid_filename none",
                "coredump_dir " + d,
                "dns_nameservers " + DNS_ADDRESS,
                "visible_hostname lab-squid",
                "shutdown_lifetime 0 seconds",
                "max_filedescriptors 4096",
                "",
            ]))
        return conf

    def _dante_conf(self):
        conf = self.path("danted.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write("\n".join([
                "logoutput: stderr",
                "internal: 203.0.113.15 port = 1080",
                "external: 203.0.113.15",
                "clientmethod: none",
                "socksmethod: none",
                "user.privileged: root",
                "user.unprivileged: nobody",
                "client pass {",
                "  from: 0.0.0.0/0 to: 0.0.0.0/0",
                "}",
                # SOCKS4 only: a SOCKS5 request finds no rule and is refused.
                "socks pass {",
                "  from: 0.0.0.0/0 to: 0.0.0.0/0",
                "  command: connect",
                "  proxyprotocol: socks_v4",
                "}",
                "",
            ]))
        return conf

    def start_ftp(self, user, password):
        """proftpd on FTP_ADDRESS:21 with one virtual user from its own password file; configuration,
        logs and the user's folder (returned) live in the lab folder. Every command the server receives
        is logged to ftp-commands.log (passwords hidden by the server)."""
        if shutil.which("proftpd") is None and not os.path.exists("/usr/sbin/proftpd"):
            raise LabError("proftpd is missing: run scripts/bootstrap.sh")
        home = self.path("ftp-home")
        os.makedirs(home, exist_ok=True)
        os.chown(home, 65534, 65534)
        hashed = run(["openssl", "passwd", "-6", password]).stdout.strip()
        with open(self.path("ftpd.passwd"), "w", encoding="utf-8") as f:
            f.write("%s:%s:65534:65534::%s:/bin/false\n" % (user, hashed, home))
        with open(self.path("ftpd.group"), "w", encoding="utf-8") as f:
            f.write("nogroup:x:65534:\n")
        os.chmod(self.path("ftpd.passwd"), 0o600)
        conf = self.path("proftpd.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write("\n".join([
                'ServerName "lab ftp"', "ServerType standalone", "DefaultServer on", "Port 21",
                "DefaultAddress " + FTP_ADDRESS, "SocketBindTight on", "UseIPv6 off", "User nobody",
                "Group nogroup", "Umask 022", "RequireValidShell off", "AuthOrder mod_auth_file.c",
                "AuthUserFile " + self.path("ftpd.passwd"), "AuthGroupFile " + self.path("ftpd.group"),
                "DefaultRoot ~", "PidFile " + self.path("proftpd.pid"),
                "ScoreboardFile " + self.path("proftpd.scoreboard"), "DelayTable none", "WtmpLog off",
                "UseReverseDNS off", "SystemLog " + self.path("log-proftpd-system.txt"),
                "TransferLog " + self.path("ftp-xfer.log"), 'LogFormat commands "%m %J"',
                "ExtendedLog " + self.path("ftp-commands.log") + " ALL commands", "PassivePorts 50000 50100",
                "AllowOverwrite on", "MaxInstances 20", "",
            ]))
        proc = self.spawn("proftpd", self.net, ["proftpd", "--nodaemon", "-c", conf])
        self.wait_port("proftpd", proc, FTP_ADDRESS, 21, timeout=30)
        return home

    def start_automation_standins(self):
        """The hostile FTP servers on HOSTILE_FTP_ADDRESS and the held proxy on HELD_PROXY_ADDRESS
        (automation_standins.py); what they see is read with standin_log()."""
        script = os.path.join(HERE, "automation_standins.py")
        ftp = self.spawn("standin-ftp", self.net, [sys.executable, script, "ftp", HOSTILE_FTP_ADDRESS, self.dir])
        proxy = self.spawn("standin-proxy", self.net, [sys.executable, script, "proxy", HELD_PROXY_ADDRESS,
                                                       str(HELD_PROXY_PORT), self.dir])
        self.wait_port("standin-ftp", ftp, HOSTILE_FTP_ADDRESS, 2126)
        self.wait_port("standin-proxy", proxy, HELD_PROXY_ADDRESS, HELD_PROXY_PORT)

    def standin_log(self):
        """What the automation stand-ins saw, oldest first (see automation_standins.py)."""
        out = []
        with contextlib.suppress(FileNotFoundError), open(self.path("standins.jsonl"), encoding="utf-8") as f:
            for line in f:
                out.append(json.loads(line))
        return out

    def listen(self, ns, address, port):
        """A listener in namespace ns that accepts and counts connections: proof that nothing arrives."""
        return Listener(ns, address, port)

    def ftp_commands(self):
        """The commands the lab's FTP server received, oldest first ("MKD /a", "STOR /a/b", ...)."""
        with contextlib.suppress(FileNotFoundError), open(self.path("ftp-commands.log"), encoding="utf-8",
                                                          errors="replace") as f:
            return [line.rstrip() for line in f]
        return []

    # --- inside the lab ----------------------------------------------------------------------------------

    def bench_records(self, n):
        """n proxy records spread over the benchmark's addresses and daemons."""
        out = []
        for i in range(n):
            _, port, protocol = BENCH_DAEMONS[i % len(BENCH_DAEMONS)]
            out.append({"host": BENCH_ADDRESSES[(i // len(BENCH_DAEMONS)) % len(BENCH_ADDRESSES)], "port": port,
                        "protocol": protocol})
        return out

    def app_run(self, argv, input_text=None, timeout=120, env=None):
        """Runs argv in the app namespace to its end; returns the CompletedProcess."""
        return subprocess.run(self.ns_argv(self.app, argv, ca_bundle=True), input=input_text, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, env=env)

    def spawn_service(self, name, argv):
        """argv in the service namespace (Lab(service=True)) with the lab's resolver and CA, as the app
        namespace gets them; the Popen's pid is the program's own (the wrappers exec)."""
        return self.spawn(name, self.svc, argv, ca_bundle=True)

    def service_run(self, argv, timeout=120):
        """Runs argv in the service namespace to its end; returns the CompletedProcess."""
        return subprocess.run(self.ns_argv(self.svc, argv, ca_bundle=True), text=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)

    def set_routes(self, table):
        """Scripted answers of the web services (see labweb.py), replacing earlier ones."""
        tmp = self.path("routes.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(table, f)
        os.replace(tmp, self.path("routes.json"))
        # The server notices the change by modification time; make sure the next one differs.
        time.sleep(0.01)

    def requests(self):
        """Every request the web services received so far, oldest first."""
        out = []
        with contextlib.suppress(FileNotFoundError), open(self.path("requests.jsonl"), encoding="utf-8") as f:
            for line in f:
                out.append(json.loads(line))
        return out

    def dns_queries(self):
        """Every query the lab's resolver received so far, oldest first, as (type, name) pairs."""
        out = []
        with contextlib.suppress(FileNotFoundError), open(self.path("dns-queries.log"), encoding="utf-8",
                                                          errors="replace") as f:
            for line in f:
                m = re.search(r"query\[(\w+)\] (\S+) from ", line)
                if m:
                    out.append((m.group(1), m.group(2)))
        return out

    def headless_app(self, name="app", trust_lab_ca=True, launcher=()):
        """The application in the app namespace; with trust_lab_ca False it sees the system's own CA
        bundle, which does not hold the lab's authority. `launcher` goes before its command line (for
        instance prlimit with its options and "--")."""
        return Headless(self, name, trust_lab_ca, launcher)

    def pid_of(self, name):
        """The process id of a service started by the lab (its wrappers exec, so it is the service's)."""
        return next(p.pid for n, p, _ in self.procs if n == name)

    # --- tear-down ---------------------------------------------------------------------------------------

    def stop(self):
        if self._stopped:
            return
        self._stopped = True
        for name, p, _ in reversed(self.procs):
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGTERM)
        deadline = time.monotonic() + 5
        for name, p, _ in self.procs:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGKILL)
                p.wait(5)
        for ns in (*self._extra_namespaces(), self.app, self.net):
            remove_namespace(ns)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        if self.reaper is not None:
            os.close(self._reaper_pipe)  # the reaper finds nothing left and ends
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.reaper.wait(10)


class CallError(Exception):
    pass


class Listener:
    """A TCP listener made inside a namespace; `connections` lists the peers of what it accepted."""

    def __init__(self, ns, address, port):
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
            s.listen(16)
            s.settimeout(0.2)
            return s

        self.sock = in_netns(ns, make)
        self.connections = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections.append(peer)
            conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Headless:
    """quorrel-headless --stdio inside the app namespace, with its own configuration and data folders."""

    def __init__(self, lab, name="app", trust_lab_ca=True, launcher=()):
        self.lab = lab
        self.home = lab.path("home-" + name)
        for sub in ("config", "data"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"))
        self.stderr_path = lab.path("log-%s.txt" % name)
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(
                lab.ns_argv(lab.app, [*launcher, lab.headless, "--stdio", "--save-dir", self.home],
                            ca_bundle=trust_lab_ca),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=env, start_new_session=True)
        lab.procs.append((name, self.proc, self.stderr_path))
        self._next_id = 1
        self._lock = threading.Lock()
        self._replies = {}
        self._cond = threading.Condition(self._lock)
        self.events = []
        self.arrived = []  # time.monotonic() of each event's arrival, by its index in events
        self.other = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @property
    def config_dir(self):
        return os.path.join(self.home, "config", "Quorrel")

    def _read(self):
        for raw in self.proc.stdout:
            try:
                msg = json.loads(raw)
            except ValueError:
                msg = {"unparsed": raw.decode("utf-8", "replace")}
            with self._cond:
                if "id" in msg:
                    self._replies[msg["id"]] = msg
                elif "event" in msg:
                    self.events.append(msg)
                    self.arrived.append(time.monotonic())
                else:
                    self.other.append(msg)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def send(self, method, *args):
        with self._lock:
            call_id = self._next_id
            self._next_id += 1
        line = json.dumps({"id": call_id, "method": method, "args": list(args)}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        return call_id

    def reply(self, call_id, timeout=60):
        deadline = time.monotonic() + timeout
        with self._cond:
            while call_id not in self._replies:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no reply to call %s within %ds" % (call_id, timeout))
                if self.proc.poll() is not None and not self._reader.is_alive():
                    raise CallError("the application ended (%s) before replying: %s" %
                                    (self.proc.returncode, self.lab.log_tail(os.path.basename(self.stderr_path)[4:-4])))
                self._cond.wait(min(left, 0.5))
            return self._replies.pop(call_id)

    def call(self, method, *args, timeout=60):
        """The call's result; CallError with the application's error text when it failed."""
        msg = self.reply(self.send(method, *args), timeout)
        if "error" in msg:
            raise CallError(msg["error"])
        return msg.get("result")

    def wait_event(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self.events:
                    if predicate(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no matching event within %ds" % timeout)
                self._cond.wait(min(left, 0.5))

    def event_payloads(self, name):
        with self._lock:
            return [e.get("payload") for e in self.events if e.get("event") == name]

    def close(self, timeout=30):
        """Ends input and waits for the process; returns its exit status (sanitizer reports make it non-zero)."""
        if self.proc.poll() is None:
            with contextlib.suppress(BrokenPipeError):
                self.proc.stdin.close()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
                raise CallError("the application did not end within %ds of its input closing" % timeout)
        self._reader.join(5)
        return self.proc.returncode


def month(offset=0, now=None):
    """"YYYY-MM" of the UTC month `offset` months from now (negative: earlier)."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    index = now.year * 12 + now.month - 1 + offset
    return "%04d-%02d" % (index // 12, index % 12 + 1)


def install_signal_handlers():
    """Makes SIGTERM and SIGHUP end the run as Ctrl-C does, so that `with Lab(...)` blocks and exit
    handlers tear the lab down (the test runner reports and passes on KeyboardInterrupt only)."""
    def handler(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, handler)


def reap(net, app, folder, extra=()):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    with contextlib.suppress(OSError):
        while sys.stdin.buffer.read(4096):
            pass
    for ns in (*extra, app, net):
        remove_namespace(ns)
    shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    shell = sub.add_parser("shell", help="start the lab and wait; prints how to run programs inside it")
    shell.add_argument("--headless", default=os.path.join(REPO, "build", "bin", "quorrel-headless"))
    r = sub.add_parser("reap", help=argparse.SUPPRESS)
    r.add_argument("net")
    r.add_argument("app")
    r.add_argument("folder")
    r.add_argument("extra", nargs="*")
    args = parser.parse_args()
    if args.command == "reap":
        reap(args.net, args.app, args.folder, args.extra)
        return 0
    install_signal_handlers()
    with Lab(args.headless) as lab:
        print("lab folder:     %s" % lab.dir)
        print("namespaces:     %s (services), %s (application, %s)" % (lab.net, lab.app, APP_ADDRESS))
        print("run inside:     %s" % " ".join(lab.ns_argv(lab.app, ["bash"], ca_bundle=True)))
        print("proxies:")
        for p in PROXIES:
            rec = p["record"]
            print("  %-36s %s:%d %s" % (p["name"], rec["host"], rec["port"], rec.get("protocol", "")))
        print("Ctrl-C ends the lab.")
        sys.stdout.flush()
        with contextlib.suppress(KeyboardInterrupt):
            threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
