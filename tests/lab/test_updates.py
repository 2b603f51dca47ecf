#!/usr/bin/env python3
"""The update check and the first-scan report through quorrel-headless --stdio, with the program's built-in
service host resolving to the lab's web server: manifests of every kind, redirects within and beyond the
limit, a redirect to loopback, and reports accepted, refused, redirected and never answered. Each test uses
a fresh configuration folder."""

import json
import time

import labtest

HOST = "api.quorrel.app"
MANIFEST = "/appcast.json"
REPORT = "/first_scan.php"
MESSAGE = "Automatic install is coming soon. Opening the download page to update manually."


def manifest(body, status=200, **extra):
    route = {"status": status, "body": body if isinstance(body, str) else json.dumps(body),
             "type": "application/json"}
    route.update(extra)
    return route


def redirect(location, status=302):
    return {"status": status, "headers": {"Location": location}, "body": ""}


def chain(start, hops, final, answer, status=302):
    """Routes from `start` through `hops` redirects on the service host to `final`, which gives `answer`."""
    base = "https://" + HOST
    stops = [start] + ["/hop%d" % i for i in range(1, hops)] + [final]
    routes = {stops[i]: redirect(base + stops[i + 1], status) for i in range(hops)}
    routes[final] = answer
    return routes


class Updates(labtest.LabTestCase):
    def setUp(self):
        self.lab.set_routes({})
        self.log_start = len(self.lab.requests())
        self.app = self.lab.headless_app(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.close_app)

    def close_app(self):
        self.assertEqual(self.app.close(), 0, "the application did not end cleanly")

    def requests(self, path=None):
        return [r for r in self.lab.requests()[self.log_start:]
                if r["host"] == HOST and (path is None or r["path"] == path)]

    def check(self, routes):
        self.lab.set_routes(routes)
        before = len(self.app.event_payloads("update:status"))
        result = self.app.call("CheckForUpdate", timeout=40)
        statuses = self.app.event_payloads("update:status")[before:]
        return result, statuses

    # --- the manifest ---------------------------------------------------------------------------------

    def test_manifest_answers(self):
        cases = [
            ({"version": "0.2.0", "url": "https://quorrel.app/download", "notes": " Faster scans ",
              "mandatory": True},
             {"current": "0.1.14", "latest": "0.2.0", "available": True, "url": "https://quorrel.app/download",
              "notes": "Faster scans", "mandatory": True}),
            ({"version": "0.1.14"}, {"current": "0.1.14", "latest": "0.1.14", "available": False,
                                     "mandatory": False}),
            ({"version": "v0.2.0-beta"}, {"current": "0.1.14", "latest": "v0.2.0-beta", "available": True,
                                          "mandatory": False}),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                result, statuses = self.check({MANIFEST: manifest(body)})
                self.assertEqual(result, expected)
                self.assertEqual(statuses, [expected])  # a successful check also tells the page
        sent = self.requests(MANIFEST)
        self.assertEqual(len(sent), len(cases))  # one request per check, nothing retried
        self.assertEqual(sent[0]["method"], "GET")
        self.assertEqual(sent[0]["scheme"], "https")
        self.assertEqual(sent[0]["headers"].get("User-Agent"), "Quorrel/0.1.14")
        self.assertEqual(sent[0]["headers"].get("Accept"), "application/json")

    def test_failed_checks_tell_nothing(self):
        big = json.dumps({"version": "0.2.0", "notes": "x" * 70000})
        cases = [
            (manifest("", status=304), "update check: status 304"),
            (manifest("gone", status=404), "update check: status 404"),
            (manifest(big), "update check: bad manifest: invalid character in JSON document"),
            (manifest("{not json"), "update check: bad manifest: invalid character in JSON document"),
            (manifest({"url": "https://quorrel.app/download"}), "update check: manifest missing version"),
            (manifest({"version": "  "}), "update check: manifest missing version"),
        ]
        for route, err in cases:
            with self.subTest(err=err, status=route["status"]):
                result, statuses = self.check({MANIFEST: route})
                self.assertEqual(result["err"], err)
                self.assertFalse(result["available"])
                self.assertEqual(statuses, [])
        self.assertEqual(len(self.requests(MANIFEST)), len(cases))

    def test_hostile_download_address_is_never_opened(self):
        self.lab.set_routes({MANIFEST: manifest({"version": "9.0", "url": "javascript:alert(1)",
                                                 "notes": "<img src=x onerror=alert(1)>"})})
        applied = self.app.call("ApplyUpdate", timeout=40)
        self.assertEqual(applied, {"ok": False, "url": "", "message": MESSAGE})
        self.assertEqual([m for m in self.app.other if "openURL" in m], [])
        # The text itself reaches the page unchanged, as text.
        self.assertEqual(self.app.event_payloads("update:status")[-1]["notes"], "<img src=x onerror=alert(1)>")

    def test_apply_opens_the_download_page_through_the_shell(self):
        self.lab.set_routes({MANIFEST: manifest({"version": "0.2.0", "url": "https://quorrel.app/download"})})
        applied = self.app.call("ApplyUpdate", timeout=40)
        self.assertEqual(applied, {"ok": False, "url": "https://quorrel.app/download", "message": MESSAGE})
        self.assertEqual([m for m in self.app.other if "openURL" in m], [{"openURL": "https://quorrel.app/download"}])

    def test_apply_after_a_failed_check_opens_nothing(self):
        self.lab.set_routes({MANIFEST: manifest("gone", status=404)})
        applied = self.app.call("ApplyUpdate", timeout=40)
        self.assertEqual(applied, {"ok": False, "url": "", "message": MESSAGE})
        self.assertEqual([m for m in self.app.other if "openURL" in m], [])

    def test_redirects(self):
        for hops, followed in ((4, True), (5, False)):
            with self.subTest(hops=hops):
                result, statuses = self.check(chain(MANIFEST, hops, "/real.json", manifest({"version": "0.2.0"})))
                if followed:
                    self.assertNotIn("err", result)
                    self.assertTrue(result["available"])
                    self.assertEqual(len(statuses), 1)
                else:
                    self.assertTrue(result["err"].startswith("update check: "), result)
                    self.assertIn("stopped after 4 redirects", result["err"])
                    self.assertEqual(statuses, [])

    def test_redirect_to_loopback_is_refused(self):
        result, statuses = self.check({MANIFEST: redirect("https://127.0.0.1/appcast.json")})
        self.assertIn("refusing to connect to private/loopback address 127.0.0.1", result["err"])
        self.assertEqual(statuses, [])

    # --- the first-scan report ------------------------------------------------------------------------

    def failed_scan(self, app=None):
        """A full scan whose catalogue cannot be loaded; returns once its "scan:done" arrived."""
        app = app or self.app
        before = len(app.event_payloads("scan:done"))
        app.call("StartScan", {})
        deadline = time.monotonic() + 60
        while len(app.event_payloads("scan:done")) <= before:
            self.assertLess(time.monotonic(), deadline, "no scan:done")
            time.sleep(0.05)

    def no_catalogue(self):
        return {"/curated.json": {"status": 404, "body": "no"}, "/curated.json.gz": {"status": 404, "body": "no"}}

    def reports(self, wait_for=None, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            sent = self.requests(REPORT)
            if wait_for is None or len(sent) >= wait_for or time.monotonic() > deadline:
                return sent
            time.sleep(0.1)

    def marker(self):
        with open(self.app.config_dir + "/first_scan.json", encoding="utf-8") as f:
            return f.read()

    def test_report_accepted_once(self):
        routes = self.no_catalogue()
        routes[REPORT] = manifest({"ok": True})
        self.lab.set_routes(routes)
        self.failed_scan()
        sent = self.reports(wait_for=1)
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0]["method"], "POST")
        self.assertEqual(sent[0]["headers"].get("Content-Type"), "application/json")
        self.assertEqual(sent[0]["headers"].get("User-Agent"), "Quorrel/0.1.14")
        payload = json.loads(sent[0]["body"])
        self.assertEqual(list(payload), ["device_id", "version", "os", "attempt", "artifact_err", "sources",
                                         "sources_ok", "scraped", "tested", "alive", "public_ip", "stopped",
                                         "seconds", "prior_data"])
        self.assertEqual(payload["device_id"], self.app.call("DeviceID"))
        self.assertEqual(payload["os"], "linux")
        self.assertEqual(payload["attempt"], 1)
        self.assertNotEqual(payload["artifact_err"], "")
        self.assertLessEqual(len(payload["artifact_err"].encode()), 200)
        self.assertEqual((payload["scraped"], payload["tested"], payload["alive"], payload["public_ip"]),
                         (0, 0, 0, False))
        time.sleep(0.5)
        self.assertIn('"sent":true,"attempts":1,"at":', self.marker())
        # No report after an accepted one.
        self.failed_scan()
        time.sleep(1.5)
        self.assertEqual(len(self.reports()), 1)

    def test_undelivered_reports_stop_after_three(self):
        answers = [manifest({"ok": False}), manifest("oops", status=500),
                   manifest({"ok": True, "pad": "x" * (1 << 20)})]
        routes = self.no_catalogue()
        routes[REPORT] = answers
        self.lab.set_routes(routes)
        for n in range(1, 4):
            self.failed_scan()
            self.assertEqual(len(self.reports(wait_for=n)), n)
            time.sleep(0.3)
            self.assertEqual(self.marker(), '{"sent":false,"attempts":%d,"at":0}' % n)
        self.failed_scan()
        time.sleep(1.5)
        sent = self.reports()
        self.assertEqual([json.loads(r["body"])["attempt"] for r in sent], [1, 2, 3])

    def test_report_redirects(self):
        for hops, accepted in ((4, True), (5, False)):
            with self.subTest(hops=hops):
                app = self.lab.headless_app("report-redirect-%d" % hops)
                try:
                    routes = self.no_catalogue()
                    routes.update(chain(REPORT, hops, "/final", manifest({"ok": True}), status=307))
                    self.lab.set_routes(routes)
                    start = len(self.lab.requests())
                    self.failed_scan(app)
                    time.sleep(2)
                    finals = [r for r in self.lab.requests()[start:] if r["path"] == "/final"]
                    self.assertEqual(len(finals), 1 if accepted else 0)
                    if accepted:
                        self.assertEqual(finals[0]["method"], "POST")
                        self.assertEqual(json.loads(finals[0]["body"])["attempt"], 1)
                    with open(app.config_dir + "/first_scan.json", encoding="utf-8") as f:
                        self.assertIn('"sent":%s' % ("true" if accepted else "false"), f.read())
                finally:
                    self.assertEqual(app.close(), 0)

    def test_report_redirect_to_plain_http_is_refused(self):
        routes = self.no_catalogue()
        routes[REPORT] = redirect("http://%s/final" % HOST, 307)
        routes["/final"] = manifest({"ok": True})
        self.lab.set_routes(routes)
        self.failed_scan()
        time.sleep(2)
        self.assertEqual([r for r in self.lab.requests()[self.log_start:] if r["path"] == "/final"], [])
        self.assertEqual(self.marker(), '{"sent":false,"attempts":1,"at":0}')

    def test_silent_service_does_not_delay_the_scan(self):
        routes = self.no_catalogue()
        routes[REPORT] = manifest({"ok": True}, delay=30)
        self.lab.set_routes(routes)
        started = time.monotonic()
        self.failed_scan()
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(len(self.reports(wait_for=1)), 1)


if __name__ == "__main__":
    labtest.main()
