#!/usr/bin/env python3
"""The catalogue from the program's built-in service address, through quorrel-headless --stdio: plain,
through the ".gz" fallback, and missing; each case with a fresh configuration folder."""

import labtest
from lab import APP_ADDRESS, write_catalogue

URL = "https://api.quorrel.app/curated.json"


class Catalogue(labtest.LabTestCase):
    def seed(self, name, routes):
        self.lab.set_routes(routes)
        before = len(self.lab.requests())
        app = self.lab.headless_app(name)
        try:
            info = app.call("Seed", timeout=90)
        finally:
            self.assertEqual(app.close(), 0, "the application did not end cleanly")
        fetched = [r for r in self.lab.requests()[before:] if r["path"].startswith("/curated.json")]
        for r in fetched:
            self.assertEqual((r["scheme"], r["host"], r["client"], r["headers"].get("User-Agent")),
                             ("https", "api.quorrel.app", APP_ADDRESS, "Quorrel/0.1"))
        return info, [r["path"] for r in fetched]

    def test_seed(self):
        catalogue = write_catalogue(self.lab.dir)  # the same files the lab serves
        urls = [s["url"] for s in catalogue["sources"]]
        cases = [
            ("plain", {}, ["/curated.json"], ""),
            ("gzip-fallback", {"/curated.json": {"status": 404}}, ["/curated.json", "/curated.json.gz"], ""),
            ("blocked-page", {"/curated.json": {"body": "<html>blocked</html>", "type": "text/html"},
                              "/curated.json.gz": {"status": 404}},
             ["/curated.json", "/curated.json.gz"],
             "fetch artifact %s: response was not a valid artifact (blocked or corrupt)" % URL),
            ("missing", {"/curated.json": {"status": 404}, "/curated.json.gz": {"status": 404}},
             ["/curated.json", "/curated.json.gz"], "fetch artifact %s: status 404" % URL),
        ]
        for name, routes, paths, err in cases:
            with self.subTest(name):
                info, fetched = self.seed(name, routes)
                self.assertEqual(fetched, paths)
                if err:
                    self.assertEqual(info.get("err"), err)
                    self.assertEqual(info["sources"], 0)
                    continue
                self.assertNotIn("err", info)
                self.assertEqual((info["sources"], info["verified"], info["totalActive"], info["generatedAt"]),
                                 (len(urls), 2, 7, catalogue["generated_at"]))
                self.assertIsNone(info["sample"][1]["country"])
                self.assertEqual([row["url"] for row in info["sourcesView"]], urls)
                self.assertEqual([row["kind"] for row in info["sourcesView"]], ["raw_txt", "regex", "json", "css", "raw_txt"])

    def test_untrusted_certificate_is_refused(self):
        # Without the lab's authority in the system bundle the same service is an impostor.
        self.lab.set_routes({})
        before = len(self.lab.requests())
        app = self.lab.headless_app("untrusted", trust_lab_ca=False)
        try:
            info = app.call("Seed", timeout=90)
        finally:
            self.assertEqual(app.close(), 0, "the application did not end cleanly")
        self.assertIn("certificate", info.get("err", ""), info)
        self.assertEqual(info["sources"], 0)
        served = [r for r in self.lab.requests()[before:] if r["path"].startswith("/curated.json")]
        self.assertEqual(served, [], "a request got past the TLS handshake")


if __name__ == "__main__":
    labtest.main()
