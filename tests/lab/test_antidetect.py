#!/usr/bin/env python3
"""The antidetect hand-off through quorrel-headless --stdio in the lab: stand-ins of the three local
services on their fixed ports in the application's namespace (antidetect_standins.py), the AdsPower host
name answered by a scripted DNS stand-in (loopback, an address elsewhere that must be refused, or no
answer at all), detection, profile creation and import lists over pools of real lab proxies."""

import atexit
import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

import labtest
import lab
from lab import by_name

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "antidetect_standins.py")
BROWSER_TEST = os.path.join(HERE, "..", "ui", "antidetect_panel.test.mjs")
TRAP = "198.51.100.16"  # where the AdsPower name points in the refusal case; a listener there must stay silent
ADSPOWER_NAME_BASE = "local.adspower.net:50325"
CALL_WORKERS = 8  # the threads quorrel-headless --stdio runs calls on

NOT_RUNNING = [
    {"tool": "adspower", "name": "AdsPower", "reachable": False, "canPush": False, "detail": "not running on :50325"},
    {"tool": "dolphin", "name": "Dolphin Anty", "reachable": False, "canPush": False,
     "detail": "not running on :3001 · copy import list"},
    {"tool": "gologin", "name": "GoLogin", "reachable": False, "canPush": False, "detail": "copy import list for GoLogin"},
]
ADSPOWER_READY = dict(NOT_RUNNING[0], reachable=True, canPush=True, detail="ready · local API on " + ADSPOWER_NAME_BASE)
DOLPHIN_RUNNING = dict(NOT_RUNNING[1], reachable=True, detail="running · paste proxies into Dolphin's bulk import")
GOLOGIN_RUNNING = dict(NOT_RUNNING[2], reachable=True, detail="running · paste proxies into a GoLogin profile")

# Three lab proxies of different protocols, one of them IPv6.
THREE = [by_name("tinyproxy-bare"), by_name("microsocks-ipv6"), by_name("dante-socks4-only")]


def list_text(records):
    lines = []
    for r in records:
        host = "[%s]" % r["host"] if ":" in r["host"] else r["host"]
        prefix = r["protocol"] + "://" if r.get("protocol") else ""
        lines.append("%s%s:%d" % (prefix, host, r["port"]))
    return "\n".join(lines)


def addr(result):
    host = result["proxy"]["host"]
    return "%s:%d" % ("[%s]" % host if ":" in host else host, result["proxy"]["port"])


class Antidetect(unittest.TestCase):
    lab = None

    @classmethod
    def setUpClass(cls):
        lab.install_signal_handlers()
        cls.lab = lab.Lab(labtest.program("QRL_HEADLESS_BIN"), bench=True).start()
        atexit.register(cls.lab.stop)
        cls.folder = cls.lab.path("antidetect")
        os.makedirs(cls.folder)
        cls.write("dns.json", {"answer": "127.0.0.1"})
        cls.lab.spawn("antidetect-dns", cls.lab.net, [sys.executable, STANDINS, "dns", lab.DNS_ADDRESS, "5301",
                                                        cls.folder])
        trap = cls.lab.spawn("antidetect-trap", cls.lab.net, [sys.executable, STANDINS, "http", "trap", TRAP,
                                                                "50325", cls.folder])
        cls.lab.wait_port("antidetect-trap", trap, TRAP, 50325)
        cls.apps = {}

    @classmethod
    def tearDownClass(cls):
        if cls.lab is not None:
            cls.lab.stop()

    @classmethod
    def write(cls, name, value):
        tmp = os.path.join(cls.folder, name + ".tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(value, f)
        os.replace(tmp, os.path.join(cls.folder, name))

    def read_lines(self, name):
        try:
            with open(os.path.join(self.folder, name), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def setUp(self):
        self.running = []
        self.write("dns.json", {"answer": "127.0.0.1"})
        self.write("adspower.json", {})
        self.write("down.json", {})
        for name in ("adspower-creates.jsonl", "dolphin.jsonl", "gologin.jsonl", "trap.jsonl", "dns-asked.jsonl"):
            with open(os.path.join(self.folder, name), "w", encoding="utf-8"):
                pass

    def tearDown(self):
        for p in self.running:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait(10)

    # --- stand-ins in the application's namespace ------------------------------------------------------

    def start(self, kind, address, port, name=None):
        argv = [sys.executable, STANDINS, kind] + ([name] if name else []) + [address, str(port), self.folder]
        p = self.lab.spawn("standin-%s-%d" % (name or kind, len(self.running)), self.lab.app, argv)
        self.running.append(p)
        family = socket.AF_INET6 if ":" in address else socket.AF_INET

        def attempt():
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(1)
                s.connect((address, port))
            return True

        deadline = time.monotonic() + 15
        while True:
            try:
                if lab.in_netns(self.lab.app, attempt):
                    return p
            except OSError:
                pass
            self.assertIsNone(p.poll(), "stand-in %s ended" % kind)
            self.assertLess(time.monotonic(), deadline, "stand-in %s is not listening" % kind)
            time.sleep(0.1)

    def adspower(self):
        return self.start("adspower", "127.0.0.1", 50325)

    def dolphin(self, address="127.0.0.1"):
        return self.start("http", address, 3001, "dolphin")

    def gologin(self):
        return self.start("http", "127.0.0.1", 36912, "gologin")

    # --- applications with pools ---------------------------------------------------------------------

    def app_with(self, key, records, alive_at_least):
        """An application whose working pool comes from testing `records`; returns it with its alive results
        in the order they arrived (the pool's order)."""
        if key not in self.apps:
            app = self.lab.headless_app("antidetect-" + key)
            if records:
                self.assertIsNone(app.call("TestList", list_text(records), {"concurrency": 200, "timeoutSec": 5}))
                app.wait_event(lambda e: e.get("event") == "scan:done", timeout=180)
            alive = [r for r in app.event_payloads("scan:result") if r.get("alive")]
            self.assertGreaterEqual(len(alive), alive_at_least)
            self.apps[key] = (app, alive)
        return self.apps[key]

    def detect(self, app):
        started = time.monotonic()
        statuses = app.call("AntidetectDetect", timeout=30)
        return statuses, time.monotonic() - started

    # --- detection -----------------------------------------------------------------------------------

    def test_detection_none_one_all(self):
        app, _ = self.app_with("empty", [], 0)
        statuses, _ = self.detect(app)
        self.assertEqual(statuses, NOT_RUNNING)

        self.gologin()
        statuses, _ = self.detect(app)
        self.assertEqual(statuses, [NOT_RUNNING[0], NOT_RUNNING[1], GOLOGIN_RUNNING])

        self.adspower()
        self.dolphin("127.0.0.1")
        statuses, _ = self.detect(app)
        self.assertEqual(statuses, [ADSPOWER_READY, DOLPHIN_RUNNING, GOLOGIN_RUNNING])
        self.assertIn("local.adspower.net", [q["name"] for q in self.read_lines("dns-asked.jsonl")])
        self.assertEqual([r["path"] for r in self.read_lines("dolphin.jsonl")], ["/v1.0/auth/login-with-token"] * 1)
        self.assertEqual(self.read_lines("dolphin.jsonl")[0]["host"], "localhost:3001")

    def test_dolphin_on_ipv6_localhost(self):
        app, _ = self.app_with("empty", [], 0)
        self.dolphin("::1")
        statuses, _ = self.detect(app)
        self.assertEqual(statuses[1], DOLPHIN_RUNNING)
        self.assertEqual(self.read_lines("dolphin.jsonl")[0]["client"], "::1")

    def test_a_name_answered_with_an_address_elsewhere_is_refused(self):
        self.write("dns.json", {"answer": TRAP})
        app, alive = self.app_with("three", THREE, 3)
        self.adspower()
        statuses, _ = self.detect(app)
        self.assertEqual(statuses[0], dict(ADSPOWER_READY, detail="ready · local API on 127.0.0.1:50325"))
        result = app.call("AntidetectPush", "adspower", timeout=60)
        self.assertEqual(result["pushed"], 3, result)
        self.assertEqual({c["host"] for c in self.read_lines("adspower-creates.jsonl")}, {"127.0.0.1:50325"})
        self.assertIn("local.adspower.net", [q["name"] for q in self.read_lines("dns-asked.jsonl")])
        self.assertEqual(self.read_lines("trap.jsonl"), [])  # nothing ever reached the address elsewhere

    def test_a_new_answer_for_the_name_counts_at_once_on_every_worker(self):
        # Every call worker of the application looks the name up and reaches AdsPower through it: the
        # stand-in holds each status request a second, so the concurrent detections occupy all workers.
        app, _ = self.app_with("three", THREE, 3)
        self.adspower()
        self.write("adspower.json", {"status": "delay"})
        calls = [app.send("AntidetectDetect") for _ in range(CALL_WORKERS + 4)]
        for call in calls:
            self.assertEqual(app.reply(call, 60).get("result", [None])[0], ADSPOWER_READY)
        # The name now points elsewhere: no detection or push that follows, on whichever worker, may still
        # go by the earlier answer.
        self.write("adspower.json", {})
        self.write("dns.json", {"answer": TRAP})
        for _ in range(CALL_WORKERS):
            statuses, _ = self.detect(app)
            self.assertEqual(statuses[0], dict(ADSPOWER_READY, detail="ready · local API on 127.0.0.1:50325"))
        for _ in range(2):
            self.assertEqual(app.call("AntidetectPush", "adspower", timeout=60)["pushed"], 3)
        self.assertEqual({c["host"] for c in self.read_lines("adspower-creates.jsonl")}, {"127.0.0.1:50325"})
        self.assertEqual(self.read_lines("trap.jsonl"), [])

    def test_detection_time_is_bounded_when_the_name_stalls(self):
        app, _ = self.app_with("empty", [], 0)
        self.adspower()
        self.dolphin()
        self.gologin()
        # The name's look-up never gets an answer: AdsPower is still found on 127.0.0.1 in time.
        self.write("dns.json", {"answer": "stall"})
        statuses, took = self.detect(app)
        self.assertEqual(statuses, [dict(ADSPOWER_READY, detail="ready · local API on 127.0.0.1:50325"),
                                    DOLPHIN_RUNNING, GOLOGIN_RUNNING])
        self.assertLess(took, 9)
        # AdsPower's API stalls on both bases: the deadline ends it, and the other two are still found.
        self.write("dns.json", {"answer": "127.0.0.1"})
        self.write("adspower.json", {"status": "slow"})
        statuses, took = self.detect(app)
        self.assertEqual(statuses, [NOT_RUNNING[0], DOLPHIN_RUNNING, GOLOGIN_RUNNING])
        self.assertLess(took, 9)

    # --- push ----------------------------------------------------------------------------------------

    def creates(self):
        return [dict(c, body=json.loads(c["body"])) for c in self.read_lines("adspower-creates.jsonl")]

    def test_push_of_three_creates_their_profiles_in_pool_order(self):
        app, alive = self.app_with("three", THREE, 3)
        self.adspower()
        result = app.call("AntidetectPush", "AdsPower", timeout=60)
        self.assertEqual(result, {"tool": "adspower", "ok": True, "pushed": 3, "copied": 0, "total": 3, "mode": "api",
                                  "message": "created 3 AdsPower profile(s) of 3 working"})
        self.assertEqual(app.event_payloads("antidetect:status")[-1], result)
        creates = self.creates()
        self.assertEqual([c["host"] for c in creates], ["local.adspower.net:50325"] * 3)
        types = {"http": "http", "socks5": "socks5", "socks4": "http", "https": "https"}
        expected = [{"name": "Quorrel " + addr(r), "group_id": "0",
                     "user_proxy_config": {"proxy_soft": "other", "proxy_type": types[r["protocol"]],
                                           "proxy_host": r["proxy"]["host"], "proxy_port": str(r["proxy"]["port"])}}
                    for r in alive]
        self.assertEqual([c["body"] for c in creates], expected)
        self.assertIn("Quorrel [2001:db8::13]:1080", [c["body"]["name"] for c in creates])
        for c in creates:
            self.assertEqual(c["headers"].get("Content-Type"), "application/json")
            self.assertNotIn("User-Agent", c["headers"])

    def test_push_of_two_hundred(self):
        app, alive = self.app_with("many", self.lab.bench_records(230), 200)
        self.adspower()
        result = app.call("AntidetectPush", "adspower", timeout=120)
        self.assertEqual((result["pushed"], result["total"], result["ok"]), (200, 200, True), result)
        names = [c["body"]["name"] for c in self.creates()]
        self.assertEqual(names, ["Quorrel " + addr(r) for r in alive[:200]])

    def test_push_failures(self):
        app, _ = self.app_with("three", THREE, 3)
        self.adspower()
        cases = [
            ("code_msg", False, "AdsPower create failed: Proxy already in use <b>x</b>"),
            ("code", False, "AdsPower create failed: code 9003"),
            ("invalid", False, "AdsPower create failed: bad response (502)"),
            ("huge", False, "AdsPower create failed: bad response (200)"),
        ]
        for mode, ok, message in cases:
            self.write("adspower.json", {"create": mode})
            result = app.call("AntidetectPush", "adspower", timeout=60)
            self.assertEqual((result["ok"], result["pushed"], result["mode"], result["message"]), (ok, 0, "api", message),
                             mode)
        # The first creation outlasts its 6 s; the others are still made.
        self.write("adspower.json", {"create": "slow_first"})
        with open(os.path.join(self.folder, "adspower-creates.jsonl"), "w", encoding="utf-8"):
            pass
        started = time.monotonic()
        result = app.call("AntidetectPush", "adspower", timeout=60)
        self.assertEqual((result["pushed"], result["message"]), (2, "created 2 AdsPower profile(s) of 3 working"))
        self.assertLess(time.monotonic() - started, 30)

    def test_push_without_adspower_and_to_other_tools(self):
        app, _ = self.app_with("three", THREE, 3)
        result = app.call("AntidetectPush", "adspower", timeout=60)
        self.assertEqual(result, {"tool": "adspower", "ok": False, "pushed": 0, "copied": 0, "total": 3, "mode": "copy",
                                  "message": "AdsPower not reachable on :50325 — copy the import list instead"})
        result = app.call("AntidetectPush", " GoLogin ", timeout=60)
        self.assertEqual((result["mode"], result["message"]), ("copy", "use Copy import list for gologin"))

    # --- copy and empty pools ------------------------------------------------------------------------

    def test_copy_formats(self):
        app, alive = self.app_with("three", THREE, 3)
        schemes = {"http": "http", "socks5": "socks5", "socks4": "http", "https": "https"}
        cases = [
            ("dolphin", "Dolphin Anty", ["%s://%s" % (schemes[r["protocol"]], addr(r)) for r in alive]),
            ("gologin", "GoLogin", ["%s:%s" % (addr(r), schemes[r["protocol"]]) for r in alive]),
            ("adspower", "AdsPower", ["%s:%s" % (addr(r), schemes[r["protocol"]]) for r in alive]),
            ("Multilogin", "multilogin", ["%s:%s" % (addr(r), schemes[r["protocol"]]) for r in alive]),
        ]
        for tool, shown, lines in cases:
            before = len(app.other)
            result = app.call("AntidetectCopy", tool)
            self.assertEqual(result, {"tool": tool.lower(), "ok": True, "pushed": 0, "copied": 3, "total": 3,
                                      "mode": "copy", "message": "copied 3 working proxies in %s import format" % shown})
            clipboard = [m["clipboard"] for m in app.other[before:] if "clipboard" in m]
            self.assertEqual(clipboard, ["".join(line + "\n" for line in lines)], tool)
            self.assertEqual(app.call("AntidetectImportText", tool), clipboard[0])
        self.assertIn("socks4", [r["protocol"] for r in alive])

    def test_no_proxies(self):
        app, _ = self.app_with("empty", [], 0)
        self.adspower()
        pushed = app.call("AntidetectPush", "adspower")
        copied = app.call("AntidetectCopy", "dolphin")
        self.assertEqual((pushed["ok"], pushed["message"]), (False, "no working proxies to push — run a scan first"))
        self.assertEqual((copied["ok"], copied["mode"], copied["message"]),
                         (False, "copy", "no working proxies to copy — run a scan first"))
        self.assertEqual(app.event_payloads("antidetect:status")[-2:], [pushed, copied])
        self.assertEqual(self.read_lines("adspower-creates.jsonl"), [])
        self.assertFalse([m for m in app.other if "clipboard" in m])

    # --- the panel in chromium -------------------------------------------------------------------------

    def test_panel_in_chromium(self):
        self.adspower()
        self.dolphin()
        self.gologin()
        home = self.lab.path("home-antidetect-page")
        for sub in ("config", "data", "save"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"))
        log = self.lab.path("log-antidetect-shell.txt")
        with open(log, "ab") as err:
            shell = subprocess.Popen(
                self.lab.ns_argv(self.lab.app, [self.lab.headless, "--web", "--port", "0", "--save-dir",
                                                os.path.join(home, "save")], ca_bundle=True),
                stdout=subprocess.PIPE, stderr=err, env=env, start_new_session=True, text=True)
        self.lab.procs.append(("antidetect-shell", shell, log))
        url = shell.stdout.readline().strip()
        self.assertTrue(url.startswith("http://127.0.0.1:"), url)
        os.makedirs(self.lab.path("home-browser"), exist_ok=True)
        browser_env = dict(os.environ, QRL_PAGE_URL=url, QRL_STANDIN_DIR=self.folder, QRL_TEST_LIST=list_text(THREE),
                           HOME=self.lab.path("home-browser"))
        done = self.lab.app_run(["node", "--test", os.path.abspath(BROWSER_TEST)], timeout=200, env=browser_env)
        print(done.stdout[-20000:])
        if done.returncode != 0:
            print(done.stderr[-5000:])
            print(self.lab.log_tail("antidetect-shell", 40))
        self.assertEqual(done.returncode, 0, "the browser test failed (output above)")
        creates = self.creates()
        self.assertEqual(len([c for c in creates if c["body"]["name"].startswith("Quorrel ")]), 6)


if __name__ == "__main__":
    labtest.main()
