#!/usr/bin/env python3
"""Automation through quorrel-headless --stdio in the lab: "Run now" re-checks the working pool and
delivers it to a file, a real FTP server (proftpd with a virtual user) and the lab's webhook receiver; a
failing sink stops none of the others; the password appears in no event; one real tick of the scheduler
with a shortened minute. Against hostile stand-ins (automation_standins.py): FTP servers that refuse with
text that is not UTF-8, refuse the upload, never greet, name loopback in their PASV answer, send a reply
without end or never answer the upload; webhook routes that answer 204, redirect to loopback or answer
after 20 s; a save that cancels a cycle part way; a user scan that starts and ends during a refresh."""

import json
import os
import threading
import time

import automation_standins
import lab
import labtest

FTP_USER, FTP_PASS = "pusher", "ftp pass:1"
LIST = "203.0.113.10:8888\n203.0.113.11:8888\n203.0.113.22:8080\n"
WORKING = ["203.0.113.10:8888", "203.0.113.11:8888"]
HELD_PROXY = "%s:%d" % (lab.HELD_PROXY_ADDRESS, lab.HELD_PROXY_PORT)
CANCELLED = "automation cycle cancelled; nothing pushed"


def hostile_ftp(kind):
    return "badftp.lab.test:%d" % automation_standins.FTP_PORTS[kind]


def lines_of(text):
    """The pushed lines, sorted (they follow the current results, in the order their tests finished);
    None when the text does not end with a line break."""
    return sorted(text.splitlines()) if text.endswith("\n") else None


class Automation(labtest.LabTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ftp_home = cls.lab.start_ftp(FTP_USER, FTP_PASS)
        cls.lab.start_automation_standins()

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

    # --- helpers of the hostile cases ---------------------------------------------------------------------

    def wait_from(self, app, start, predicate, timeout):
        """The index of the first event at or after `start` that matches; fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            for i in range(start, len(app.events)):
                if predicate(app.events[i]):
                    return i
            if time.monotonic() > deadline:
                self.fail("no matching event within %ds; events since: %s" % (timeout, app.events[start:]))
            time.sleep(0.05)

    def run_now(self, app):
        """Runs one cycle to its "done"; returns the cycle's events (auto:status left out) and when each
        arrived (time.monotonic())."""
        start = len(app.events)
        self.assertIsNone(app.call("RunAutomationNow"))
        end = self.wait_from(app, start, lambda e: e["event"] == "auto:cycle" and e["payload"]["phase"] == "done", 90)
        picked = [i for i in range(start, end + 1) if app.events[i]["event"] != "auto:status"]
        return [app.events[i] for i in picked], [app.arrived[i] for i in picked]

    def held(self):
        """The held proxy answers nothing while this is active (see automation_standins.py)."""
        test = self
        hold = self.lab.path(automation_standins.HOLD_FILE)

        class Hold:
            def __enter__(self):
                open(hold, "w").close()
                return self

            def __exit__(self, *exc):
                os.remove(hold)

            def wait_for_request(self, before, timeout=30):
                """Waits until the proxy has more requests than `before`: a test through it is under way."""
                deadline = time.monotonic() + timeout
                while self.requests() <= before:
                    if time.monotonic() > deadline:
                        test.fail("the held proxy got no request within %ds" % timeout)
                    time.sleep(0.05)

            @staticmethod
            def requests():
                return sum(1 for r in test.lab.standin_log() if r["who"] == "proxy")

        return Hold()

    def app_with(self, name, listed, timeout_sec=None):
        """An application whose current results come from testing `listed`."""
        app = self.lab.headless_app(name)
        if timeout_sec is not None:
            settings = app.call("GetSettings")
            settings["timeoutSec"] = timeout_sec
            app.call("SaveSettings", settings)
        self.assertIsNone(app.call("TestList", listed, {"concurrency": 4, "timeoutSec": 3}))
        app.wait_event(lambda e: e.get("event") == "scan:done", timeout=120)
        return app

    def current_results(self, app, fmt="json"):
        """The application's current results as CopyFiltered puts them on the clipboard (all of them)."""
        app.call("CopyFiltered", fmt, {})
        return [m["clipboard"] for m in app.other if "clipboard" in m][-1]

    def stored(self, app):
        """The bytes of the check history and the known-proxy pool (None for a file not written)."""
        out = {}
        for name in ("history.json", "proxies.json"):
            try:
                with open(os.path.join(app.config_dir, name), "rb") as f:
                    out[name] = f.read()
            except FileNotFoundError:
                out[name] = None
        return out

    # --- hostile FTP servers and webhook routes -------------------------------------------------------------

    def test_hostile_ftp_servers(self):
        """Each hostile server fails the FTP push with its own text (made printable, the password hidden)
        and quickly, or - PASV naming loopback - gets the upload on the control connection's peer while
        a listener on the application's loopback sees nothing."""
        app = self.working_app("hostile-ftp")
        pasv_port = automation_standins.PASV_PORT
        cases = [
            ("wrong-password", "ftp push failed: login: 530 Kennwort f\ufffdr 'pusher' falsch: ***  [31m\ufffd",
             ["USER pusher", "PASS ***", "QUIT"]),
            ("stor-refused", "ftp push failed: stor: 553 Could not create file.",
             ["USER pusher", "PASS ***", "MKD /drop", "TYPE I", "EPSV", "STOR /drop/proxies.txt", "QUIT"]),
            # It never reads again once its reply starts: the QUIT goes unheard.
            ("endless", "ftp push failed: login: reply too long", ["USER pusher"]),
            ("pasv-loopback", None,
             ["USER pusher", "PASS ***", "MKD /drop", "TYPE I", "EPSV", "PASV", "STOR /drop/proxies.txt", "QUIT"]),
        ]
        try:
            with self.lab.listen(self.lab.app, "127.0.0.1", pasv_port) as loopback:
                for kind, warning, commands in cases:
                    with self.subTest(kind):
                        app.call("SaveAutomation", self.settings(app, exportEnabled=False, webhookEnabled=False,
                                                                 ftpHost=hostile_ftp(kind), ftpPath="/drop/proxies.txt"))
                        events, arrived = self.run_now(app)
                        after = [(e["event"], e["payload"]) for e in events[2:-1]]
                        if warning is None:
                            self.assertEqual(after, [("auto:push", {"sink": "ftp", "host": hostile_ftp(kind),
                                                                    "path": "/drop/proxies.txt", "count": 2})])
                            uploads = [r for r in self.lab.standin_log() if r["who"] == "ftp:" + kind and "upload" in r]
                            self.assertEqual(len(uploads), 1)
                            self.assertEqual(lines_of(uploads[0]["upload"]), WORKING)
                        else:
                            self.assertEqual(after, [("auto:warn", warning)])
                            # Decided by what the server sent, not by a time-out.
                            self.assertLess(arrived[-1] - arrived[1], 10)
                        seen = [r["command"] for r in self.lab.standin_log() if r["who"] == "ftp:" + kind and "command" in r]
                        self.assertEqual(seen, commands)
                self.assertEqual(loopback.connections, [])
            self.assertNotIn(FTP_PASS, json.dumps(app.events))
        finally:
            app.close()

    def test_webhook_no_content_and_redirect_to_loopback(self):
        """204 is a success; a redirect to the application's loopback is not followed: it fails with its
        status, nothing arrives at the listener there, and the URL's token is in no event."""
        app = self.working_app("hooks")
        token = "RDR-" + app.home[-6:]
        listener_port = 2141
        self.lab.set_routes({
            "/hook/204-" + token: {"status": 204},
            "/hook/" + token: {"status": 302, "headers": {"Location": "http://127.0.0.1:%d/hook/%s" % (listener_port, token)}},
        })
        try:
            with self.lab.listen(self.lab.app, "127.0.0.1", listener_port) as loopback:
                for url, outcome in (
                        ("http://hooks.lab.test/hook/204-%s?key=Q-%s" % (token, token), ("auto:push", {"sink": "webhook", "count": 2})),
                        ("http://hooks.lab.test/hook/%s?key=Q-%s" % (token, token), ("auto:warn", "webhook push failed: status 302"))):
                    app.call("SaveAutomation", self.settings(app, exportEnabled=False, ftpEnabled=False, webhookURL=url))
                    events, _ = self.run_now(app)
                    self.assertEqual([(e["event"], e["payload"]) for e in events[2:-1]], [outcome])
                time.sleep(0.5)  # a redirect followed late would still be seen
                self.assertEqual(loopback.connections, [])
            self.assertEqual(len(self.hook_requests("204-" + token)), 1)
            self.assertEqual(len(self.hook_requests(token)), 1)
            self.assertNotIn(token, json.dumps([e for e in app.events if e["event"] != "auto:status"]))
        finally:
            self.lab.set_routes({})
            app.close()

    def test_stalled_servers_end_within_their_bounds(self):
        """A greeting that never comes and an upload never answered end at the 30 s reply bound, a webhook
        slower than 20 s at its own bound; each with its warning, the cycle still reaches "done", and the
        next cycle is not refused as if the stalled one still ran. The three run side by side."""
        slow = "SLOW-%d" % os.getpid()
        self.lab.set_routes({"/hook/" + slow: {"delay": 26}})
        cases = {
            "silent": (dict(ftpHost=hostile_ftp("silent"), webhookEnabled=False), 30,
                       "ftp push failed: dial: read: i/o timeout"),
            "stall": (dict(ftpHost=hostile_ftp("stall"), ftpPath="/stall/proxies.txt", webhookEnabled=False), 30,
                      "ftp push failed: stor: read: i/o timeout"),
            "slow-hook": (dict(ftpEnabled=False, webhookURL="http://hooks.lab.test/hook/%s?key=K-%s" % (slow, slow)),
                          20, 'webhook push failed: Post "http://hooks.lab.test/\u2026": timeout: '),
        }
        apps, results = {}, {}
        try:
            for name in cases:
                apps[name] = self.lab.headless_app("stalled-" + name)
                self.assertIsNone(apps[name].call("TestList", LIST, {"concurrency": 4, "timeoutSec": 3}))
            for name, (extra, _, _) in cases.items():
                app = apps[name]
                app.wait_event(lambda e: e.get("event") == "scan:done", timeout=120)
                app.call("SaveAutomation", self.settings(app, **extra))

            def cycle(name):
                try:
                    results[name] = self.run_now(apps[name])
                except BaseException as e:  # reported on the test's thread
                    results[name] = e

            threads = [threading.Thread(target=cycle, args=(name,)) for name in cases]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            for name, (extra, bound, warning) in cases.items():
                with self.subTest(name):
                    outcome = results.get(name)
                    self.assertIsInstance(outcome, tuple, outcome)
                    events, arrived = outcome
                    kinds = [(e["event"], e["payload"] if e["event"] == "auto:warn" else e["payload"].get("sink") or e["payload"].get("phase"))
                             for e in events]
                    self.assertEqual(kinds[:3], [("auto:cycle", "recheck"), ("auto:cycle", "rechecked"), ("auto:push", "file")])
                    self.assertEqual(kinds[-1], ("auto:cycle", "done"))
                    warn = events[3]["payload"]
                    self.assertEqual(kinds[3][0], "auto:warn")
                    if warning.endswith(": "):
                        self.assertTrue(warn.startswith(warning), warn)
                        self.assertNotIn(slow, warn)
                    else:
                        self.assertEqual(warn, warning)
                    took = arrived[3] - arrived[2]
                    self.assertGreaterEqual(took, bound - 1, warn)
                    self.assertLess(took, bound + 6, warn)
            log = self.lab.standin_log()
            self.assertIn({"who": "ftp:silent", "event": "connect"}, [{k: r[k] for k in r if k != "t"} for r in log])
            stalled = [r for r in log if r["who"] == "ftp:stall" and r.get("path") == "/stall/proxies.txt"]
            self.assertEqual(len(stalled), 1)
            self.assertEqual(lines_of(stalled[0]["upload"]), WORKING)
            self.assertEqual(len(self.hook_requests(slow)), 1)
            # The stalled cycle is over: the next one runs.
            app = apps["stall"]
            app.call("SaveAutomation", self.settings(app, ftpEnabled=False, webhookEnabled=False))
            events, _ = self.run_now(app)
            self.assertNotIn("an automation cycle is already running; skipping", [e["payload"] for e in events])
        finally:
            self.lab.set_routes({})
            for app in apps.values():
                app.close()

    def test_saving_ends_a_stalled_ftp_push_at_once(self):
        """The cycle's token reaches the FTP push: a save while the upload waits for its answer ends the
        cycle within seconds, not at the reply bound."""
        app = self.working_app("stall-save")
        try:
            uploads = lambda: sum(1 for r in self.lab.standin_log() if r["who"] == "ftp:stall" and "upload" in r)  # noqa: E731
            before = uploads()
            app.call("DebugAutomationMinute", 100)
            app.call("SaveAutomation", self.settings(app, enabled=True, intervalMin=5, exportEnabled=False, webhookEnabled=False,
                                                     ftpHost=hostile_ftp("stall"), ftpPath="/stall/saved.txt"))
            deadline = time.monotonic() + 60
            while uploads() == before:
                self.assertLess(time.monotonic(), deadline, "no upload reached the stalled server")
                time.sleep(0.05)
            start = len(app.events)
            saved = time.monotonic()
            app.call("SaveAutomation", self.settings(app, enabled=False))
            end = self.wait_from(app, start, lambda e: e["event"] == "auto:warn" and e["payload"] == CANCELLED, 20)
            self.assertLess(app.arrived[end] - saved, 5)
            warnings = [e["payload"] for e in app.events[start:end + 1] if e["event"] == "auto:warn"]
            self.assertEqual(warnings, ["ftp push failed: stor: context canceled", CANCELLED])
        finally:
            app.close()

    # --- a cycle cancelled part way, a scan during a refresh --------------------------------------------------

    def test_saving_during_a_cycle_changes_nothing(self):
        """A save while the scheduler's cycle tests the pool cancels it: the unfinished tests are neither
        recorded nor published (results, history.json and proxies.json as they were), no sink gets
        anything, and the cycle says it was cancelled."""
        app = self.app_with("cancel", HELD_PROXY + "\n203.0.113.22:8080\n", timeout_sec=20)
        token = "CANCEL-" + app.home[-6:]
        try:
            results, stored = self.current_results(app), self.stored(app)
            self.assertIsNotNone(stored["history.json"])
            self.assertEqual(sorted(r["proxy"]["host"] for r in json.loads(results)), sorted([lab.HELD_PROXY_ADDRESS, "203.0.113.22"]))
            with self.held() as hold:
                before = hold.requests()
                app.call("DebugAutomationMinute", 100)
                start = len(app.events)
                app.call("SaveAutomation", self.settings(app, enabled=True, intervalMin=5, ftpPath="/cancel/proxies.txt",
                                                         webhookURL="http://hooks.lab.test/hook/" + token))
                self.wait_from(app, start, lambda e: e["event"] == "auto:cycle" and e["payload"]["phase"] == "recheck", 30)
                hold.wait_for_request(before)
                saved = time.monotonic()
                app.call("SaveAutomation", self.settings(app, enabled=False))
                end = self.wait_from(app, start, lambda e: e["event"] == "auto:warn" and e["payload"] == CANCELLED, 20)
                self.assertLess(app.arrived[end] - saved, 10)
            time.sleep(0.5)  # anything the cancelled cycle still did would show by now
            cycle = [(e["event"], e["payload"].get("phase") if isinstance(e["payload"], dict) else e["payload"])
                     for e in app.events[start:] if e["event"] != "auto:status"]
            self.assertEqual(cycle, [("auto:cycle", "recheck"), ("auto:warn", CANCELLED)])
            self.assertEqual(self.current_results(app), results)
            self.assertEqual(self.stored(app), stored)
            self.assertFalse(os.path.exists(os.path.join(app.home, "out", "working.txt")))
            self.assertNotIn("STOR /cancel/proxies.txt", self.lab.ftp_commands())
            self.assertEqual(self.hook_requests(token), [])
        finally:
            app.close()

    def test_a_scan_during_a_refresh_keeps_its_results(self):
        """A user scan that starts and ends while "Run now" re-checks the pool: the refresh does not replace
        the scan's results and nothing is pushed."""
        app = self.app_with("scan-during-refresh", HELD_PROXY + "\n", timeout_sec=20)
        token = "SCAN-" + app.home[-6:]
        try:
            app.call("SaveAutomation", self.settings(app, ftpEnabled=False, webhookURL="http://hooks.lab.test/hook/" + token))
            start = len(app.events)
            with self.held() as hold:
                before = hold.requests()
                self.assertIsNone(app.call("RunAutomationNow"))
                hold.wait_for_request(before)
                scan_start = len(app.events)
                self.assertIsNone(app.call("TestList", "203.0.113.11:8888\n", {"concurrency": 2, "timeoutSec": 3}))
                self.wait_from(app, scan_start, lambda e: e["event"] == "scan:done", 60)
                # The refresh is still held: the scan began and ended inside it.
                self.assertNotIn("rechecked", [e["payload"].get("phase") for e in app.events[start:] if e["event"] == "auto:cycle"])
            end = self.wait_from(app, start, lambda e: e["event"] == "auto:warn", 60)
            self.assertEqual(app.events[end]["payload"], "a scan started during re-check; skipping push this cycle")
            rechecked = [e["payload"] for e in app.events[start:end] if e["event"] == "auto:cycle"]
            self.assertEqual(rechecked[-1], {"phase": "rechecked", "working": 1})
            self.assertEqual(self.current_results(app, "ip_port").splitlines(), ["203.0.113.11:8888"])
            time.sleep(0.5)
            self.assertEqual([e for e in app.events[start:] if e["event"] == "auto:push"], [])
            self.assertFalse(os.path.exists(os.path.join(app.home, "out", "working.txt")))
            self.assertEqual(self.hook_requests(token), [])
        finally:
            app.close()


if __name__ == "__main__":
    labtest.main()
