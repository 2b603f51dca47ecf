#!/usr/bin/python3
"""The service's Debian package as an operator gets it: its metadata passes lintian and systemd's own
check of the unit, and the program unpacked from it, started by the very command its unit runs, serves
from the state folder systemd would give it: the installed source list copied there, the guide, health,
a release, and an orderly end on SIGTERM."""

import http.client
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import unittest

import package_support
from package_support import VERSION, run, wait_until

SOURCE_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data")
UNIT = "lib/systemd/system/quorrel-service.service"


class Unpacked(package_support.Unpacked):
    PATTERN = "quorrel-service_*.deb"

    def unit(self):
        with open(os.path.join(self.root, UNIT)) as f:
            lines = [line.strip() for line in f if "=" in line and not line.startswith("#")]
        return [tuple(line.split("=", 1)) for line in lines]


class Metadata(Unpacked):
    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "quorrel-service")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), "amd64")
        depends = self.field("Depends")
        for library in ("libsqlite3-0", "libcurl4", "libre2-9", "libc6"):
            self.assertRegex(depends, r"(^|, )%s( \(|,|$)" % re.escape(library))
        # The service needs no window: nothing of the desktop's toolkit comes with it.
        self.assertNotIn("libwebkit2gtk", depends)
        self.assertNotIn("libgtk", depends)

    def test_layout(self):
        for path in ("usr/bin/quorrel-service", UNIT, "usr/share/man/man1/quorrel-service.1.gz",
                     "usr/share/doc/quorrel-service/copyright", "usr/share/doc/quorrel-service/changelog.gz",
                     "usr/share/quorrel-service/guide/guide.html"):
            self.assertTrue(os.path.isfile(os.path.join(self.root, path)), path)
        with open(os.path.join(self.root, "usr/share/quorrel-service/sources.json")) as f, \
                open(os.path.join(SOURCE_DATA, "service", "sources.json")) as g:
            self.assertEqual(f.read(), g.read())
        # The desktop program stays in its own package.
        self.assertFalse(os.path.exists(os.path.join(self.root, "usr/bin/quorrel-headless")))

    def test_unit_runs_hardened_as_a_dynamic_user(self):
        settings = self.unit()
        values = {}
        for key, value in settings:
            values.setdefault(key, []).append(value)
        self.assertEqual(values["ExecStart"], ["/usr/bin/quorrel-service serve --http-listen 127.0.0.1:8080"])
        for key, value in (("DynamicUser", "yes"), ("StateDirectory", "quorrel-service"), ("NoNewPrivileges", "yes"),
                           ("ProtectSystem", "strict"), ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
                           ("CapabilityBoundingSet", ""), ("WantedBy", "multi-user.target")):
            self.assertIn(value, values.get(key, []), key)

    def test_systemd_accepts_the_unit(self):
        # Checked with its ExecStart pointing into the unpacked tree, where the program exists.
        folder = tempfile.mkdtemp(prefix="qrl-svc-unit-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(self.root, UNIT)) as f:
            text = f.read()
        text = text.replace("ExecStart=/usr/bin/", "ExecStart=%s/usr/bin/" % self.root)
        unit = os.path.join(folder, "quorrel-service.service")
        with open(unit, "w") as f:
            f.write(text)
        done = run(["systemd-analyze", "verify", "--man=no", unit])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn("quorrel-service.service:", done.stderr)

    def test_manual_page_renders_without_warnings(self):
        done = run(["man", "--warnings", "-E", "UTF-8", "-l",
                    os.path.join(self.root, "usr/share/man/man1/quorrel-service.1.gz")],
                   env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertIn("EXIT STATUS", done.stdout)

    def test_lintian_clean(self):
        done = run(["lintian", "--fail-on", "error,warning", "--suppress-tags", "bad-distribution-in-changes-file",
                    self.deb], timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotRegex(done.stdout, r"^[EW]: ", done.stdout)


class Started(Unpacked):
    """The unit's own command line, run from the unpacked tree with the state folder systemd would make."""

    def get(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
        try:
            connection.request("GET", path)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def answering(self):
        try:
            return self.get("/healthz")
        except OSError:
            return None

    def test_serves_from_its_state_folder_and_ends_on_sigterm(self):
        state = tempfile.mkdtemp(prefix="qrl-svc-state-")
        self.addCleanup(shutil.rmtree, state, True)
        command = dict(self.unit())["ExecStart"]
        argv = shlex.split(command)
        argv[0] = os.path.join(self.root, argv[0].lstrip("/"))
        env = dict(os.environ, STATE_DIRECTORY=state)
        # Serving only: a build would reach for the real lists, which this namespace cannot.
        service = subprocess.Popen(argv + ["--no-schedule"], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: service.poll() is None and service.kill())
        answer = wait_until(self.answering, 30)
        self.assertIsNotNone(answer, "the service did not answer")
        status, body = answer
        self.assertEqual(status, 503)
        self.assertIsNone(json.loads(body)["catalogue"])

        with open(os.path.join(state, "sources.json")) as f, \
                open(os.path.join(self.root, "usr/share/quorrel-service/sources.json")) as g:
            self.assertEqual(f.read(), g.read())
        settings = json.load(open(os.path.join(state, "service.json")))
        self.assertEqual(settings["buildIntervalHours"], 6)

        status, body = self.get("/guide.html")
        self.assertEqual(status, 200)
        self.assertIn(b"<html", body.lower())

        released = run([argv[0], "release", "--version", "0.2.0", "--url", "https://quorrel.app/download"],
                       env=env)
        self.assertEqual(released.returncode, 0, released.stderr)
        manifest = wait_until(lambda: self.get("/appcast.json")[0] == 200 and self.get("/appcast.json"), 5)
        self.assertTrue(manifest, "the release was not served")
        self.assertEqual(json.loads(manifest[1])["version"], "0.2.0")

        service.send_signal(signal.SIGTERM)
        self.assertEqual(service.wait(timeout=30), 0)
        self.assertIn("stopping", service.stderr.read())


if __name__ == "__main__":
    unittest.main()
