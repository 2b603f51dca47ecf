#!/usr/bin/env python3
"""Automation through quorrel-headless --stdio in the lab: "Run now" re-checks the working pool and
delivers it to a file, a real FTP server (proftpd with a virtual user) and the lab's webhook receiver; a
failing sink stops none of the others; the password appears in no event; and one real tick of the
scheduler with a shortened minute."""

import json
import os

import labtest

FTP_USER, FTP_PASS = "pusher", "ftp pass:1"
LIST = "203.0.113.10:8888\n203.0.113.11:8888\n203.0.113.22:8080\n"
WORKING = ["203.0.113.10:8888", "203.0.113.11:8888"]


def lines_of(text):
    """The pushed lines, sorted (they follow the current results, in the order their tests finished);
    None when the text does not end with a line break."""
    return sorted(text.splitlines()) if text.endswith("\n") else None


class Automation(labtest.LabTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ftp_home = cls.lab.start_ftp(FTP_USER, FTP_PASS)

    def working_app(self, name):
        app = self.lab.headless_app(name)
        self.assertIsNone(app.call("TestList", LIST, {"concurrency": 4, "timeoutSec": 3}))
        app.wait_event(lambda e: e.get("event") == "scan:done", timeout=120)
        return app

    def settings(self, app, **extra):
        base = {
            "exportEnabled": True, "exportPath": os.path.join(app.home, "out", "working.txt"),
            "ftpEnabled": True, "ftpHost": "ftp.lab.test", "ftpUser": FTP_USER, "ftpPass": FTP_PASS,
            "ftpPath": "/remote/path/proxies.txt",
            "webhookEnabled": True, "webhookURL": "http://hooks.lab.test/hook/T0KEN-%s" % app.home[-6:],
        }
        base.update(extra)
        return base

    def cycle(self, app):
        app.wait_event(lambda e: e.get("event") == "auto:cycle" and e["payload"].get("phase") == "done", timeout=90)
        return [e for e in app.events if e["event"].startswith("auto:") and e["event"] != "auto:status"]

    def hook_requests(self, token):
        return [r for r in self.lab.requests() if r.get("path", "").startswith("/hook/" + token)]

    def test_run_now_delivers_to_all_three_sinks(self):
        app = self.working_app("run-now")
        try:
            saved = app.call("SaveAutomation", self.settings(app))
            self.assertNotIn("ftpPass", saved)  # only GetAutomation shows it
            self.assertEqual(app.call("GetAutomation")["ftpPass"], FTP_PASS)
            self.assertIsNone(app.call("RunAutomationNow"))
            events = self.cycle(app)
            trail = [(e["event"], e["payload"].get("phase") or e["payload"].get("sink"))
                     if isinstance(e["payload"], dict) else (e["event"], e["payload"]) for e in events]
            self.assertEqual(trail, [("auto:cycle", "recheck"), ("auto:cycle", "rechecked"), ("auto:push", "file"),
                                     ("auto:push", "ftp"), ("auto:push", "webhook"), ("auto:cycle", "done")])
            self.assertEqual(events[1]["payload"]["working"], 2)
            self.assertEqual(events[3]["payload"], {"sink": "ftp", "host": "ftp.lab.test",
                                                    "path": "/remote/path/proxies.txt", "count": 2})
            with open(os.path.join(app.home, "out", "working.txt"), encoding="utf-8") as f:
                pushed = f.read()
            self.assertEqual(lines_of(pushed), WORKING)
            with open(os.path.join(self.ftp_home, "remote", "path", "proxies.txt"), encoding="utf-8") as f:
                self.assertEqual(f.read(), pushed)
            commands = self.lab.ftp_commands()
            mkd = [c for c in commands if c.startswith("MKD ")]
            self.assertIn("MKD /remote", mkd)
            self.assertIn("MKD /remote/path", mkd)
            self.assertLess(commands.index("MKD /remote"), commands.index("MKD /remote/path"))
            self.assertIn("STOR /remote/path/proxies.txt", commands)
            hooks = self.hook_requests("T0KEN-" + app.home[-6:])
            self.assertEqual(len(hooks), 1)
            self.assertEqual(hooks[0]["method"], "POST")
            self.assertEqual(hooks[0]["body"], pushed)
            headers = {k.lower(): v for k, v in hooks[0]["headers"].items()}
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
            self.assertEqual(headers["user-agent"], "Quorrel/0.1")
            with open(os.path.join(app.config_dir, "automation.json"), encoding="utf-8") as f:
                self.assertNotIn(FTP_PASS, f.read())
        finally:
            app.close()

    def test_failing_sinks_stop_none_of_the_others(self):
        app = self.working_app("failing")
        token = "FAIL-" + app.home[-6:]
        self.lab.set_routes({"/hook/" + token: {"status": 500}})
        try:
            app.call("SaveAutomation", self.settings(app, ftpPass="wrong pass", webhookURL="http://hooks.lab.test/hook/" + token))
            self.assertIsNone(app.call("RunAutomationNow"))
            events = self.cycle(app)
            names = [e["event"] for e in events]
            self.assertEqual(names, ["auto:cycle", "auto:cycle", "auto:push", "auto:warn", "auto:warn", "auto:cycle"])
            self.assertTrue(events[3]["payload"].startswith("ftp push failed: login: 530"), events[3])
            self.assertEqual(events[4]["payload"], "webhook push failed: status 500")
            self.assertIn("QUIT", self.lab.ftp_commands())
            self.assertNotIn("wrong pass", json.dumps(app.events))
        finally:
            self.lab.set_routes({})
            app.close()

    def test_fresh_scrape_from_the_lab_catalogue(self):
        app = self.lab.headless_app("scrape")
        try:
            settings = app.call("GetSettings")
            settings.update({"timeoutSec": 3, "concurrency": 16})
            app.call("SaveSettings", settings)
            app.call("SaveAutomation", self.settings(app, autoScrape=True, ftpEnabled=False, webhookEnabled=False))
            self.assertIsNone(app.call("RunAutomationNow"))
            events = self.cycle(app)
            phases = [e["payload"]["phase"] for e in events if e["event"] == "auto:cycle"]
            self.assertEqual(phases, ["scrape", "found", "scraped", "done"])
            found = next(e["payload"] for e in events if e["payload"].get("phase") == "found")
            scraped = next(e["payload"] for e in events if e["payload"].get("phase") == "scraped")
            self.assertGreaterEqual(found["candidates"], 9)
            self.assertGreaterEqual(scraped["working"], 4)
            with open(os.path.join(app.home, "out", "working.txt"), encoding="utf-8") as f:
                lines = f.read().splitlines()
            self.assertEqual(len(lines), scraped["working"])
            self.assertIn("203.0.113.10:8888", lines)
            self.assertNotIn("203.0.113.22:8080", lines)  # refused: dead
        finally:
            app.close()

    def test_one_real_tick_with_a_short_minute(self):
        app = self.working_app("tick")
        try:
            app.call("DebugAutomationMinute", 100)
            app.call("SaveAutomation", self.settings(app, enabled=True, intervalMin=5, ftpEnabled=False,
                                                     webhookEnabled=False))
            status = [e["payload"] for e in app.events if e["event"] == "auto:status"]
            self.assertEqual(status[-1], {"running": True, "intervalMin": 5})
            events = self.cycle(app)
            self.assertEqual(events[0]["payload"]["phase"], "recheck")
            self.assertEqual(events[-1]["payload"], {"phase": "done", "working": 2})
            app.call("SaveAutomation", self.settings(app, enabled=False))
        finally:
            app.close()


if __name__ == "__main__":
    labtest.main()
