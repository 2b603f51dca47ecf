#!/usr/bin/env python3
"""The local rotating endpoint in the lab: a pool made by a real list test of the lab's daemons, then
curl and chromium inside the application's namespace pointed at the endpoint on its 127.0.0.1, for plain
requests and tunnels to the lab web server (HTTP and HTTPS), in every rotation mode, and as SOCKS5
clients with and without a user name."""

import json
import subprocess
import sys
import time

import labtest
from lab import FTP_ADDRESS, PROXY_PASS, PROXY_USER, WEB, by_name

PORT = 18899
TARGET = "lists.lab.test"
# The working pool: one of each kind of daemon, the credentialed one with its credentials.
UPSTREAMS = ["http://203.0.113.10:8888", "http://203.0.113.11:8888", "http://203.0.113.12:3128",
             "socks5://203.0.113.13:1080", "socks4://203.0.113.15:1080",
             "203.0.113.14:1080:%s:%s" % (PROXY_USER, PROXY_PASS)]
CLIENT_SECRET = "client-secret-password"
# One plain request written by hand, for the forms curl does not send (an https:// URL in a plain
# request): prints the reply's status and body (de-chunked) as JSON.
RAW_REQUEST = r"""
import json, socket, sys
port, url = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=25)
s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, url.split("/")[2])).encode())
reply = b""
while True:
    got = s.recv(65536)
    if not got:
        break
    reply += got
head, _, body = reply.partition(b"\r\n\r\n")
if b"transfer-encoding: chunked" in head.lower():
    chunks, rest = [], body
    while rest:
        size, _, rest = rest.partition(b"\r\n")
        n = int(size.split(b";")[0] or b"0", 16)
        if n == 0:
            break
        chunks.append(rest[:n])
        rest = rest[n + 2:]
    body = b"".join(chunks)
status = head.split(b" ")[1] if head.startswith(b"HTTP/") else b"0"
print(json.dumps({"status": int(status), "body": body.decode("utf-8", "replace")}))
"""


class Endpoint(labtest.LabTestCase):
    app = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app = cls.lab.headless_app("endpoint")
        assert cls.app.call("TestList", "\n".join(UPSTREAMS), {"concurrency": 6, "timeoutSec": 4}) is None
        cls.app.wait_event(lambda e: e.get("event") == "scan:done", timeout=120)
        cls.results = cls.app.event_payloads("scan:result")
        view = cls.app.call("SaveEndpoint", {"port": PORT, "mode": "random", "rotateMin": 10})
        assert view["port"] == PORT, view
        cls.addr = cls.app.call("StartEndpoint")

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.app is not None:
                cls.app.call("StopEndpoint")
                cls.app.close()
        finally:
            super().tearDownClass()

    def mode(self, name):
        view = self.app.call("SaveEndpoint", {"port": PORT, "mode": name, "rotateMin": 10})
        self.assertEqual((view["mode"], view["running"]), (name, True))

    def curl(self, *args, timeout=40):
        """curl in the application's namespace; returns (status code or 0, body)."""
        argv = ["curl", "-sS", "--max-time", "25", "-o", "-", "-w", "\n%{http_code}"] + list(args)
        done = self.lab.app_run(argv, timeout=timeout)
        body, _, code = done.stdout.rpartition("\n")
        return int(code or 0), body

    def echo(self, *args):
        """The header echo's view of one request through the endpoint."""
        code, body = self.curl(*args)
        self.assertEqual(code, 200, body)
        return json.loads(body)

    def test_pool_holds_every_daemon(self):
        alive = sorted("%s:%d" % (r["proxy"]["host"], r["proxy"]["port"]) for r in self.results if r["alive"])
        self.assertEqual(alive, sorted(u.split("://")[-1].split(":%s" % PROXY_USER)[0] for u in UPSTREAMS),
                         self.results)
        self.assertEqual(self.addr, "127.0.0.1:%d" % PORT)

    def test_plain_and_tunnelled_requests_in_every_mode(self):
        proxy = "http://127.0.0.1:%d" % PORT
        for mode in ("random", "roundrobin", "rotateN", "sticky"):
            with self.subTest(mode=mode):
                self.mode(mode)
                for _ in range(6):  # enough to pass through several upstreams
                    plain = self.echo("-x", proxy, "--proxy-user", "sess-%s:%s" % (mode, CLIENT_SECRET),
                                      "http://%s/get?m=%s" % (TARGET, mode))
                    self.assertEqual(plain["url"].split("?")[0], "http://%s/get" % TARGET)
                    tunnel = self.echo("-x", proxy, "--proxy-user", "sess-%s:%s" % (mode, CLIENT_SECRET),
                                       "https://%s/get?m=%s" % (TARGET, mode))
                    self.assertEqual(tunnel["url"].split("?")[0], "https://%s/get" % TARGET)
                    through = self.echo("-p", "-x", proxy, "http://%s/get?tunnel=%s" % (TARGET, mode))
                    self.assertEqual(through["headers"].get("Host"), TARGET)
        self.mode("random")
        # The client's Proxy-Authorization names its session only: neither target nor upstream sees it.
        for request in self.lab.requests():
            lowered = {k.lower(): v for k, v in request.get("headers", {}).items()}
            self.assertNotIn("proxy-authorization", lowered, request)
            self.assertNotIn(CLIENT_SECRET, json.dumps(request), request)

    def raw_get(self, url):
        """A plain request for `url` sent to the endpoint as it is; returns (status or 0, body)."""
        done = self.lab.app_run([sys.executable, "-c", RAW_REQUEST, str(PORT), url], timeout=40)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        reply = json.loads(done.stdout)
        return reply["status"], reply["body"]

    def test_plain_request_with_an_https_url_goes_to_443_over_verified_tls(self):
        # Round robin over the pool: every kind of upstream carries one, each through a tunnel to port 443
        # (the URL names none; the lab web server speaks TLS there only).
        self.mode("roundrobin")
        for i in range(len(UPSTREAMS)):
            url = "https://%s/get?plain-https=%d" % (TARGET, i)
            code, body = self.raw_get(url)
            self.assertEqual(code, 200, body)
            self.assertEqual(json.loads(body)["url"], url)
            logged = [r for r in self.lab.requests() if r["path"] == "/get?plain-https=%d" % i]
            self.assertEqual([(r["scheme"], r["host"]) for r in logged], [("https", TARGET)], logged)
        # An address the lab's certificate does not name: the handshake fails verification, and the
        # request never reaches the server behind it.
        code, body = self.raw_get("https://%s/get?unverified=1" % FTP_ADDRESS)
        self.assertEqual(code, 502, body)
        self.assertTrue(body.startswith("upstream request failed: tls: "), body)
        self.assertFalse([r for r in self.lab.requests() if "unverified" in r["path"]])
        self.mode("random")

    def signature(self, user):
        """What tells the upstreams apart at the target: the address they came from and the headers
        they add."""
        got = self.echo("-x", "http://127.0.0.1:%d" % PORT, "--proxy-user", "%s:x" % user, "http://%s/get" % TARGET)
        added = {k.lower(): v for k, v in got["headers"].items() if k.lower() in ("via", "x-forwarded-for")}
        return json.dumps([got["origin"], sorted(added.items())])

    def test_sticky_pins_a_session_by_user_name(self):
        # Random picks show that the signature does tell upstreams apart, so one signature per session
        # below means one upstream.
        self.mode("random")
        self.assertGreater(len({self.signature("anyone") for _ in range(16)}), 1)
        self.mode("sticky")
        pinned = {}
        for user in ("alpha", "beta", "gamma"):
            seen = {self.signature(user) for _ in range(6)}
            self.assertEqual(len(seen), 1, (user, seen))
            pinned[user] = seen.pop()
        self.mode("random")

    def test_socks5_clients_with_and_without_a_user_name(self):
        for mode in ("random", "sticky"):
            self.mode(mode)
            for proxy in ("socks5h://127.0.0.1:%d" % PORT, "socks5h://someone:%s@127.0.0.1:%d" % (CLIENT_SECRET, PORT)):
                with self.subTest(mode=mode, proxy=proxy):
                    for scheme in ("http", "https"):
                        got = self.echo("-x", proxy, "%s://%s/get?socks=1" % (scheme, TARGET))
                        self.assertEqual(got["url"].split("?")[0], "%s://%s/get" % (scheme, TARGET))
            code, _ = self.curl("--socks5-hostname", "127.0.0.1:%d" % PORT, "http://%s/get" % TARGET)
            self.assertEqual(code, 200)
        self.mode("random")
        for request in self.lab.requests():
            self.assertNotIn(CLIENT_SECRET, json.dumps(request), request)

    def test_chromium_loads_a_lab_page_through_the_endpoint(self):
        argv = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--proxy-server=http://127.0.0.1:%d" % PORT, "--user-data-dir=%s" % self.lab.path("chromium-profile"),
                "--dump-dom", "http://%s/get?browser=1" % TARGET]
        done = self.lab.app_run(argv, timeout=90)
        self.assertIn('"browser": "1"', done.stdout.replace("&quot;", '"'), done.stdout + done.stderr[-2000:])
        agents = [r for r in self.lab.requests() if "browser=1" in json.dumps(r)]
        self.assertTrue(agents)


if __name__ == "__main__":
    labtest.main()
