#!/usr/bin/env python3
"""The extended geolocation download through quorrel-headless --stdio, with the program's built-in
download host resolving to the lab's stand-in: month fallback, bodies that are not what they claim, and a
failure after the first file is in place. Each test uses a fresh configuration folder."""

import os
import subprocess

import labtest
from lab import APP_ADDRESS, CallError, month

KINDS = {"asn": "dbip-asn-lite", "city": "dbip-city-lite"}
NOT_A_DATABASE = b"These bytes are not a MaxMind database.\n" * 200


class GeoDownload(labtest.LabTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fixtures = cls.lab.path("geo-fixtures")
        os.mkdir(cls.fixtures)
        script = os.path.join(labtest.lab.REPO, "tests", "fixtures", "geo", "make_fixtures.pl")
        subprocess.run(["perl", script, cls.fixtures], check=True, timeout=120)
        cls.current, cls.previous = month(0), month(-1)

    def setUp(self):
        self.lab.set_routes({})
        self.log_start = len(self.lab.requests())
        self.app = self.lab.headless_app(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.close_app)

    def close_app(self):
        self.assertEqual(self.app.close(), 0, "the application did not end cleanly")

    def path(self, kind, month_text):
        return "/free/%s-%s.mmdb.gz" % (KINDS[kind], month_text)

    def database(self, kind):
        with open(os.path.join(self.fixtures, kind + ".mmdb"), "rb") as f:
            return f.read()

    def serve_database(self, kind, month_text):
        return {self.path(kind, month_text): {"file": os.path.join(self.fixtures, kind + ".mmdb"), "gzip": True,
                                              "type": "application/gzip"}}

    def geo_dir(self):
        return os.path.join(self.app.config_dir, "geoip")

    def installed(self, kind):
        with open(os.path.join(self.geo_dir(), KINDS[kind] + ".mmdb"), "rb") as f:
            return f.read()

    def leftovers(self):
        return [n for n in os.listdir(self.geo_dir()) if n.startswith(".geoip-")]

    def download_requests(self):
        return [r for r in self.lab.requests()[self.log_start:] if r["path"].startswith("/free/")]

    def builtin_url(self, kind):
        return next(u for u in self.lab.endpoints if "/free/%s-" % KINDS[kind] in u)

    def download_error(self):
        with self.assertRaises(CallError) as failure:
            self.app.call("DownloadGeoExtended", timeout=120)
        payloads = self.app.event_payloads("geo:download")
        self.assertEqual(payloads[0], {"phase": "start"})
        self.assertEqual(payloads[-1], {"phase": "error", "err": str(failure.exception)})
        return str(failure.exception)

    def test_a_missing_current_month_falls_back_to_the_previous_one(self):
        routes = {self.path(k, self.current): {"status": 404, "body": "not found"} for k in KINDS}
        for k in KINDS:
            routes.update(self.serve_database(k, self.previous))
        self.lab.set_routes(routes)

        self.assertIsNone(self.app.call("DownloadGeoExtended", timeout=120))
        self.assertEqual(self.app.call("GeoExtendedStatus"), {"asn": True, "city": True})
        for k in KINDS:
            self.assertEqual(self.installed(k), self.database(k))
        self.assertEqual(self.leftovers(), [])

        requests = self.download_requests()
        self.assertEqual([r["path"] for r in requests],
                         [self.path("asn", self.current), self.path("asn", self.previous),
                          self.path("city", self.current), self.path("city", self.previous)])
        for r in requests:
            self.assertEqual((r["scheme"], r["host"], r["client"], r["headers"].get("User-Agent")),
                             ("https", "download.db-ip.com", APP_ADDRESS, "Quorrel/0.1"))

        payloads = self.app.event_payloads("geo:download")
        self.assertEqual((payloads[0], payloads[-1]), ({"phase": "start"}, {"phase": "done"}))
        done = [p["done"] for p in payloads if p["phase"] == "progress"]
        self.assertTrue(all(p["total"] == -1 for p in payloads if p["phase"] == "progress"))
        self.assertEqual(done, sorted(done))
        self.assertEqual(done[-1], len(self.database("asn")) + len(self.database("city")))

    def test_an_html_page_fails_and_keeps_the_installed_file(self):
        routes = {}
        for k in KINDS:
            routes.update(self.serve_database(k, self.current))
        self.lab.set_routes(routes)
        self.assertIsNone(self.app.call("DownloadGeoExtended", timeout=120))

        page = "<!doctype html><html><body>Please sign in to download.</body></html>"
        self.lab.set_routes({self.path("asn", self.current): {"body": page, "type": "text/html"}})
        self.assertEqual(self.download_error(), "download dbip-asn-lite.mmdb: gzip: invalid header")
        self.assertEqual(self.installed("asn"), self.database("asn"))
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.app.call("GeoExtendedStatus"), {"asn": True, "city": True})

    def test_a_body_that_is_not_a_database_leaves_no_temporary_file(self):
        self.lab.set_routes({self.path("asn", self.current): {"body": NOT_A_DATABASE.decode(), "gzip": True}})
        err = self.download_error()
        self.assertTrue(err.startswith("download dbip-asn-lite.mmdb: downloaded file is not a valid mmdb: "), err)
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(os.listdir(self.geo_dir()), [])
        # The first failure ends the download: the city file is not asked for.
        self.assertEqual([r["path"] for r in self.download_requests()], [self.path("asn", self.current)])
        self.assertEqual(self.app.call("GeoExtendedStatus"), {"asn": False, "city": False})

    def test_asn_installed_while_city_fails(self):
        self.lab.set_routes(self.serve_database("asn", self.current))
        err = self.download_error()
        last = self.builtin_url("city")
        if last.endswith(("-%s.mmdb.gz" % self.current, "-%s.mmdb.gz" % self.previous)):
            last = "https://download.db-ip.com" + self.path("city", self.previous)
        self.assertEqual(err, "download dbip-city-lite.mmdb: status 404 for " + last)
        self.assertEqual(self.app.call("GeoExtendedStatus"), {"asn": True, "city": False})
        self.assertEqual(self.installed("asn"), self.database("asn"))
        self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    labtest.main()
