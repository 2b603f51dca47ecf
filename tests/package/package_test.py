#!/usr/bin/python3
"""The Debian package as a user gets it: its metadata passes the desktop's own validators and lintian,
every dependency it declares is installed, and the programs unpacked from it start: the headless program
answers a call, and the window appears with its title, class and the themed icon from the package."""

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

from Xlib import X, display

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import window_icon  # noqa: E402
from package_support import VERSION, Unpacked, run, wait_until  # noqa: E402

APP_ID = "io.quorrel.Quorrel"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("%s is not a PNG" % path)
    return struct.unpack(">II", head[16:24])


class Metadata(Unpacked):
    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "quorrel")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), "amd64")
        # Computed from the executables, so the WebKit and GTK libraries they link are among them.
        depends = self.field("Depends")
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libsodium23", "libre2-9", "libc6"):
            self.assertRegex(depends, r"(^|, )%s( \(|,|$)" % re.escape(library))

    def test_layout(self):
        expected = ["usr/bin/quorrel", "usr/bin/quorrel-headless",
                    "usr/share/applications/%s.desktop" % APP_ID,
                    "usr/share/metainfo/%s.metainfo.xml" % APP_ID,
                    "usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
                    "usr/share/man/man1/quorrel.1.gz", "usr/share/man/man1/quorrel-headless.1.gz",
                    "usr/share/doc/quorrel/copyright", "usr/share/doc/quorrel/changelog.gz"]
        for path in expected:
            self.assertTrue(os.path.isfile(os.path.join(self.root, path)), path)
        # The window opens the user guide from here (src/shell/desktop): the page and every file it names.
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "guide")
        shipped = sorted(n for n in os.listdir(source) if n.endswith((".html", ".css", ".png")))
        self.assertIn("guide.html", shipped)
        self.assertEqual(sorted(os.listdir(os.path.join(self.share, "quorrel", "guide"))), shipped)
        for exe in ("quorrel", "quorrel-headless"):
            self.assertTrue(os.access(os.path.join(self.bin, exe), os.X_OK), exe)

    def test_icons_rendered_at_their_sizes(self):
        for size in ICON_SIZES:
            path = os.path.join(self.share, "icons", "hicolor", "%dx%d" % (size, size), "apps", APP_ID + ".png")
            self.assertEqual(png_size(path), (size, size), path)

    def test_desktop_entry_validates_and_names_the_window(self):
        path = os.path.join(self.share, "applications", APP_ID + ".desktop")
        done = run(["desktop-file-validate", path])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn("error:", done.stdout)
        with open(path) as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(entry["Exec"], "quorrel")
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertEqual(entry["StartupWMClass"], APP_ID)
        self.assertEqual(entry["Categories"], "Network;Utility;")

    def test_metainfo_validates(self):
        path = os.path.join(self.share, "metainfo", APP_ID + ".metainfo.xml")
        done = run(["appstreamcli", "validate", "--explain", "--no-net", "--strict", path])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(path) as f:
            text = f.read()
        self.assertIn('<release version="%s"' % VERSION, text)
        self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % APP_ID, text)

    def test_manual_pages_render_without_warnings(self):
        for page in ("quorrel.1.gz", "quorrel-headless.1.gz"):
            path = os.path.join(self.share, "man", "man1", page)
            done = run(["man", "--warnings", "-E", "UTF-8", "-l", path],
                       env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stderr, "", page)
            self.assertIn("EXIT STATUS", done.stdout)

    def test_lintian_clean(self):
        done = run(["lintian", "--fail-on", "error,warning", "--suppress-tags", "bad-distribution-in-changes-file",
                    self.deb], timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotRegex(done.stdout, r"^[EW]: ", done.stdout)


class Installed(Unpacked):
    def test_every_dependency_is_installed(self):
        depends = self.field("Depends")
        self.assertTrue(depends)
        for group in depends.split(","):
            alternatives = [a.strip() for a in group.split("|")]
            self.assertTrue(any(self.installed(a) for a in alternatives), "not installed: " + group.strip())

    def installed(self, relation):
        m = re.fullmatch(r"([a-z0-9+.-]+)(?::any)?(?: \((<<|<=|=|>=|>>) ([^)]+)\))?", relation)
        self.assertIsNotNone(m, relation)
        name, op, version = m.groups()
        done = run(["dpkg-query", "-W", "-f", "${Status}\t${Version}", name])
        if done.returncode != 0 or not done.stdout.startswith("install ok installed"):
            return False
        have = done.stdout.split("\t", 1)[1]
        if op is None:
            return True
        ops = {"<<": "lt", "<=": "le", "=": "eq", ">=": "ge", ">>": "gt"}
        return run(["dpkg", "--compare-versions", have, ops[op], version]).returncode == 0

    def private_env(self, home):
        env = dict(os.environ)
        for sub in ("config", "data", "run"):
            os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"))
        return env

    def test_headless_answers_app_version(self):
        home = tempfile.mkdtemp(prefix="qrl-pkg-home-")
        self.addCleanup(shutil.rmtree, home, True)
        call = json.dumps({"id": 1, "method": "AppVersion", "args": []}) + "\n"
        done = run([os.path.join(self.bin, "quorrel-headless"), "--stdio", "--save-dir", home],
                   input=call, env=self.private_env(home), timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        replies = [json.loads(line) for line in done.stdout.splitlines() if line.startswith('{"id":')]
        self.assertEqual(replies, [{"id": 1, "result": VERSION}])

    def test_window_appears_with_title_class_and_icon(self):
        home = tempfile.mkdtemp(prefix="qrl-pkg-home-")
        self.addCleanup(shutil.rmtree, home, True)
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1400x900x24",
                                 "-nolisten", "tcp"], pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            display_name = ":" + f.readline().strip()

        def stop_xvfb():
            xvfb.terminate()
            xvfb.wait(10)
        self.addCleanup(stop_xvfb)
        x = display.Display(display_name)
        self.addCleanup(x.close)

        env = self.private_env(home)
        # The icon theme is looked up in the unpacked root first, as it would be in /usr/share.
        env.update(DISPLAY=display_name, XDG_DATA_DIRS=self.share + ":/usr/share")
        log = open(os.path.join(home, "stderr.log"), "w+")
        self.addCleanup(log.close)
        window = subprocess.Popen([os.path.join(self.bin, "quorrel")], env=env, stdout=subprocess.DEVNULL,
                                  stderr=log)

        def stop_window():
            if window.poll() is None:
                window.kill()
            window.wait(10)
        self.addCleanup(stop_window)

        def find():
            for w in x.screen().root.query_tree().children:
                try:
                    if w.get_wm_name() == "Quorrel" and window_icon.icon_images(x, w):
                        return w
                except Exception:
                    continue
            return None
        w = wait_until(find, 60)
        log.seek(0)
        self.assertIsNotNone(w, "no window with a title and an icon; stderr: " + log.read())
        self.assertEqual(w.get_wm_class(), (APP_ID, APP_ID))
        self.assertTrue(wait_until(lambda: w.get_attributes().map_state == X.IsViewable, 30))
        images = window_icon.icon_images(x, w)
        self.assertEqual(window_icon.problems(images), [])


if __name__ == "__main__":
    # The unpacked programs' start-up calls must find nothing but loopback.
    interfaces = sorted(name for _, name in socket.if_nameindex())
    if interfaces != ["lo"]:
        sys.exit("run through tests/ui/isolated.sh (a network namespace with only loopback); interfaces: %s"
                 % ", ".join(interfaces))
    unittest.main()
