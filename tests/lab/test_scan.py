#!/usr/bin/env python3
"""Full scans and list tests through quorrel-headless --stdio in the lab: the catalogue from the built-in
service address, its four proxy-list pages scraped, every proxy tested through the real daemons, results
streamed with history and confidence, the stores written, and export and copy of the results."""

import json
import os
import random
import signal
import time

import labtest
from lab import PROXIES, PROXY_PASS, PROXY_USER, by_name

# What the catalogue's pages list, as the scan should judge it: (address, protocol) -> expected verdict.
LISTED = {
    ("203.0.113.10:8888", "http"): by_name("tinyproxy-via"),
    ("203.0.113.11:8888", "http"): by_name("tinyproxy-bare"),
    ("203.0.113.22:8080", "http"): by_name("refused"),
    ("203.0.113.23:8080", "http"): by_name("dropped"),
    ("203.0.113.12:3128", "http"): by_name("squid-forwarding"),
    ("203.0.113.13:1080", "socks5"): by_name("microsocks"),  # listed twice: once on the CSS page too
    ("203.0.113.15:1080", "socks4"): by_name("dante-socks4-only"),
    ("203.0.113.20:8080", "http"): by_name("answers-200-to-everything"),
    ("203.0.113.21:8080", "http"): by_name("tarpit"),
}


def expectation(record):
    return next(p["expect"] for p in PROXIES if p["record"] is record)


def address(result):
    return "%s:%d" % (result["proxy"]["host"], result["proxy"]["port"])


class Scans(labtest.LabTestCase):
    def finished(self, app, timeout=120):
        app.wait_event(lambda e: e.get("event") == "scan:done", timeout=timeout)
        return app.event_payloads("scan:result")

    def check_verdict(self, result, expect):
        self.assertEqual(result["alive"], expect["alive"], result)
        if expect["alive"]:
            self.assertEqual(result.get("protocol"), expect["protocol"], result)
            self.assertEqual(result.get("anonymity"), expect["anonymity"], result)
            self.assertGreaterEqual(result["confidence"], 1, result)
        else:
            self.assertEqual(result["confidence"], 0, result)
            self.assertTrue(result.get("err"), result)

    def test_full_scan_then_export_and_copy(self):
        app = self.lab.headless_app("full-scan")
        try:
            self.assertIsNone(app.call("StartScan", {"concurrency": 16, "timeoutSec": 3}))
            results = self.finished(app)
            names = [e["event"] for e in app.events]
            self.assertEqual(names[:4], ["scan:meta", "scan:sample", "scan:sources", "scan:found"], names)
            self.assertEqual(names[-1], "scan:done")
            self.assertNotIn("scan:warn", names)  # the public address was found over HTTPS
            self.assertNotIn("scan:error", names)
            meta = app.event_payloads("scan:meta")[0]
            self.assertEqual((meta["sources"], meta["verified"], meta["totalActive"]), (5, 2, 7))
            self.assertEqual(app.event_payloads("scan:found"), [len(LISTED)])

            self.assertEqual(len(results), len(LISTED))
            for result in results:
                key = (address(result), result["proxy"]["protocol"])
                with self.subTest(key=key):
                    self.assertIn(key, LISTED)
                    self.check_verdict(result, expectation(LISTED[key]))
                    self.assertEqual(result["history"]["checks"], 1)
                    self.assertEqual(result["history"]["passes"], 1 if result["alive"] else 0)

            with open(os.path.join(app.config_dir, "history.json"), encoding="utf-8") as f:
                history = json.load(f)
            self.assertEqual(set(history), {a for a, _ in LISTED})
            with open(os.path.join(app.config_dir, "proxies.json"), encoding="utf-8") as f:
                pool = json.load(f)
            self.assertEqual(len(pool), len(LISTED))

            alive = sorted(address(r) for r in results if r["alive"])
            path = app.call("Export", "ip_port", {"onlyWorking": True})
            self.assertEqual(os.path.basename(path), "proxies.txt")
            with open(path, encoding="utf-8") as f:
                self.assertEqual(sorted(f.read().splitlines()), alive)

            path = app.call("Export", "csv", {"anonymity": "Transparent"})
            self.assertEqual(os.path.basename(path), "proxies.csv")
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            self.assertEqual(lines[0], "host,port,protocol,country,latency_ms,anonymity,alive,hosting,blacklisted,"
                                       "asn,org,city,region,fraud_score,fraud_risk")
            self.assertEqual(len(lines), 3)  # header, the squid proxy, and the final line feed
            self.assertTrue(lines[1].startswith("203.0.113.12,3128,http,"), lines)
            self.assertEqual(lines[2], "")

            self.assertEqual(app.call("CopyFiltered", "group_proto", {"onlyWorking": True}), len(alive))
            copied = [m["clipboard"] for m in app.other if "clipboard" in m]
            self.assertEqual(copied[-1].split("\n")[0], "# http (4)")
            self.assertIn("\n\n# socks4 (1)\n203.0.113.15:1080\n\n# socks5 (1)\n203.0.113.13:1080\n", copied[-1])

            self.assertEqual(app.call("CopyFiltered", "json", {"protocol": "SOCKS4"}), 1)
            exported = json.loads([m["clipboard"] for m in app.other if "clipboard" in m][-1])
            streamed = [r for r in results if r.get("protocol") == "socks4"]
            for r in streamed:
                r.pop("history")
                r.pop("confidence")
            self.assertEqual(exported, streamed)

            with self.assertRaisesRegex(Exception, "^nothing to export yet$"):
                app.call("Export", "csv", {"country": "nowhere"})
        finally:
            self.assertEqual(app.close(), 0, "the application did not end cleanly")

    def test_list_test_uses_pasted_credentials(self):
        microsocks = by_name("microsocks-auth")
        lines = ["%s:%d:%s:%s" % (microsocks["host"], microsocks["port"], PROXY_USER, PROXY_PASS),
                 "%s:%d" % (microsocks["host"], microsocks["port"]),
                 "socks5://203.0.113.13:1080",
                 "this line names no proxy"]
        app = self.lab.headless_app("list-test")
        try:
            self.assertIsNone(app.call("TestList", "\n".join(lines), {"concurrency": 4, "timeoutSec": 3}))
            results = self.finished(app)
            names = [e["event"] for e in app.events]
            self.assertEqual(names[0], "scan:found")
            self.assertNotIn("scan:meta", names)
            self.assertEqual(app.event_payloads("scan:found"), [3])
            by_key = {(address(r), r["proxy"].get("user", "")): r for r in results}
            self.assertEqual(len(by_key), 3)
            with_auth = by_key[("203.0.113.14:1080", PROXY_USER)]
            self.assertEqual((with_auth["proxy"]["pass"], with_auth["proxy"]["has_auth"]), (PROXY_PASS, True))
            self.check_verdict(with_auth, {"alive": True, "protocol": "socks5", "anonymity": "elite"})
            self.check_verdict(by_key[("203.0.113.14:1080", "")], {"alive": False})
            # The history counts checks per address: that address was checked twice, and passed once.
            last = max((by_key[("203.0.113.14:1080", u)] for u in ("", PROXY_USER)),
                       key=lambda r: r["history"]["checks"])
            self.assertEqual((last["history"]["checks"], last["history"]["passes"]), (2, 1))
            self.check_verdict(by_key[("203.0.113.13:1080", "")], {"alive": True, "protocol": "socks5",
                                                                   "anonymity": "elite"})
            # The credentials go out with an export that asks for them, never into the stores.
            self.assertIn("203.0.113.14:1080:%s:%s" % (PROXY_USER, PROXY_PASS),
                          app.call("CopyFiltered", "ip_port_auth", {"onlyWorking": True}) and
                          [m["clipboard"] for m in app.other if "clipboard" in m][-1])
            for name in ("history.json", "proxies.json"):
                with open(os.path.join(app.config_dir, name), encoding="utf-8") as f:
                    self.assertNotIn(PROXY_PASS, f.read())
        finally:
            self.assertEqual(app.close(), 0, "the application did not end cleanly")

    def test_killed_scans_leave_whole_stores(self):
        live = [p["record"] for p in PROXIES if p["expect"]["alive"] and "user" not in p["record"]]
        text = "\n".join("%s://%s:%d" % (r.get("protocol", "http"), r["host"], r["port"]) for r in live)
        rng = random.Random(7)
        seen_files = 0
        for attempt in range(12):
            app = self.lab.headless_app("killed-%d" % attempt)
            if attempt:  # every later run starts from the stores the previous ones left
                for name in ("history.json", "proxies.json"):
                    src = os.path.join(self.lab.path("home-killed-%d" % (attempt - 1)), "config", "Quorrel", name)
                    if os.path.exists(src):
                        os.makedirs(app.config_dir, exist_ok=True)
                        with open(src, "rb") as f, open(os.path.join(app.config_dir, name), "wb") as g:
                            g.write(f.read())
            try:
                app.call("TestList", text, {"concurrency": 8, "timeoutSec": 3})
                # Killed at a random moment of the scan, often while the stores are written at its end.
                app.wait_event(lambda e: e.get("event") == "scan:result", timeout=60)
                time.sleep(rng.uniform(0, 0.4))
            finally:
                os.kill(app.proc.pid, signal.SIGKILL)
                app.close()
            for name in ("history.json", "proxies.json"):
                path = os.path.join(app.config_dir, name)
                if os.path.exists(path):
                    seen_files += 1
                    with open(path, encoding="utf-8") as f:
                        self.assertIsInstance(json.load(f), dict, path)  # whole documents only
            leftovers = [n for n in os.listdir(app.config_dir) if n.endswith(".bad")]
            self.assertEqual(leftovers, [])
        self.assertGreater(seen_files, 0, "no kill came late enough to find a written store")


if __name__ == "__main__":
    labtest.main()
