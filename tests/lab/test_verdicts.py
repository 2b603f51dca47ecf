#!/usr/bin/env python3
"""Every lab proxy gets the verdict it deserves from the batch tester, run inside the app namespace with
the program's built-in endpoints: the public address comes from the lab's address echo over HTTPS, and
the liveness and echo requests travel through real proxy daemons."""

import json

import labtest
from lab import APP_ADDRESS, PROXIES


class Verdicts(labtest.LabTestCase):
    def probe(self, records, *options, timeout=180):
        argv = [labtest.program("QRL_LAB_PROBE"), "--timeout-ms", "3000", "--workers", "32", *options]
        done = self.lab.app_run(argv, "".join(json.dumps(r) + "\n" for r in records), timeout=timeout)
        self.assertEqual(done.returncode, 0, done.stderr[-4000:])
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        return lines[0], lines[1:]

    def test_every_proxy_gets_the_verdict_it_deserves(self):
        head, results = self.probe([p["record"] for p in PROXIES])
        self.assertEqual(head, {"publicIP": APP_ADDRESS, "discoverError": ""})
        self.assertEqual(len(results), len(PROXIES))
        for proxy, result in zip(PROXIES, results):
            with self.subTest(proxy["name"]):
                expect = proxy["expect"]
                self.assertEqual(result["proxy"], proxy["record"])
                self.assertEqual(result["alive"], expect["alive"], result)
                if expect["alive"]:
                    self.assertEqual(result.get("protocol"), expect["protocol"], result)
                    self.assertEqual(result.get("anonymity"), expect["anonymity"], result)
                    self.assertNotIn("err", result)
                else:
                    self.assertEqual(result.get("err"), "no relay", result)
                    self.assertNotIn("protocol", result)

        log = self.lab.requests()
        # The address was discovered directly (not through a proxy), over verified HTTPS, as the tester.
        discovery = [r for r in log if r["client"] == APP_ADDRESS]
        self.assertTrue(discovery, "no direct request reached the lab")
        self.assertTrue(all(r["scheme"] == "https" and r["headers"].get("User-Agent") == "Quorrel/0.1"
                            for r in discovery), discovery)
        # Some proxies were entered at the HTTPS trace page: TLS through CONNECT and SOCKS, verified
        # against the lab's CA.
        traced = {r["client"] for r in log if r["path"] == "/cdn-cgi/trace" and r["scheme"] == "https"}
        self.assertTrue(traced - {APP_ADDRESS}, "no trace page was fetched through a proxy")
        # The transparent proxy really passed the application's address on.
        forwarded = [r for r in log if r["path"] == "/get" and "X-Forwarded-For" in r["headers"]]
        self.assertTrue(forwarded)
        self.assertTrue(all(r["headers"]["X-Forwarded-For"] == APP_ADDRESS for r in forwarded), forwarded)

    def test_streamed_results_match_and_cover_every_record(self):
        live = [p for p in PROXIES if p["expect"]["alive"]]
        head, results = self.probe([p["record"] for p in live], "--stream", "--workers", "4")
        self.assertEqual(head["publicIP"], APP_ADDRESS)
        by_proxy = {json.dumps(r["proxy"], sort_keys=True): r for r in results}
        self.assertEqual(len(by_proxy), len(live))
        for proxy in live:
            result = by_proxy[json.dumps(proxy["record"], sort_keys=True)]
            self.assertEqual((result["alive"], result.get("protocol"), result.get("anonymity")),
                             (True, proxy["expect"]["protocol"], proxy["expect"]["anonymity"]), proxy["name"])


if __name__ == "__main__":
    labtest.main()
