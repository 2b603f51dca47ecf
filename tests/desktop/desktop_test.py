#!/usr/bin/python3
"""The desktop window under a private Xvfb server: the page loads and talks to the application, the
window options hold, a second launch brings the running window back and ends at once, closing either
hides the window or ends the process, and a missing display is reported on standard error."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from Xlib import X, Xutil, display, protocol

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_icon  # noqa: E402
import xwd  # noqa: E402

# The window of the build this test belongs to; CTest names it, so no other build's binary is started.
BIN = os.environ.get("QRL_DESKTOP_BIN", "")
ARTIFACTS = os.environ.get("QRL_ARTIFACT_DIR", tempfile.gettempdir())
# The side bar's mark in the default accent (56, 214, 255) under the first-run overlay's dim layer
# (rgba(4, 5, 7, 0.72)), which a fresh configuration shows: page, style sheet and script all ran.
BRAND_MARK = ((30, 32), (19, 64, 76))
# The error toast's red border, bottom centre: the start-up catalogue call went to the application (which
# has no catalogue service to reach under test) and its failure came back to the page.
ERROR_TOAST = ((640, 793), (255, 93, 93))


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class DesktopWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fbdir = tempfile.mkdtemp(prefix="qrl-fb-")
        read_fd, write_fd = os.pipe()
        cls.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1400x900x24", "-fbdir", cls.fbdir,
             "-nolisten", "tcp"], pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            cls.display_name = ":" + f.readline().strip()
        cls.x = display.Display(cls.display_name)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        cls.xvfb.terminate()
        cls.xvfb.wait(10)
        shutil.rmtree(cls.fbdir, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qrl-desktop-")
        for sub in ("config", "data", "run"):
            os.makedirs(os.path.join(self.home, sub), mode=0o700)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(10)
            p.log.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def env(self, display_name=None):
        env = dict(os.environ)
        env.update(DISPLAY=display_name or self.display_name,
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_RUNTIME_DIR=os.path.join(self.home, "run"))
        return env

    def write_settings(self, **values):
        folder = os.path.join(self.home, "config", "Quorrel")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "settings.json"), "w") as f:
            json.dump(values, f)

    def launch(self, **extra_env):
        log = open(os.path.join(self.home, "stderr-%d.log" % len(self.procs)), "w+b")
        env = self.env()
        env.update(extra_env)
        p = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=log)
        p.log = log
        self.procs.append(p)
        return p

    def stderr_of(self, p):
        p.log.seek(0)
        return p.log.read().decode(errors="replace")

    def second_launch(self):
        started = time.monotonic()
        done = subprocess.run([BIN], env=self.env(), capture_output=True, timeout=30)
        return done.returncode, time.monotonic() - started

    def find_window(self):
        for w in self.x.screen().root.query_tree().children:
            try:
                if w.get_wm_name() == "Quorrel":
                    return w
            except Exception:
                continue
        return None

    def viewable(self, w):
        return w.get_attributes().map_state == X.IsViewable

    def wait_window(self, viewable=True, timeout=30):
        w = wait_until(self.find_window, timeout)
        self.assertIsNotNone(w, "the window did not appear")
        if viewable is not None:
            self.assertTrue(wait_until(lambda: self.viewable(w) == viewable, timeout),
                            "window viewable should be %s" % viewable)
        return w

    def close_window(self, w):
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(event)
        self.x.flush()

    def pixel(self, w, x, y):
        geometry = w.get_geometry()
        origin = w.translate_coords(self.x.screen().root, 0, 0)
        return xwd.Screen(os.path.join(self.fbdir, "Xvfb_screen0")).rgb(-origin.x + x, -origin.y + y) \
            if geometry else None

    def test_page_talks_to_application_and_second_launch_shows_window(self):
        first = self.launch()
        w = self.wait_window()
        geometry = w.get_geometry()
        self.assertEqual((geometry.width, geometry.height), (1280, 820))
        hints = w.get_wm_normal_hints()
        self.assertEqual((hints.min_width, hints.min_height), (1040, 680))
        for (x, y), rgb in (BRAND_MARK, ERROR_TOAST):
            self.assertTrue(wait_until(lambda: self.pixel(w, x, y) == rgb, 60),
                            "page state not reached; pixel at %d,%d is %s" % (x, y, self.pixel(w, x, y)))
        xwd.Screen(os.path.join(self.fbdir, "Xvfb_screen0")).save_png(os.path.join(ARTIFACTS, "desktop-window.png"))

        code, seconds = self.second_launch()
        self.assertEqual(code, 0)
        self.assertLess(seconds, 10)
        self.assertIsNone(first.poll(), "the running copy must keep running")
        self.assertEqual(len([c for c in self.x.screen().root.query_tree().children
                              if c.get_wm_name() == "Quorrel"]), 1, "no second window")

    def test_window_class_and_built_in_icon(self):
        # This copy is not installed, so no icon theme knows its icon: it shows the sizes built into it.
        self.launch(XDG_DATA_DIRS=os.path.join(self.home, "data"))
        w = self.wait_window()
        self.assertEqual(w.get_wm_class(), ("io.quorrel.Quorrel", "io.quorrel.Quorrel"))
        images = wait_until(lambda: window_icon.icon_images(self.x, w), 10)
        self.assertEqual(window_icon.problems(images), [])
        self.assertEqual(sorted(width for width, _, _ in images), [32, 64, 128, 256])

    def test_close_ends_process_by_default(self):
        p = self.launch()
        w = self.wait_window()
        self.close_window(w)
        self.assertEqual(p.wait(30), 0, self.stderr_of(p))

    def test_close_during_a_flood_of_events_ends_cleanly_with_the_stores_written(self):
        # Test builds stream results to the window without pause while QRL_TEST_EVENT_FLOOD is set.
        p = self.launch(QRL_TEST_EVENT_FLOOD="1")
        w = self.wait_window()
        time.sleep(2)
        self.close_window(w)
        self.assertEqual(p.wait(60), 0, self.stderr_of(p))
        self.assertNotIn("AddressSanitizer", self.stderr_of(p))
        self.assertNotIn("CRITICAL", self.stderr_of(p))
        with open(os.path.join(self.home, "config", "Quorrel", "history.json")) as f:
            history = json.load(f)
        self.assertGreater(history["203.0.113.77:8080"]["checks"], 0)

    def test_background_on_close_hides_then_second_launch_shows(self):
        self.write_settings(backgroundOnClose=True)
        p = self.launch()
        w = self.wait_window()
        self.close_window(w)
        self.wait_window(viewable=False)
        self.assertIsNone(p.poll(), "closing must only hide the window")
        code, _ = self.second_launch()
        self.assertEqual(code, 0)
        self.wait_window(viewable=True)
        self.assertIsNone(p.poll())

    def test_start_minimized(self):
        self.write_settings(startMinimized=True)
        self.launch()
        w = self.wait_window(viewable=None)
        hints = wait_until(lambda: w.get_wm_hints(), 10)
        self.assertEqual(hints.initial_state, Xutil.IconicState)

    def test_missing_display_reported_on_stderr(self):
        done = subprocess.run([BIN], env=self.env(display_name=":4999"), capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stderr.decode().startswith("Error: "), done.stderr)


if __name__ == "__main__":
    if not BIN:
        sys.exit("QRL_DESKTOP_BIN must name the window executable of the build under test")
    # The window's start-up calls must find nothing but loopback.
    interfaces = sorted(name for _, name in socket.if_nameindex())
    if interfaces != ["lo"]:
        sys.exit("run through tests/ui/isolated.sh (a network namespace with only loopback); interfaces: %s"
                 % ", ".join(interfaces))
    unittest.main(verbosity=2)
