"""What the package tests share: running a command, waiting for a condition, and a package unpacked into a
private root as dpkg would install it."""

import glob
import os
import shutil
import subprocess
import tempfile
import time
import unittest

VERSION = os.environ.get("QRL_VERSION", "")
PACKAGE_DIR = os.environ.get("QRL_PACKAGE_DIR", "")


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=kwargs.pop("timeout", 300), **kwargs)


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def the_package(pattern):
    debs = glob.glob(os.path.join(PACKAGE_DIR, pattern))
    if len(debs) != 1:
        raise AssertionError("expected one package %s in %s, found %s" % (pattern, PACKAGE_DIR, debs))
    return debs[0]


class Unpacked(unittest.TestCase):
    """The package named by PATTERN unpacked into a private root."""

    PATTERN = "quorrel_*.deb"

    @classmethod
    def setUpClass(cls):
        cls.deb = the_package(cls.PATTERN)
        cls.root = tempfile.mkdtemp(prefix="qrl-pkg-")
        done = run(["dpkg-deb", "-x", cls.deb, cls.root])
        if done.returncode != 0:
            raise AssertionError("dpkg-deb -x: " + done.stderr)
        cls.share = os.path.join(cls.root, "usr", "share")
        cls.bin = os.path.join(cls.root, "usr", "bin")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()
