#!/usr/bin/env python3
"""The real page in Debian's chromium against quorrel-headless --web in the lab: chromium and the program
both run in the app namespace, the page drives a full scan from the lab catalogue and a pasted list, and
the browser test (tests/ui/page_lab.test.mjs) checks what the user sees."""

import os
import signal
import subprocess

import labtest

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_TEST = os.path.join(HERE, "..", "ui", "page_lab.test.mjs")
RESTART_TEST = os.path.join(HERE, "..", "ui", "page_lab_restart.test.mjs")


class PageInLab(labtest.LabTestCase):
    def test_page_drives_scans(self):
        lab = self.lab
        home = lab.path("home-page")
        for sub in ("config", "data", "save"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"))
        os.makedirs(lab.path("home-browser"), exist_ok=True)

        shell, url = self.start_shell(home, env)
        self.run_browser_test(BROWSER_TEST, url, home, timeout=260)
        # A second run of the application on the same configuration offers the first run's proxies.
        os.killpg(shell.pid, signal.SIGTERM)
        shell.wait(timeout=15)
        shell, url = self.start_shell(home, env)
        self.run_browser_test(RESTART_TEST, url, home, timeout=120)

    def start_shell(self, home, env):
        lab = self.lab
        log = lab.path("log-page-shell.txt")
        with open(log, "ab") as err:
            shell = subprocess.Popen(
                lab.ns_argv(lab.app, [lab.headless, "--web", "--port", "0", "--save-dir",
                                      os.path.join(home, "save")], ca_bundle=True),
                stdout=subprocess.PIPE, stderr=err, env=env, start_new_session=True, text=True)
        lab.procs.append(("page-shell", shell, log))
        url = shell.stdout.readline().strip()
        self.assertTrue(url.startswith("http://127.0.0.1:"), url)
        return shell, url

    def run_browser_test(self, script, url, home, timeout):
        lab = self.lab
        browser_env = dict(os.environ, QRL_PAGE_URL=url, QRL_SAVE_DIR=os.path.join(home, "save"),
                           HOME=lab.path("home-browser"))
        done = lab.app_run(["node", "--test", os.path.abspath(script)], timeout=timeout, env=browser_env)
        print(done.stdout[-20000:])
        if done.returncode != 0:
            print(done.stderr[-5000:])
            print(lab.log_tail("page-shell", 40))
        self.assertEqual(done.returncode, 0, "the browser test %s failed (output above)" % script)


if __name__ == "__main__":
    labtest.main()
