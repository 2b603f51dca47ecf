"""Shared by the lab's test scenarios: one lab per test module, started before its first test and torn
down after its last, also when a test fails or the run is interrupted."""

import atexit
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lab  # noqa: E402


def program(variable):
    path = os.environ.get(variable, "")
    if not path or not os.access(path, os.X_OK):
        raise lab.LabError("%s must name the built program (CTest sets it)" % variable)
    return path


class LabTestCase(unittest.TestCase):
    lab = None
    lab_options = {}  # keyword arguments of lab.Lab beyond the program

    @classmethod
    def setUpClass(cls):
        lab.install_signal_handlers()
        cls.lab = lab.Lab(program("QRL_HEADLESS_BIN"), **cls.lab_options).start()
        atexit.register(cls.lab.stop)

    @classmethod
    def tearDownClass(cls):
        if cls.lab is not None:
            cls.lab.stop()


def main():
    unittest.main(verbosity=2)
