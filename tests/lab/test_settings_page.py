#!/usr/bin/env python3
"""The Settings view in Debian's chromium against quorrel-headless --web in the lab: the settings form with
its service addresses, the extended geolocation download from the lab's stand-in, the version line and the
update chip with the manifest served at the stored manifest address. The browser test
(tests/ui/settings_panel.test.mjs) scripts the lab's answers itself through routes.json (QRL_LAB_DIR) and
checks what the user sees."""

import json
import os
import subprocess

import labtest
from lab import month

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_TEST = os.path.join(HERE, "..", "ui", "settings_panel.test.mjs")

# An earlier session's settings, which the form must show.
SETTINGS = {
    "concurrency": 350,
    "timeoutSec": 12,
    "limit": 900,
    "httpsTimeoutSec": 20,
    "retries": 2,
    "judgeEndpoints": ["https://api.ipify.org/", "https://icanhazip.com/"],
    "enrich": True,
    "fraudEnabled": True,
    "fraudProvider": "abuseipdb",
    "startMinimized": True,
    # Public addresses of the lab (its web server answers by path, whatever the name).
    "artifactURL": "https://lists.lab.test/curated.json",
    "updateURL": "https://lists.lab.test/appcast.json",
}


class SettingsPageInLab(labtest.LabTestCase):
    def test_settings_view(self):
        lab = self.lab
        fixtures = lab.path("geo-fixtures")
        os.makedirs(fixtures, exist_ok=True)
        script = os.path.join(labtest.lab.REPO, "tests", "fixtures", "geo", "make_fixtures.pl")
        subprocess.run(["perl", script, fixtures], check=True, timeout=120)

        home = lab.path("home-settings")
        config = os.path.join(home, "config", "Quorrel")
        for sub in (config, os.path.join(home, "data"), os.path.join(home, "save")):
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(config, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(SETTINGS, f)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"))
        # The manifest the start-up check reads; the browser test changes the answers as it goes.
        lab.set_routes({"/appcast.json": {"type": "application/json", "body": json.dumps({
            "version": "0.2.0", "url": "https://quorrel.app/download", "mandatory": True,
            "notes": "<img src=x onerror=\"window.__owned=1\">Faster scans"})}})

        log = lab.path("log-settings-shell.txt")
        with open(log, "ab") as err:
            shell = subprocess.Popen(
                lab.ns_argv(lab.app, [lab.headless, "--web", "--port", "0", "--save-dir",
                                      os.path.join(home, "save")], ca_bundle=True),
                stdout=subprocess.PIPE, stderr=err, env=env, start_new_session=True, text=True)
        lab.procs.append(("settings-shell", shell, log))
        url = shell.stdout.readline().strip()
        self.assertTrue(url.startswith("http://127.0.0.1:"), url)

        os.makedirs(lab.path("home-browser"), exist_ok=True)
        browser_env = dict(os.environ, QRL_PAGE_URL=url, QRL_LAB_DIR=lab.dir, QRL_GEO_FIXTURES=fixtures,
                           QRL_GEO_MONTH=month(0), QRL_CONFIG_DIR=config, HOME=lab.path("home-browser"))
        done = lab.app_run(["node", "--test", os.path.abspath(BROWSER_TEST)], timeout=200, env=browser_env)
        print(done.stdout[-20000:])
        if done.returncode != 0:
            print(done.stderr[-5000:])
            print(lab.log_tail("settings-shell", 40))
        self.assertEqual(done.returncode, 0, "the browser test failed (output above)")


if __name__ == "__main__":
    labtest.main()
