#!/usr/bin/env python3
"""List tests through quorrel-headless --stdio in the lab with the optional steps of a live proxy switched
on in the settings: blocklist and reverse-name verdicts from the lab's resolver, fraud scores from the lab's
stand-ins for the three reputation services, and throughput through the proxies from its stand-ins for the
speed-test resources."""

import ipaddress
import json
import os
import time

import labtest
from lab import APP_ADDRESS, BLOCKLIST_ZONES, PROXY6_ADDRESS, PROXY_PASS, PROXY_USER

KEY = "lab-key-5f1c09d2"
JSON = "application/json"

# The speed-test resources in the program's order; a proxy at position p in its list starts at p mod 3.
SPEED = [("speed.cloudflare.com", "/__down?bytes=262144"), ("speedtest.tele2.net", "/100KB.zip"),
         ("proof.ovh.net", "/files/100Kb.dat")]


def route_key(endpoint):
    host, path = endpoint
    return "%s %s" % (host, path.split("?")[0])


def ipqs_route(address, *answers):
    return {"ipqualityscore.com /api/json/ip/%s/%s" % (KEY, address): list(answers)}


def answer(status=200, **body):
    return {"status": status, "type": JSON, "body": json.dumps(body)}


def key_of(result):
    return (result["proxy"]["host"], result["proxy"]["port"])


def fraud_fields(result):
    return {k: v for k, v in result.items() if k.startswith("fraud")}


class ReputationAndSpeed(labtest.LabTestCase):
    def configure(self, app, **changes):
        settings = app.call("GetSettings")
        settings.update(changes)
        app.call("SaveSettings", settings)

    def run_list(self, app, lines, timeout=120, **config):
        """One list test to its end; its results by (host, port), and the web and DNS requests it caused."""
        before = {id(e) for e in app.events}
        web, dns = len(self.lab.requests()), len(self.lab.dns_queries())
        self.assertIsNone(app.call("TestList", "\n".join(lines), config))
        app.wait_event(lambda e: e.get("event") == "scan:done" and id(e) not in before, timeout=timeout)
        results = [e["payload"] for e in list(app.events) if e.get("event") == "scan:result" and id(e) not in before]
        by_key = {key_of(r): r for r in results}
        self.assertEqual(len(by_key), len(results), "a proxy was reported twice")
        # The resolver writes its log as it answers; the last answers were given before the scan ended.
        time.sleep(0.3)
        return by_key, self.lab.requests()[web:], self.lab.dns_queries()[dns:]

    def assert_key_kept_secret(self, app):
        """The key is in no event, no reply, not in the log and in no file of the program, settings
        included (they hold it protected)."""
        self.assertNotIn(KEY, json.dumps(app.events))
        self.assertNotIn(KEY, json.dumps(app.other))
        with open(app.stderr_path, encoding="utf-8", errors="replace") as f:
            self.assertNotIn(KEY, f.read())
        files = [os.path.join(d, n) for d, _, names in os.walk(app.home) for n in names]
        self.assertIn(os.path.join(app.config_dir, "settings.json"), files)
        for path in files:
            with open(path, "rb") as f:
                self.assertNotIn(KEY.encode(), f.read(), path)

    def test_blocklists_reverse_names_and_ipqs_scores(self):
        # (line, host, port) -> (hosting, blocklist hits, fraud fields); the reverse names and blocklist
        # answers are lab.PTR_RECORDS and lab.BLOCKLISTED.
        ipqs = {"fraudProvider": "ipqs"}
        cases = [
            ("203.0.113.10:8888", "203.0.113.10", 8888, "residential",  # 10-113-0-203.dsl.example.net
             {"zen.spamhaus.org", "dnsbl.dronebl.org"},
             dict(ipqs, fraudScore=100, fraudRisk="critical", fraudProxy=True, fraudVpn=True, fraudRecentAbuse=True)),
            ("203.0.113.11:8888", "203.0.113.11", 8888, "datacenter",  # static.…; spamcop answers 10.0.0.1
             set(), {}),
            ("203.0.113.12:3128", "203.0.113.12", 3128, "datacenter",  # 203-0-113-12.example.net
             {"bl.spamcop.net"}, {}),
            ("203.0.113.12:3129", "203.0.113.12", 3129, "datacenter",
             {"bl.spamcop.net"}, dict(ipqs, fraudScore=30, fraudRisk="medium", fraudTor=True)),
            ("203.0.113.13:1080", "203.0.113.13", 1080, None, set(), dict(ipqs, fraudRisk="low")),  # mail.example.org
            ("socks5://203.0.113.13:1081", "203.0.113.13", 1081, None, set(), dict(ipqs, fraudRisk="low")),
            # Its reverse look-up never gets an answer: the time-out leaves no verdict, and the deadline it
            # used up also ends the blocklist queries (zen lists it).
            ("203.0.113.14:1080:%s:%s" % (PROXY_USER, PROXY_PASS), "203.0.113.14", 1080, None, set(),
             dict(ipqs, fraudScore=60, fraudRisk="high")),
            ("203.0.113.15:1080", "203.0.113.15", 1080, "datacenter", set(), {}),  # no PTR record; service 404
            ("socks5://[%s]:1080" % PROXY6_ADDRESS, PROXY6_ADDRESS, 1080, None, set(), {}),
        ]
        routes = {}
        routes.update(ipqs_route("203.0.113.10", answer(success=True, fraud_score=130, proxy=True, vpn=True,
                                                        tor=False, recent_abuse=True)))
        routes.update(ipqs_route("203.0.113.11", answer(success=False, fraud_score=90)))
        # Answered 503 once: the first proxy on the address gets no score, the second asks again.
        routes.update(ipqs_route("203.0.113.12", answer(503, message="busy"),
                                 answer(success=True, fraud_score=30, tor=True)))
        routes.update(ipqs_route("203.0.113.13", answer(success=True, fraud_score=0)))
        routes.update(ipqs_route("203.0.113.14", answer(success=True, fraud_score=60)))
        # What an IPv6 proxy would get if it were scored, and a proxy found dead must not be asked about.
        routes.update(ipqs_route(PROXY6_ADDRESS, answer(success=True, fraud_score=99)))
        routes.update(ipqs_route("203.0.113.22", answer(success=True, fraud_score=99)))
        self.lab.set_routes(routes)

        app = self.lab.headless_app("reputation-ipqs")
        try:
            self.configure(app, enrich=True, fraudEnabled=True, fraudProvider="ipqs", fraudApiKey=KEY)
            lines = [c[0] for c in cases] + ["203.0.113.22:8080"]  # refused: dead
            # One proxy at a time, so the two proxies of one address are scored one after the other.
            results, web, dns = self.run_list(app, lines, concurrency=1, timeoutSec=3)
            self.assertEqual(set(results), {(c[1], c[2]) for c in cases} | {("203.0.113.22", 8080)})
            for line, host, port, hosting, hits, fraud in cases:
                r = results[(host, port)]
                with self.subTest(proxy=line):
                    self.assertTrue(r["alive"], r)
                    self.assertEqual(r.get("hosting"), hosting, r)
                    self.assertEqual(set(r.get("blacklistHits", [])), hits, r)
                    self.assertEqual(len(r.get("blacklistHits", [])), len(hits), r)
                    self.assertEqual(r.get("blacklisted", False), bool(hits), r)
                    self.assertEqual(fraud_fields(r), fraud, r)
            dead = results[("203.0.113.22", 8080)]
            self.assertFalse(dead["alive"])
            self.assertEqual([k for k in dead if k in ("hosting", "blacklisted") or k.startswith("fraud")], [])

            # The service is asked directly, once per address and scan, again after a failure; never about
            # an IPv6 address or a dead proxy.
            asked = [r for r in web if r["host"] == "ipqualityscore.com"]
            for r in asked:
                self.assertEqual((r["scheme"], r["client"], r["method"]), ("https", APP_ADDRESS, "GET"), r)
            per_address = {}
            for r in asked:
                path, _, query = r["path"].partition("?")
                self.assertEqual(query, "fast=true&strictness=0", r)
                prefix, address = path.rsplit("/", 1)
                self.assertEqual(prefix, "/api/json/ip/" + KEY, r)
                per_address[address] = per_address.get(address, 0) + 1
            self.assertEqual(per_address, {"203.0.113.10": 1, "203.0.113.11": 1, "203.0.113.12": 2, "203.0.113.13": 1,
                                           "203.0.113.14": 1, "203.0.113.15": 1})

            # The resolver was asked for the reverse name and the three blocklist names of every live IPv4
            # proxy, and nothing about the IPv6 proxy or the dead one.
            asked_dns = set(dns)
            for address in ("203.0.113.10", "203.0.113.11", "203.0.113.12", "203.0.113.13", "203.0.113.15"):
                reversed_ip = ipaddress.ip_address(address).reverse_pointer[:-len(".in-addr.arpa")]
                with self.subTest(dns=address):
                    self.assertIn(("PTR", reversed_ip + ".in-addr.arpa"), asked_dns)
                    for zone in BLOCKLIST_ZONES:
                        self.assertIn(("A", "%s.%s" % (reversed_ip, zone)), asked_dns)
            self.assertIn(("PTR", "14.113.0.203.in-addr.arpa"), asked_dns)
            self.assertEqual([q for q in dns if "ip6.arpa" in q[1] or "22.113.0.203" in q[1]], [])
            self.assert_key_kept_secret(app)
        finally:
            self.assertEqual(app.close(), 0, "the application did not end cleanly")

    def test_abuseipdb_and_scamalytics_scores(self):
        app = self.lab.headless_app("reputation-others")
        lines = ["203.0.113.10:8888", "203.0.113.11:8888"]
        try:
            self.lab.set_routes({"api.abuseipdb.com /api/v2/check": [
                answer(data={"abuseConfidenceScore": 140, "totalReports": 3, "isTor": False}),
                answer(data={"abuseConfidenceScore": 25, "totalReports": 0, "isTor": True})]})
            self.configure(app, enrich=False, fraudEnabled=True, fraudProvider="abuseipdb", fraudApiKey=KEY)
            results, web, _ = self.run_list(app, lines, concurrency=1, timeoutSec=3)
            self.assertEqual(fraud_fields(results[("203.0.113.10", 8888)]),
                             {"fraudProvider": "abuseipdb", "fraudScore": 100, "fraudRisk": "critical",
                              "fraudRecentAbuse": True})
            self.assertEqual(fraud_fields(results[("203.0.113.11", 8888)]),
                             {"fraudProvider": "abuseipdb", "fraudScore": 25, "fraudRisk": "medium", "fraudTor": True})
            asked = [r for r in web if r["host"] == "api.abuseipdb.com"]
            self.assertEqual([r["path"] for r in asked],
                             ["/api/v2/check?ipAddress=%s&maxAgeInDays=90" % a for a in ("203.0.113.10", "203.0.113.11")])
            for r in asked:
                self.assertEqual((r["scheme"], r["client"]), ("https", APP_ADDRESS), r)
                self.assertEqual(r["headers"].get("Key"), KEY, r)
                self.assertEqual(r["headers"].get("Accept"), JSON, r)
            self.assertNotIn("hosting", results[("203.0.113.10", 8888)])  # enrichment is off

            self.lab.set_routes({"api11.scamalytics.com /v3/": [answer(score=60), answer(score=7, risk="very low")]})
            self.configure(app, fraudProvider="scamalytics")
            results, web, _ = self.run_list(app, lines, concurrency=1, timeoutSec=3)
            self.assertEqual(fraud_fields(results[("203.0.113.10", 8888)]),
                             {"fraudProvider": "scamalytics", "fraudScore": 60, "fraudRisk": "high"})
            self.assertEqual(fraud_fields(results[("203.0.113.11", 8888)]),
                             {"fraudProvider": "scamalytics", "fraudScore": 7, "fraudRisk": "very low"})
            asked = [r for r in web if r["host"] == "api11.scamalytics.com"]
            self.assertEqual([(r["scheme"], r["client"], r["path"]) for r in asked],
                             [("https", APP_ADDRESS, "/v3/?key=%s&ip=%s" % (KEY, a)) for a in ("203.0.113.10", "203.0.113.11")])
            self.assertEqual([r for r in web if r["host"] == "api.abuseipdb.com"], [])
            self.assert_key_kept_secret(app)
        finally:
            self.assertEqual(app.close(), 0, "the application did not end cleanly")

    def speed_requests(self, web):
        """(endpoint index, user agent) of every request for a speed-test resource, in arrival order."""
        out = []
        for r in web:
            for i, (host, path) in enumerate(SPEED):
                if r["host"] == host and r["path"] == path:
                    out.append((i, r["headers"].get("User-Agent")))
        return out

    def test_throughput_through_the_proxies(self):
        app = self.lab.headless_app("speed")
        try:
            self.configure(app, speed=True, enrich=False, fraudEnabled=False)
            # Positions 0, 1 and 2 start at the three resources in turn; the first resource answers 404,
            # so the first proxy falls through to the second.
            self.lab.set_routes({route_key(SPEED[0]): {"status": 404}})
            lines = ["203.0.113.11:8888", "203.0.113.12:3128", "socks5://203.0.113.13:1080"]
            results, web, _ = self.run_list(app, lines, concurrency=3, timeoutSec=5)
            for key, r in results.items():
                with self.subTest(proxy=key):
                    self.assertTrue(r["alive"], r)
                    self.assertGreater(r.get("speed_kbps", 0), 0, r)
            seen = self.speed_requests(web)
            self.assertEqual(sorted(i for i, _ in seen), [0, 1, 1, 2], seen)
            self.assertEqual({ua for _, ua in seen}, {"Quorrel/0.1"})

            # 206 Partial Content counts like 200.
            self.lab.set_routes({route_key(SPEED[0]): {"status": 206, "body": "x" * 65536}})
            results, web, _ = self.run_list(app, lines[:1], timeoutSec=5)
            self.assertGreater(results[("203.0.113.11", 8888)].get("speed_kbps", 0), 0)
            self.assertEqual([i for i, _ in self.speed_requests(web)], [0])

            # 5,000 bytes are too few to measure, a 404 gives nothing: every resource is tried, no figure.
            self.lab.set_routes({route_key(SPEED[0]): {"body": "x" * 5000}, route_key(SPEED[1]): {"status": 404},
                                 route_key(SPEED[2]): {"body": "x" * 5000}})
            results, web, _ = self.run_list(app, lines[:1], timeoutSec=5)
            r = results[("203.0.113.11", 8888)]
            self.assertTrue(r["alive"], r)
            self.assertNotIn("speed_kbps", r)
            self.assertEqual([i for i, _ in self.speed_requests(web)], [0, 1, 2])

            # 20,000 bytes, then nothing: the 8-second deadline ends the download (the request's own time-out
            # is longer) and the bytes received give 20,000 / 8 / 1,024 = 2.44, truncated to 2.
            self.lab.set_routes({route_key(SPEED[0]): {"body": "x" * 20000, "length": 262144, "stall": 15}})
            started = time.monotonic()
            results, web, _ = self.run_list(app, lines[:1], timeoutSec=10)
            self.assertGreaterEqual(time.monotonic() - started, 8)
            self.assertEqual(results[("203.0.113.11", 8888)].get("speed_kbps"), 2, results)
            self.assertEqual([i for i, _ in self.speed_requests(web)], [0])
        finally:
            self.assertEqual(app.close(), 0, "the application did not end cleanly")


if __name__ == "__main__":
    labtest.main()
