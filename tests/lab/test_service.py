#!/usr/bin/env python3
"""The maker's service in the lab: quorrel-service in a namespace of its own, resolving and trusting as the
program does, builds the catalogue from the lab's list pages by testing the lab's proxies and serves it over
TLS at the program's built-in host. The unmodified program scans from that catalogue, reports its first scan
there once and finds the release published there; the page in chromium shows that catalogue and its scan
ends with the same proxies (tests/ui/page_service_lab.test.mjs). A build killed part way publishes nothing
and the restarted service serves the last catalogue at once; hostile clients of the report route are
refused and store nothing while other clients are served."""

import gzip
import json
import os
import secrets
import signal
import socket
import sqlite3
import ssl
import subprocess
import threading
import time

import labtest
from lab import (APP_ADDRESS, PROXIES, SERVICE_ADDRESS, SERVICE_CLIENT_ADDRESSES, by_name, delayed_check_routes,
                 in_netns, write_catalogue)

HOST = "api.quorrel.app"
LISTS = "http://lists.lab.test/lists/"
# What each source's page lists, by PROXIES name (None: the page does not exist). 101-104 are the lab
# catalogue's own pages and rules (write_catalogue); the scenario adds the rest.
PAGES = {
    101: ["tinyproxy-via", "tinyproxy-bare", "refused", "dropped"],
    102: ["squid-forwarding", "microsocks", "dante-socks4-only"],
    103: ["answers-200-to-everything", "tarpit"],
    104: ["microsocks"],
    106: ["squid-second-port", "microsocks-second-port", "microsocks-ipv6"],  # the scheme names the protocol
    107: ["microsocks-auth-without-credentials", "refused"],  # every one dead: the source is idle
    108: None,
}
EXTRA_SOURCES = [
    {"id": 106, "url": LISTS + "more.txt", "parser_kind": "raw_txt", "parser_rule": None, "type_hint": ""},
    {"id": 107, "url": LISTS + "dead.txt", "parser_kind": "raw_txt", "parser_rule": None, "type_hint": "socks5"},
    {"id": 108, "url": LISTS + "missing.txt", "parser_kind": "raw_txt", "parser_rule": None, "type_hint": "http"},
]
# The tester's own services (empty lists) are the program's built-in hosts, which the lab's resolver
# points at the lab's web services; the short time-out keeps the dead proxies' cost down.
SETTINGS = {"concurrency": 16, "timeoutSec": 3, "retries": 0, "buildIntervalHours": 6, "reportsPerHour": 30,
            "sourceFetchers": 4, "judgeEndpoints": [], "headerEchoEndpoints": [], "addressEchoEndpoints": []}
# The judge and header echo: a build is testing once they are asked through a proxy.
CHECK_PATHS = ("/generate_204", "/cdn-cgi/trace", "/get")
PAGE_TEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "page_service_lab.test.mjs")


def entry(name):
    return next(p for p in PROXIES if p["name"] == name)


def key(host, port):
    return (host.strip("[]"), int(port))


def live_listed():
    """(host, port) -> expected verdict of every live proxy the pages list."""
    out = {}
    for names in PAGES.values():
        for name in names or []:
            p = entry(name)
            if p["expect"]["alive"]:
                out[key(p["record"]["host"], p["record"]["port"])] = p["expect"]
    return out


def listed_by_active(doc):
    """(host, port) -> expected verdict of every proxy the catalogue's active sources list: what a full
    scan from it tests."""
    listed = {}
    for s in doc["sources"]:
        if s["status"] == "active":
            for name in PAGES[s["id"]]:
                p = entry(name)
                listed.setdefault(key(p["record"]["host"], p["record"]["port"]), p["expect"])
    return listed


def shown_address(host, port):
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)


def report(device, **changes):
    body = {"device_id": device, "version": "0.1.14", "os": "linux", "attempt": 1, "artifact_err": "",
            "sources": 5, "sources_ok": 5, "scraped": 12, "tested": 12, "alive": 9, "public_ip": True,
            "stopped": False, "seconds": 20, "prior_data": False}
    body.update(changes)
    return json.dumps(body).encode()


def device():
    return secrets.token_hex(16)


class Service(labtest.LabTestCase):
    lab_options = {"service": True, "names": {HOST: SERVICE_ADDRESS}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.binary = labtest.program("QRL_SERVICE_BIN")
        cls.data = cls.lab.path("service")
        cls.public = os.path.join(cls.data, "public")
        os.makedirs(cls.data)
        cls.curated = cls.write_sources()
        with open(os.path.join(cls.data, "service.json"), "w", encoding="utf-8") as f:
            json.dump(SETTINGS, f)
        cls.cert, cls.key = cls.lab.issue_certificate("service", HOST, [HOST])
        cls.build_started = len(cls.lab.requests())
        cls.first_build = cls.lab.service_run([cls.binary, "build", "--data-dir", cls.data], timeout=180)
        cls.serve = cls.start_serve()

    @classmethod
    def write_sources(cls):
        """The list pages the lab catalogue lacks, and sources.json: the lab catalogue's sources with their
        rules, and the scenario's own."""
        catalogue = write_catalogue(cls.lab.dir)

        def record(name):
            r = by_name(name)
            host = "[%s]" % r["host"] if ":" in r["host"] else r["host"]
            return "%s:%d" % (host, r["port"])

        with open(cls.lab.path("lists", "more.txt"), "w", encoding="utf-8") as f:
            f.write("".join("%s://%s\n" % (entry(n)["expect"]["protocol"], record(n)) for n in PAGES[106]))
        with open(cls.lab.path("lists", "dead.txt"), "w", encoding="utf-8") as f:
            f.write("".join(record(n) + "\n" for n in PAGES[107]))
        keep = ("id", "url", "parser_kind", "parser_rule", "type_hint")
        sources = [{k: s[k] for k in keep} for s in catalogue["sources"] if s["status"] == "active"]
        sources += EXTRA_SOURCES
        assert sorted(s["id"] for s in sources) == sorted(PAGES), "PAGES must name every source"
        with open(os.path.join(cls.data, "sources.json"), "w", encoding="utf-8") as f:
            json.dump({"sources": sources}, f, indent=2)
        return sources

    @classmethod
    def start_serve(cls, *options):
        proc = cls.lab.spawn_service("service", [cls.binary, "serve", "--data-dir", cls.data, "--listen",
                                                 SERVICE_ADDRESS + ":443", "--tls-cert", cls.cert, "--tls-key",
                                                 cls.key, *options])
        cls.lab.wait_port("service", proc, SERVICE_ADDRESS, 443, timeout=60)
        return proc

    # --- helpers ---------------------------------------------------------------------------------------

    def request(self, ns, method, path, body=b"", headers=None, source=None, chunked=False):
        """One HTTPS exchange with the service from namespace ns (sent from `source` when given), verified
        against the lab's CA for the built-in host; (status, headers with lower-case names, body)."""
        ca = self.lab.path("ca", "ca.crt")

        def exchange():
            context = ssl.create_default_context(cafile=ca)
            raw = socket.create_connection((SERVICE_ADDRESS, 443), timeout=20,
                                           source_address=(source, 0) if source else None)
            with context.wrap_socket(raw, server_hostname=HOST) as s:
                head = ["%s %s HTTP/1.1" % (method, path), "Host: " + HOST, "Connection: close"]
                head += ["%s: %s" % item for item in (headers or {}).items()]
                if chunked:
                    head.append("Transfer-Encoding: chunked")
                    step = 4096
                    payload = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + step]), body[i:i + step])
                                       for i in range(0, len(body), step)) + b"0\r\n\r\n"
                elif method == "POST":
                    head.append("Content-Length: %d" % len(body))
                    payload = body
                else:
                    payload = b""
                s.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
                # The whole body, come what may; a server that refuses part way answers and closes the
                # connection on the rest, and the answer is read all the same.
                try:
                    s.sendall(payload)
                except OSError:
                    pass
                data = b""
                while True:
                    try:
                        chunk = s.recv(65536)
                    except OSError:
                        break
                    if not chunk:
                        break
                    data += chunk
            return data

        data = in_netns(ns, exchange)
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.assertTrue(lines[0].startswith("HTTP/1.1 "), "no answer to %s %s: %r" % (method, path, data[:200]))
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        return int(lines[0].split()[1]), fields, rest

    def post_report(self, ns, body, source=None, chunked=False):
        return self.request(ns, "POST", "/first_scan.php", body, {"Content-Type": "application/json"}, source,
                            chunked)

    def reports(self):
        out = subprocess.run([self.binary, "reports", "--data-dir", self.data], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def stored_devices(self):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data, "service.db"), uri=True, timeout=10)
        try:
            return {row[0] for row in db.execute("SELECT device_id FROM reports")}
        finally:
            db.close()

    def published(self):
        with open(os.path.join(self.public, "curated.json"), "rb") as f:
            return f.read()

    def scan(self, app):
        before = len(app.event_payloads("scan:done"))
        start = len(app.events)
        self.assertIsNone(app.call("StartScan", {"concurrency": 16, "timeoutSec": 3}))
        deadline = time.monotonic() + 120
        while len(app.event_payloads("scan:done")) <= before:
            self.assertLess(time.monotonic(), deadline, "no scan:done")
            time.sleep(0.1)
        return app.events[start:]

    def check_verdict(self, result, expect):
        self.assertEqual(result["alive"], expect["alive"], result)
        if expect["alive"]:
            self.assertEqual(result.get("protocol"), expect["protocol"], result)
            self.assertEqual(result.get("anonymity"), expect["anonymity"], result)
        else:
            self.assertTrue(result.get("err"), result)

    # --- the scenario ----------------------------------------------------------------------------------

    def test_1_build_publishes_the_lab_as_its_proxies_make_it(self):
        build = self.first_build
        self.assertEqual(build.returncode, 0, build.stderr)
        fetched = sum(1 for names in PAGES.values() if names is not None)
        self.assertIn("build: published (sources %d/%d," % (fetched, len(PAGES)), build.stderr)
        text = self.published()
        with open(os.path.join(self.public, "curated.json.gz"), "rb") as f:
            self.assertEqual(gzip.decompress(f.read()), text)
        doc = json.loads(text)
        self.assertEqual(doc["schema_version"], 1)

        # Every live proxy of the lab that needs no credentials, once per address, is listed somewhere.
        live = live_listed()
        self.assertEqual(set(live), {key(p["record"]["host"], p["record"]["port"]) for p in PROXIES
                                     if p["expect"]["alive"] and "user" not in p["record"]})

        by_id = {s["id"]: s for s in doc["sources"]}
        self.assertEqual([s["id"] for s in doc["sources"]], [s["id"] for s in self.curated])
        for sid, names in PAGES.items():
            s = by_id[sid]
            with self.subTest(source=sid):
                self.assertEqual(s["last_checked"], doc["generated_at"])
                if names is None:
                    self.assertEqual((s["status"], s["scraped_count"], s["alive_count"]), ("unreachable", 0, 0))
                    continue
                alive = sum(1 for n in names if entry(n)["expect"]["alive"])
                self.assertEqual((s["scraped_count"], s["alive_count"]), (len(names), alive))
                self.assertEqual(s["status"], "active" if alive else "idle")
                self.assertAlmostEqual(s["yield_pct"], alive * 100.0 / len(names))
                self.assertEqual(s["avg_latency_ms"] > 0, alive > 0, s)
        ranks = sorted((s["rank"], s["status"] == "active") for s in doc["sources"])
        self.assertEqual([r for r, _ in ranks], list(range(1, len(PAGES) + 1)))
        self.assertEqual([a for _, a in ranks], sorted((a for _, a in ranks), reverse=True))  # active first

        self.assertEqual(doc["total_active_proxies"], len(live))
        sample = {key(p["host"], p["port"]): p for p in doc["verified_sample"]}
        self.assertEqual(len(sample), len(doc["verified_sample"]))
        self.assertEqual(set(sample), set(live))
        for address, p in sample.items():
            with self.subTest(proxy=address):
                expect = live[address]
                self.assertEqual((p["protocol"], p["anonymity"]), (expect["protocol"], expect["anonymity"]))
                self.assertEqual((p["uptime_pct"], p["checks"]), (100, 1))  # one check, alive
                self.assertEqual(p["checked_at"], doc["generated_at"])

        # Its fetching and testing went through the lab from its own address, as the program's do.
        seen = [r for r in self.lab.requests()[self.build_started:] if r["client"] == SERVICE_ADDRESS]
        pages = sorted(r["path"] for r in seen if r["path"].startswith("/lists/"))
        self.assertEqual(pages, sorted("/" + s["url"].split("/", 3)[3] for s in self.curated))
        self.assertTrue([r for r in seen if r["path"] in ("/", "/ip", "/cdn-cgi/trace")], "no address echo asked")

        status, fields, body = self.request(self.lab.app, "GET", "/curated.json")
        self.assertEqual((status, body), (200, text))
        self.assertTrue(fields.get("etag"))
        status, _, body = self.request(self.lab.app, "GET", "/healthz")
        health = json.loads(body)
        self.assertEqual(status, 200)
        self.assertEqual((health["catalogue"]["live_proxies"], health["catalogue"]["active_sources"]),
                         (len(live), sum(1 for s in doc["sources"] if s["status"] == "active")))

    def test_2_full_scan_from_the_service_reports_once(self):
        doc = json.loads(self.published())
        before = self.reports()
        app = self.lab.headless_app("scan")
        try:
            events = self.scan(app)
            names = [e["event"] for e in events]
            self.assertEqual(names[:4], ["scan:meta", "scan:sample", "scan:sources", "scan:found"], names)
            self.assertNotIn("scan:warn", names)
            self.assertNotIn("scan:error", names)
            meta = app.event_payloads("scan:meta")[0]
            self.assertEqual((meta["generatedAt"], meta["sources"], meta["verified"], meta["totalActive"]),
                             (doc["generated_at"], len(doc["sources"]), len(doc["verified_sample"]),
                              doc["total_active_proxies"]))
            fields = ("host", "port", "protocol", "anonymity", "latency_ms", "checked_at", "uptime_pct", "checks")
            self.assertEqual([{f: p.get(f) for f in fields} for p in app.event_payloads("scan:sample")[0]],
                             [{f: p[f] for f in fields} for p in doc["verified_sample"]])
            rows = app.event_payloads("scan:sources")[0]
            self.assertEqual([(r["id"], r["url"], r["kind"], r["status"], r["alive"], r["scraped"]) for r in rows],
                             [(str(s["id"]), s["url"], s["parser_kind"], s["status"], s["alive_count"],
                               s["scraped_count"]) for s in doc["sources"]])
            for r, s in zip(rows, doc["sources"]):
                self.assertAlmostEqual(r["yield"], s["yield_pct"])

            # The program scrapes the active sources itself and judges every proxy they list as the
            # service did: the live ones are exactly the service's.
            active = [s["id"] for s in doc["sources"] if s["status"] == "active"]
            listed = listed_by_active(doc)
            results = app.event_payloads("scan:result")
            self.assertEqual(app.event_payloads("scan:found"), [len(listed)])
            by_address = {key(r["proxy"]["host"], r["proxy"]["port"]): r for r in results}
            self.assertEqual(len(by_address), len(results))
            self.assertEqual(set(by_address), set(listed))
            for address, result in by_address.items():
                with self.subTest(proxy=address):
                    self.check_verdict(result, listed[address])
            self.assertEqual({a for a, r in by_address.items() if r["alive"]},
                             {key(p["host"], p["port"]) for p in doc["verified_sample"]})

            # The first-scan report arrives once, with what the scan saw.
            deadline = time.monotonic() + 20
            while self.reports()["reports"] == before["reports"] and time.monotonic() < deadline:
                time.sleep(0.3)
            after = self.reports()
            self.assertEqual((before["reports"], after["reports"], after["devices"]), (0, 1, 1))
            self.assertIn(app.call("DeviceID"), self.stored_devices())
            day = after["days"][-1]
            self.assertEqual((day["reports"], day["median_sources_ok"], day["median_alive"]),
                             (1, len(active), sum(1 for r in results if r["alive"])))
            self.assertEqual(after["catalogue_errors"], [])  # the catalogue loaded
            with open(os.path.join(app.config_dir, "first_scan.json"), encoding="utf-8") as f:
                self.assertIn('"sent":true,"attempts":1,', f.read())

            # A second scan sends nothing more.
            self.scan(app)
            time.sleep(2)
            again = self.reports()
            self.assertEqual((again["reports"], again["devices"]), (after["reports"], after["devices"]))
        finally:
            self.assertEqual(app.close(), 0, "the application did not end cleanly")

    def test_3_page_scans_from_the_service(self):
        doc = json.loads(self.published())
        sample = {key(p["host"], p["port"]): p for p in doc["verified_sample"]}
        listed = listed_by_active(doc)
        # What the service found live is what the lab's proxies are: the rows below are both.
        self.assertEqual({a for a, e in listed.items() if e["alive"]}, set(sample))
        rows = [{"address": shown_address(*a), "alive": a in sample,
                 "protocol": sample[a]["protocol"] if a in sample else None,
                 "anonymity": sample[a]["anonymity"] if a in sample else None} for a in sorted(listed)]
        # The source line as the page words a catalogue summary: Seed's with the sample's mean uptime
        # (weighted by checks, rounded half up), the scan's without it.
        checks = sum(p["checks"] for p in doc["verified_sample"] if p["checks"] > 0)
        weighted = sum(p["checks"] * p["uptime_pct"] for p in doc["verified_sample"] if p["checks"] > 0)
        uptime = (weighted + checks // 2) // checks if checks else 0
        head = "%d sources · %d live · " % (len(doc["sources"]), doc["total_active_proxies"])
        tail = "refreshed %s UTC" % doc["generated_at"][11:16]
        expect = {"seedLine": head + ("%d%% avg uptime · " % uptime if uptime else "") + tail,
                  "scanLine": head + tail, "rows": rows}

        home = self.lab.path("home-page")
        for sub in ("config", "data", "save"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"))
        before = self.reports()
        log = self.lab.path("log-page-shell.txt")
        with open(log, "ab") as err:
            shell = subprocess.Popen(
                self.lab.ns_argv(self.lab.app, [self.lab.headless, "--web", "--port", "0", "--save-dir",
                                                os.path.join(home, "save")], ca_bundle=True),
                stdout=subprocess.PIPE, stderr=err, env=env, start_new_session=True, text=True)
        self.lab.procs.append(("page-shell", shell, log))
        try:
            url = shell.stdout.readline().strip()
            self.assertTrue(url.startswith("http://127.0.0.1:"), url)
            browser_home = self.lab.path("home-browser")
            os.makedirs(browser_home, exist_ok=True)
            browser_env = dict(os.environ, QRL_PAGE_URL=url, QRL_EXPECT=json.dumps(expect), HOME=browser_home)
            done = self.lab.app_run(["node", "--test", os.path.abspath(PAGE_TEST)], timeout=100, env=browser_env)
            if done.returncode != 0:
                print(done.stdout[-20000:])
                print(done.stderr[-5000:])
                print(self.lab.log_tail("page-shell", 40))
            self.assertEqual(done.returncode, 0, "the browser test failed (output above)")

            # The page's scan was the application's first full scan: it is reported once, as the
            # --stdio application's was.
            deadline = time.monotonic() + 20
            while self.reports()["reports"] == before["reports"] and time.monotonic() < deadline:
                time.sleep(0.3)
            after = self.reports()
            self.assertEqual((after["reports"], after["devices"]), (before["reports"] + 1, before["devices"] + 1))
            with open(os.path.join(home, "config", "Quorrel", "first_scan.json"), encoding="utf-8") as f:
                self.assertIn('"sent":true,"attempts":1,', f.read())
        finally:
            if shell.poll() is None:
                os.killpg(shell.pid, signal.SIGTERM)
            shell.wait(timeout=15)
        self.assertEqual(shell.returncode, 0, self.lab.log_tail("page-shell", 40))

    def test_4_release_reaches_the_update_check(self):
        app = self.lab.headless_app("update")
        try:
            first = app.call("CheckForUpdate", timeout=40)
            self.assertEqual(first["err"], "update check: status 404")
            out = subprocess.run([self.binary, "release", "--data-dir", self.data, "--version", "0.2.0", "--url",
                                  "https://quorrel.app/download", "--notes", "Faster scans"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            released = time.monotonic()
            while True:
                result = app.call("CheckForUpdate", timeout=40)
                if result.get("available") or time.monotonic() - released > 3:
                    break
                time.sleep(0.2)
            self.assertEqual(result, {"current": first["current"], "latest": "0.2.0", "available": True,
                                      "url": "https://quorrel.app/download", "notes": "Faster scans",
                                      "mandatory": False})
        finally:
            self.assertEqual(app.close(), 0, "the application did not end cleanly")

    def test_5_killed_build_publishes_nothing(self):
        def snapshot():
            out = {}
            for name in sorted(os.listdir(self.public)):
                path = os.path.join(self.public, name)
                with open(path, "rb") as f:
                    out[name] = (f.read(), os.stat(path).st_mtime_ns)
            return out

        before = snapshot()
        summary = self.reports()
        _, served, _ = self.request(self.lab.app, "GET", "/curated.json")
        # Each check of the second build waits at the judge, so it is surely testing when it is killed.
        self.lab.set_routes(delayed_check_routes(2))
        start = len(self.lab.requests())
        build = self.lab.spawn_service("service-build", [self.binary, "build", "--data-dir", self.data])
        deadline = time.monotonic() + 60
        while not [r for r in self.lab.requests()[start:]
                   if r["path"] in CHECK_PATHS and r["client"] != SERVICE_ADDRESS]:
            self.assertIsNone(build.poll(), "the build ended before it tested")
            self.assertLess(time.monotonic(), deadline, "the build never reached the judge through a proxy")
            time.sleep(0.05)
        self.assertIsNone(build.poll())
        for proc in (build, self.serve):
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(10)
        self.lab.set_routes({})
        self.assertEqual(snapshot(), before)

        restarted = time.monotonic()
        type(self).serve = self.start_serve("--no-schedule")
        status, fields, body = self.request(self.lab.app, "GET", "/curated.json")
        self.assertEqual((status, body), (200, before["curated.json"][0]))
        self.assertLess(time.monotonic() - restarted, 30)
        self.assertEqual((fields["etag"], fields["last-modified"]), (served["etag"], served["last-modified"]))
        self.assertEqual(self.reports(), summary)

        doc = json.loads(body)
        app = self.lab.headless_app("seed-after-kill")
        try:
            info = app.call("Seed", timeout=90)
        finally:
            self.assertEqual(app.close(), 0, "the application did not end cleanly")
        self.assertNotIn("err", info)
        self.assertEqual((info["generatedAt"], info["sources"], info["verified"], info["totalActive"]),
                         (doc["generated_at"], len(doc["sources"]), len(doc["verified_sample"]),
                          doc["total_active_proxies"]))

    def test_6_hostile_clients_store_nothing(self):
        stored = self.stored_devices()
        summary = self.reports()
        hostile, flooder = SERVICE_CLIENT_ADDRESSES
        nested = report(device())[:-1] + b', "extra": ' + b"[" * 3000 + b"]" * 3000 + b"}"
        cases = [
            ("1 MiB, declared", report(device(), artifact_err="x" * (1 << 20)), False, 413),
            ("1 MiB, chunked", report(device(), artifact_err="x" * (1 << 20)), True, 413),
            ("nested 3000 deep", nested, False, 400),
            ("count as text", report(device(), attempt="1"), False, 400),
            ("negative count", report(device(), alive=-1), False, 400),
            ("fraction", report(device(), seconds=1.5), False, 400),
            ("flag as number", report(device(), public_ip=1), False, 400),
            ("device id not lower-case hex", report(device().upper()), False, 400),
            ("not an object", b"[]", False, 400),
        ]
        for name, body, chunked, expected in cases:
            with self.subTest(name):
                status, _, answer = self.post_report(self.lab.net, body, source=hostile, chunked=chunked)
                self.assertEqual(status, expected)
                if status == 400:
                    self.assertEqual(json.loads(answer), {"ok": False})

        # One address floods with valid reports; another client's report is taken meanwhile.
        flood = [device() for _ in range(40)]
        statuses = []
        limited = threading.Event()

        def send_flood():
            try:
                for d in flood:
                    status, fields, _ = self.post_report(self.lab.net, report(d), source=flooder)
                    statuses.append((status, fields.get("retry-after")))
                    if status == 429:
                        limited.set()
            finally:
                limited.set()

        thread = threading.Thread(target=send_flood, daemon=True)
        thread.start()
        self.assertTrue(limited.wait(120), "the flood never ended")
        other = device()
        status, _, answer = self.post_report(self.lab.app, report(other), source=APP_ADDRESS)
        self.assertEqual((status, json.loads(answer)), (200, {"ok": True}))
        # A repeat of a stored device is answered as taken and stored once.
        self.assertEqual(self.post_report(self.lab.app, report(other, attempt=2), source=APP_ADDRESS)[0], 200)
        thread.join(120)
        self.assertEqual(statuses, [(200, None)] * 30 + [(429, "3600")] * 10)

        self.assertEqual(self.stored_devices(), stored | set(flood[:30]) | {other})
        after = self.reports()
        self.assertEqual((after["reports"], after["devices"]), (summary["reports"] + 31, summary["devices"] + 31))
        # The program reaches the service from its own address all the while.
        self.assertEqual(self.request(self.lab.app, "GET", "/curated.json")[0], 200)

    def test_7_terminated_service_ends_cleanly(self):
        os.kill(self.serve.pid, signal.SIGTERM)
        self.assertEqual(self.serve.wait(30), 0, self.lab.log_tail("service"))
        log = self.lab.log_tail("service", lines=200)
        self.assertIn(" stopping", log)
        self.assertNotIn("Sanitizer", log)


if __name__ == "__main__":
    labtest.main()
