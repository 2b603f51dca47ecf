#!/usr/bin/env python3
"""The maker's service under load, each figure beside a reference measured in the same run (run by hand as
root; results for docs/benchmarks.md, "The maker's service").

  python3 bench/service_compare.py [--build build/bench] [--parts catalogue,reports,build]
                                   [--rounds R] [--seconds S] [--threads T] [--connections C[,C...]]
                                   [--sources N] [--sample N] [--headless PATH] [--curl-loop PATH]
                                   [--builds N:C[,N:C...]] [--quiet-below L] [--quiet-wait SECONDS]

catalogue  GET /curated.json.gz from `quorrel-service serve` beside nginx serving the same bytes from a file,
           on the same machine, with the same wrk settings (T threads, each C connections, S seconds), in
           interleaved rounds (service, nginx, service, nginx, ...). The catalogue is generated: N sources
           of every parser kind and a verified sample of 500 (the published document's shape), placed as
           public/curated.json and its gzip; nginx serves the gzip bytes the service itself serves. Per run:
           requests/s, p50 and p99 latency, the server's CPU per 1,000 requests; then the service's rate as
           a share of nginx's, per round and over the medians. nginx is our own instance (configuration, pid,
           logs and temporary folders in the benchmark's folder, workers as many as cores, like the
           service's threads), tuned as a static file server is: sendfile, an open-file cache, no access
           log, no limit on the requests of a kept-alive connection (the service has none either).
reports    POST /first_scan.php: wrk with bench/service_reports.lua (valid reports, a fresh device id and
           X-Real-IP per request; reportsPerHour raised too), the stored reports counted afterwards with
           `quorrel-service reports` and divided by the run's duration, with wrk's p99; beside the reference
           of the same store's floor: the same rows inserted straight into SQLite (python3's sqlite3, same
           table, same pragmas, one commit per row, one thread) in the same folder, in alternation.
build      `quorrel-service build` in the network lab (tests/lab/lab.py) against the event-driven stand-ins
           (bench/standins, HTTP proxies answering the liveness and echo requests themselves after
           200 ms): sources.json names 20 plain-text lists on the lab's web server that together list N of
           the stand-ins' live proxies, concurrency C, plain-HTTP liveness endpoint; wall time of the whole
           command against the ideal schedule N x 0.4 s / C (as tests/lab/bench_scan.py), the build's CPU
           and peak RSS, the stand-ins' CPU, and with --curl-loop the bare libcurl loop over the same
           proxies first, for the CPU per 1,000 checks. Needs quorrel-headless (any build) for the
           program's built-in addresses, which the lab's resolver answers.

Traffic goes to loopback and to the lab's own namespaces only. Before each part the script waits (up to
--quiet-wait seconds, polling every minute) for the 1-minute load average to fall below --quiet-below,
and every row carries the load when its run began.
"""

import argparse
import contextlib
import gzip
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENT_NICE = -10
REPORTS_LUA = os.path.join(ROOT, "bench", "service_reports.lua")
# The build benchmark, as bench_scan.py: every check is held back 0.2 s at the liveness check and again at
# the header echo, so a live proxy costs a worker at least 0.4 s.
CHECK_DELAY = 0.2
JUDGE = "http://connectivitycheck.gstatic.com/generate_204"
ECHO = "http://httpbin.org/get"
BUILD_LISTS = 20


# --- shared -------------------------------------------------------------------------------------------

def load1():
    return os.getloadavg()[0]


def wait_quiet(label, below, wait):
    """Waits until the 1-minute load average is below `below`, polling every minute for at most `wait`
    seconds; returns the load it starts with."""
    deadline = time.monotonic() + wait
    while True:
        load = load1()
        if load < below:
            print("# %s: load %.2f, quiet" % (label, load), flush=True)
            return load
        if time.monotonic() >= deadline:
            print("# %s: load %.2f after waiting %d s for it to fall below %.1f: measuring anyway" %
                  (label, load, wait, below), flush=True)
            return load
        print("# %s: load %.2f, waiting for it to fall below %.1f" % (label, load, below), flush=True)
        time.sleep(min(60, max(1, deadline - time.monotonic())))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, name, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit("%s ended before it listened (exit %d)" % (name, proc.returncode))
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    sys.exit("%s does not listen on %d" % (name, port))


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task), encoding="utf-8") as f:
                    todo.extend(int(x) for x in f.read().split())
        except OSError:
            pass
    return out


def cpu_seconds(pid):
    total = 0.0
    for p in tree(pid):
        try:
            with open("/proc/%d/stat" % p, encoding="utf-8") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def rss_mib(pid, field="VmRSS"):
    total = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/status" % p, encoding="utf-8") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def client_nice():
    os.nice(CLIENT_NICE)


def parse_duration_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(url, threads, connections, seconds, script=None, script_args=()):
    argv = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", "--timeout", "10s"]
    if script:
        argv += ["-s", script]
    argv.append(url)
    if script_args:
        argv += ["--", *script_args]
    started = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          preexec_fn=client_nice, timeout=seconds + 60)
    wall = time.monotonic() - started
    out = done.stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    total = re.search(r"(\d+) requests in ([\d.]+)(\w+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if done.returncode != 0 or not rps or not p99 or not total:
        sys.exit("wrk: unexpected output:\n" + out)
    duration_s = parse_duration_ms(total.group(2) + total.group(3)) / 1000
    return {"rps": float(rps.group(1)), "p50Ms": parse_duration_ms(p50.group(1)),
            "p99Ms": parse_duration_ms(p99.group(1)), "requests": int(total.group(1)), "seconds": duration_s,
            "wall": wall, "socketErrors": errors.group(1) if errors else "",
            "non2xx": int(non2xx.group(1)) if non2xx else 0}


def stop(proc, sig=signal.SIGTERM, timeout=15):
    """Ends one process this script started (its own session), by its id."""
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(proc.pid, sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(5)


class Service:
    """`quorrel-service serve` on a loopback port of its own over one data folder."""

    def __init__(self, binary, data, log):
        self.port = free_port()
        self.data = data
        self.binary = binary
        with open(log, "ab") as err:
            self.proc = subprocess.Popen([binary, "serve", "--data-dir", data, "--http-listen",
                                          "127.0.0.1:%d" % self.port, "--no-schedule"],
                                         stdin=subprocess.DEVNULL, stdout=err, stderr=err, start_new_session=True)
        wait_port(self.port, self.proc, "quorrel-service")

    def close(self):
        stop(self.proc)


def write_settings(data, **overrides):
    """service.json with the defaults the service writes, changed by `overrides`."""
    settings = {"concurrency": 500, "timeoutSec": 8, "retries": 0, "buildIntervalHours": 6,
                "reportsPerHour": 30, "sourceFetchers": 8, "judgeEndpoints": [], "headerEchoEndpoints": [],
                "addressEchoEndpoints": []}
    settings.update(overrides)
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "service.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f, indent=2)


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for r in rows:
        print("| " + " | ".join(str(x) for x in r) + " |")
    sys.stdout.flush()


# --- the catalogue ------------------------------------------------------------------------------------

def public_address(rng):
    """An address outside every private, loopback, multicast and documentation range."""
    while True:
        a = rng.randint(1, 223)
        if a in (10, 100, 127, 169, 172, 192, 198, 203):
            continue
        return "%d.%d.%d.%d" % (a, rng.randint(0, 255), rng.randint(0, 255), rng.randint(1, 254))


def catalogue_document(n_sources, n_sample, seed=7):
    """A catalogue in the published shape (src/catalog/serialize.cpp, compact): n_sources sources of every
    parser kind and status, with figures, and a verified sample of n_sample proxies."""
    rng = random.Random(seed)
    hosts = ["lists.example.com", "proxies.example.org", "lists.example.net", "api.example.com",
             "cdn.example.io", "free-lists.example.info"]
    statuses = ["active"] * 6 + ["idle"] * 2 + ["unreachable", "failing"]
    sources = []
    for i in range(1, n_sources + 1):
        kind = ("raw_txt", "raw_txt", "regex", "json", "css")[i % 5]
        protocol = ("http", "https", "socks4", "socks5", "")[rng.randrange(5)]
        url = "https://%s/%s/list-%d.%s" % (rng.choice(hosts), rng.choice(("main", "lists", "data", "v2")), i,
                                            {"raw_txt": "txt", "regex": "txt", "json": "json", "css": "html"}[kind])
        if kind == "raw_txt":
            rule = None
        elif kind == "regex":
            rule = r"(?P<host>\d{1,3}(?:\.\d{1,3}){3})\s*[: ]\s*(?P<port>\d{2,5})(?:\s+(?P<protocol>socks[45]|https?))?"
        elif kind == "json":
            rule = {"list": rng.choice(("", "data", "data.items", "proxies")), "host": rng.choice(("ip", "host")),
                    "port": "port", "protocol": rng.choice(("protocol", "type", "protocols"))}
        else:
            rule = {"row": "table#proxylist tbody tr", "host": "td:nth-child(1)", "port": "td:nth-child(2)"}
        status = rng.choice(statuses)
        scraped = rng.randint(50, 20000) if status in ("active", "idle") else 0
        alive = rng.randint(1, max(1, scraped // 8)) if status == "active" else 0
        source = {"id": i, "url": url, "parser_kind": kind}
        if rule is not None or kind == "raw_txt":
            source["parser_rule"] = rule
        source.update({"type_hint": protocol, "yield_pct": round(100.0 * alive / scraped, 4) if scraped else 0,
                       "avg_latency_ms": round(rng.uniform(80, 4000), 3) if alive else 0, "status": status,
                       "rank": i, "alive_count": alive, "scraped_count": scraped,
                       "last_checked": "2026-12-18T06:00:00Z"})
        if i % 17 == 0:
            source["fetch"] = {"method": "POST", "headers": {"Accept": "application/json",
                                                             "Content-Type": "application/x-www-form-urlencoded"},
                               "body": "type=all&country=all&page=1", "charset": ""}
        sources.append(source)
    countries = ["US", "DE", "FR", "BR", "IN", "ID", "RU", "CN", "GB", "NL", "SG", "JP", "VN", "TH", "CO"]
    sample = []
    for _ in range(n_sample):
        sample.append({"host": public_address(rng), "port": rng.choice((80, 8080, 3128, 1080, 4145, 9050, 8888,
                                                                         rng.randint(1024, 65535))),
                       "protocol": rng.choice(("http", "https", "socks4", "socks5")),
                       "country": rng.choice(countries) if rng.random() > 0.05 else None,
                       "anonymity": rng.choice(("elite", "anonymous", "transparent")),
                       "latency_ms": rng.randint(40, 5000), "checked_at": "2026-12-18T06:00:00Z",
                       "uptime_pct": rng.randint(10, 100), "checks": rng.randint(1, 28),
                       "speed_kbps": rng.choice((0, rng.randint(10, 20000)))})
    doc = {"schema_version": 1, "generated_at": "2026-12-18T06:00:00Z", "geoip_db_version": "2026-12-01",
           "total_active_proxies": sum(s["alive_count"] for s in sources) // 3, "sources": sources,
           "verified_sample": sample}
    return json.dumps(doc, separators=(",", ":"))


NGINX_CONF = """daemon off;
master_process on;
worker_processes {workers};
user nobody nogroup;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{
    worker_connections 8192;
}}
http {{
    access_log off;
    server_tokens off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 65;
    keepalive_requests 100000000;
    open_file_cache max=64 inactive=60s;
    open_file_cache_valid 60s;
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    types {{
        application/gzip gz;
        application/json json;
    }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location / {{
            add_header Cache-Control "public, max-age=300";
            add_header X-Content-Type-Options nosniff;
        }}
    }}
}}
"""


class Nginx:
    """Our own nginx: configuration, pid, logs and temporary folders in `folder`, never the system's."""

    def __init__(self, folder, root, workers):
        self.port = free_port()
        self.dir = folder
        os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(NGINX_CONF.format(workers=workers, dir=folder, port=self.port, root=root))
        log = os.path.join(folder, "stderr.log")
        argv = ["nginx", "-p", folder + "/", "-c", conf, "-e", os.path.join(folder, "error.log")]
        check = subprocess.run(argv + ["-t"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if check.returncode != 0:
            sys.exit("nginx -t: " + check.stdout)
        with open(log, "ab") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                         start_new_session=True)
        wait_port(self.port, self.proc, "nginx")

    def close(self):
        stop(self.proc, signal.SIGQUIT)


def fetch(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
        return r.status, dict(r.headers), r.read()


def part_catalogue(args, service_bin, work):
    data = os.path.join(work, "catalogue-data")
    write_settings(data)
    public = os.path.join(data, "public")
    os.makedirs(public)
    document = catalogue_document(args.sources, args.sample)
    with open(os.path.join(public, "curated.json"), "w", encoding="utf-8") as f:
        f.write(document)
    with open(os.path.join(public, "curated.json.gz"), "wb") as f:
        f.write(gzip.compress(document.encode(), 9))
    service = Service(service_bin, data, os.path.join(work, "service-catalogue.log"))
    nginx = None
    try:
        # nginx serves exactly the bytes the service serves (its own gzip of the document).
        status, headers, served = fetch(service.port, "/curated.json.gz")
        if status != 200 or gzip.decompress(served).decode() != document:
            sys.exit("the service does not serve the catalogue it was given")
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "curated.json.gz"), "wb") as f:
            f.write(served)
        nginx = Nginx(os.path.join(work, "nginx"), www, os.cpu_count() or 1)
        status, _, theirs = fetch(nginx.port, "/curated.json.gz")
        if status != 200 or theirs != served:
            sys.exit("nginx does not serve the same bytes")
        print("catalogue: %d sources, %d sample entries, %d bytes, %d gzipped (served by both)" %
              (args.sources, args.sample, len(document), len(served)))
        print("wrk: %d threads, %s connections, %d s a run, %d rounds; service threads and nginx workers: %d" %
              (args.threads, args.connections, args.seconds, args.rounds, os.cpu_count() or 1))
        load = wait_quiet("catalogue", args.quiet_below, args.quiet_wait)
        servers = [("service", service.proc.pid, service.port), ("nginx", nginx.proc.pid, nginx.port)]
        rows, results = [], {}
        for connections in [int(c) for c in args.connections.split(",")]:
            for rnd in range(1, args.rounds + 1):
                for name, pid, port in servers:
                    load = load1()
                    cpu0 = cpu_seconds(pid)
                    w = wrk("http://127.0.0.1:%d/curated.json.gz" % port, args.threads, connections, args.seconds)
                    cpu = cpu_seconds(pid) - cpu0
                    results.setdefault((connections, name), []).append(w)
                    errors = ", ".join(x for x in (w["socketErrors"], "non-2xx %d" % w["non2xx"] if w["non2xx"]
                                                   else "") if x) or "none"
                    rows.append((connections, rnd, name, "{:,.0f}".format(w["rps"]), "%.2f ms" % w["p50Ms"],
                                 "%.2f ms" % w["p99Ms"], "%.3f s" % (cpu * 1000 / max(1, w["requests"])),
                                 "%.0f MiB" % rss_mib(pid), errors, "%.2f" % load))
        table(["connections", "round", "server", "requests/s", "p50", "p99", "server CPU per 1,000", "server RSS",
               "errors", "load"], rows)
        summary = []
        for connections in [int(c) for c in args.connections.split(",")]:
            ours = results[(connections, "service")]
            theirs = results[(connections, "nginx")]
            per_round = ["%.2f" % (a["rps"] / b["rps"]) for a, b in zip(ours, theirs)]
            med_ours = statistics.median(x["rps"] for x in ours)
            med_theirs = statistics.median(x["rps"] for x in theirs)
            summary.append((connections, "{:,.0f}".format(med_ours), "{:,.0f}".format(med_theirs),
                            "%.2f" % (med_ours / med_theirs), ", ".join(per_round),
                            "%.2f / %.2f ms" % (statistics.median(x["p99Ms"] for x in ours),
                                                statistics.median(x["p99Ms"] for x in theirs))))
        table(["connections", "service requests/s (median)", "nginx requests/s (median)", "service / nginx",
               "per round", "p99 service / nginx (median)"], summary)
    finally:
        if nginx:
            nginx.close()
        service.close()


# --- report intake ------------------------------------------------------------------------------------

REFERENCE_SCHEMA = """
CREATE TABLE reports (
  device_id TEXT PRIMARY KEY, version TEXT NOT NULL, os TEXT NOT NULL, attempt INTEGER NOT NULL,
  artifact_err TEXT NOT NULL, sources INTEGER NOT NULL, sources_ok INTEGER NOT NULL, scraped INTEGER NOT NULL,
  tested INTEGER NOT NULL, alive INTEGER NOT NULL, public_ip INTEGER NOT NULL, stopped INTEGER NOT NULL,
  seconds INTEGER NOT NULL, prior_data INTEGER NOT NULL, received_at INTEGER NOT NULL
) WITHOUT ROWID, STRICT;
CREATE INDEX reports_by_time ON reports(received_at);
"""


def reference_inserts(path, seconds, start):
    """Rows of the reports table inserted one commit each for `seconds`, as the store is set up (write-ahead
    log, synchronous NORMAL); returns (rows, seconds)."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA synchronous = NORMAL")
    if not db.execute("SELECT name FROM sqlite_master WHERE name = 'reports'").fetchone():
        db.executescript(REFERENCE_SCHEMA)
    sql = ("INSERT INTO reports (device_id, version, os, attempt, artifact_err, sources, sources_ok, scraped, "
           "tested, alive, public_ip, stopped, seconds, prior_data, received_at) VALUES "
           "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (device_id) DO NOTHING")
    n = 0
    began = time.monotonic()
    deadline = began + seconds
    while time.monotonic() < deadline:
        for _ in range(100):
            i = start + n
            db.execute(sql, ("%032x" % i, "1.4.2", "linux", 1, "", 8, 6 + i % 3, 4000 + i % 997, 4000 + i % 997,
                             150 + i % 61, 1, 0, 90 + i % 40, 0, int(time.time())))
            n += 1
    took = time.monotonic() - began
    db.close()
    return n, took


def stored_reports(service_bin, data):
    done = subprocess.run([service_bin, "reports", "--data-dir", data], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=300)
    if done.returncode != 0:
        sys.exit("quorrel-service reports: " + done.stderr)
    return json.loads(done.stdout)["reports"]


def part_reports(args, service_bin, work):
    data = os.path.join(work, "reports-data")
    # Raised as far as the settings allow; the script also names a new client address per request.
    write_settings(data, reportsPerHour=100000)
    service = Service(service_bin, data, os.path.join(work, "service-reports.log"))
    reference_db = os.path.join(work, "reference.db")
    try:
        status = urllib.request.urlopen(urllib.request.Request(
            "http://127.0.0.1:%d/first_scan.php" % service.port, method="POST",
            data=json.dumps({"device_id": "f" * 32, "version": "1", "os": "linux", "attempt": 1,
                             "artifact_err": "", "sources": 8, "sources_ok": 8, "scraped": 1, "tested": 1,
                             "alive": 1, "public_ip": True, "stopped": False, "seconds": 1,
                             "prior_data": False}).encode(),
            headers={"Content-Type": "application/json"}), timeout=10).status
        if status != 200 or stored_reports(service_bin, data) != 1:
            sys.exit("the service did not store a valid report")
        print("reports: wrk %d threads, %s connections, %d s a run, %d rounds; the store in %s (%s)" %
              (args.threads, args.connections, args.seconds, args.rounds, data, filesystem(data)))
        wait_quiet("reports", args.quiet_below, args.quiet_wait)
        rows, ours, refs = [], {}, []
        ref_start = 0
        for connections in [int(c) for c in args.connections.split(",")]:
            for rnd in range(1, args.rounds + 1):
                load = load1()
                n, took = reference_inserts(reference_db, args.seconds, ref_start)
                ref_start += n
                refs.append(n / took)
                rows.append((connections, rnd, "SQLite alone", "—", "{:,.0f}".format(n / took), "—", "—", "—",
                             "%.2f" % load))
                load = load1()
                before = stored_reports(service_bin, data)
                cpu0 = cpu_seconds(service.proc.pid)
                w = wrk("http://127.0.0.1:%d/first_scan.php" % service.port, args.threads, connections,
                        args.seconds, REPORTS_LUA, [str(random.randrange(1, 2 ** 31))])
                cpu = cpu_seconds(service.proc.pid) - cpu0
                stored = stored_reports(service_bin, data) - before
                rate = stored / w["seconds"]
                ours.setdefault(connections, []).append((rate, n / took, w))
                errors = ", ".join(x for x in (w["socketErrors"], "non-2xx %d" % w["non2xx"] if w["non2xx"]
                                               else "") if x) or "none"
                rows.append((connections, rnd, "service", "{:,}".format(stored), "{:,.0f}".format(rate),
                             "{:,.0f}".format(w["rps"]), "%.2f ms" % w["p99Ms"],
                             "%.3f s; %s" % (cpu * 1000 / max(1, w["requests"]), errors), "%.2f" % load))
        table(["connections", "round", "run", "stored", "stored per second", "wrk requests/s", "p99",
               "service CPU per 1,000; errors", "load"], rows)
        summary = []
        for connections, runs in ours.items():
            rates = [r for r, _, _ in runs]
            summary.append((connections, "{:,.0f}".format(statistics.median(rates)),
                            "{:,.0f}".format(statistics.median(ref for _, ref, _ in runs)),
                            ", ".join("%.2f" % (r / ref) for r, ref, _ in runs),
                            "%.2f ms" % statistics.median(w["p99Ms"] for _, _, w in runs)))
        table(["connections", "stored per second (median)", "SQLite alone per second (median)",
               "service / SQLite alone, per round", "p99 (median)"], summary)
        print("stored in all: %d reports, %d distinct devices" %
              (stored_reports(service_bin, data), distinct_devices(service_bin, data)))
    finally:
        service.close()


def distinct_devices(service_bin, data):
    done = subprocess.run([service_bin, "reports", "--data-dir", data], stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout)["devices"]


def filesystem(path):
    done = subprocess.run(["df", "--output=fstype", path], stdout=subprocess.PIPE, text=True)
    return done.stdout.split()[-1]


# --- the build in the lab -----------------------------------------------------------------------------

def part_build(args, service_bin, work):
    sys.path.insert(0, os.path.join(ROOT, "tests", "lab"))
    import lab  # noqa: E402  (root, network namespaces)

    if not args.headless or not os.path.exists(args.headless):
        sys.exit("the build part needs quorrel-headless (--headless) for the program's built-in addresses")
    lab.install_signal_handlers()
    specs = [tuple(int(x) for x in s.split(":")) for s in args.builds.split(",")]
    with lab.Lab(args.headless, bench=True, standins=args.standins) as the_lab:
        the_lab.set_routes(lab.delayed_check_routes(CHECK_DELAY))
        standins_pid = the_lab.pid_of("bench-standins")
        os.chmod(the_lab.dir, 0o755)
        print("build: quorrel-service build in the lab, stand-ins %s, %d lists on the lab's web server" %
              (args.standins, BUILD_LISTS))
        wait_quiet("build", args.quiet_below, args.quiet_wait)
        rows = []
        for n, c in specs:
            proxies = ["%s:%d" % (a, p) for p in lab.STANDIN_PORTS for a in lab.BENCH_ADDRESSES][:n]
            if len(proxies) < n:
                sys.exit("the stand-ins serve at most %d distinct proxies" % len(proxies))
            ideal = n * 2 * CHECK_DELAY / c
            os.makedirs(the_lab.path("lists"), exist_ok=True)
            sources = []
            for k in range(BUILD_LISTS):
                name = "bench-%d-%d-%d.txt" % (n, c, k)
                with open(the_lab.path("lists", name), "w", encoding="utf-8") as f:
                    f.write("\n".join(proxies[k::BUILD_LISTS]) + "\n")
                sources.append({"id": k + 1, "url": "http://lists.lab.test/lists/" + name, "parser_kind": "raw_txt",
                                "parser_rule": None, "type_hint": "http"})
            reference = None
            if args.curl_loop:
                listing = the_lab.path("candidates-%d.txt" % n)
                with open(listing, "w", encoding="utf-8") as f:
                    f.write("".join("http://%s\n" % p for p in proxies))
                load = load1()
                s0 = cpu_seconds(standins_pid)
                done = the_lab.app_run([os.path.abspath(args.curl_loop), "--proxies", listing, "--judge", JUDGE,
                                        "--echo", ECHO, "--concurrency", str(c), "--timeout-ms", "8000"],
                                       timeout=1800)
                s1 = cpu_seconds(standins_pid)
                if done.returncode != 0:
                    sys.exit("the bare loop failed: %s" % done.stderr[-2000:])
                f = json.loads(done.stdout.strip().splitlines()[-1])
                reference = f["cpuSeconds"] * 1000 / n
                rows.append(("bare loop", n, c, "%.2f s" % f["wallSeconds"], "—", "%.2f s" % ideal,
                             "%.2f" % (ideal / f["wallSeconds"]), "%.3f s" % reference, "1.00",
                             "%d MiB" % (f["peakRssKiB"] // 1024), f["alive"], "%.3f s" % ((s1 - s0) * 1000 / n),
                             "%.2f" % load))
            data = the_lab.path("service-%d-%d" % (n, c))
            write_settings(data, concurrency=c, timeoutSec=8, judgeEndpoints=[JUDGE])
            with open(os.path.join(data, "sources.json"), "w", encoding="utf-8") as f:
                json.dump({"sources": sources}, f, indent=2)
            load = load1()
            s0 = cpu_seconds(standins_pid)
            log_path = the_lab.path("log-service-build-%d-%d.txt" % (n, c))
            started = time.monotonic()
            with open(log_path, "wb") as log:
                proc = subprocess.Popen(the_lab.ns_argv(the_lab.app, [service_bin, "build", "--data-dir", data],
                                                        ca_bundle=True),
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
                _, status, usage = os.wait4(proc.pid, 0)
            wall = time.monotonic() - started
            proc.returncode = os.waitstatus_to_exitcode(status)
            s1 = cpu_seconds(standins_pid)
            with open(log_path, encoding="utf-8", errors="replace") as f:
                log_text = f.read()
            m = re.search(r"build: (.*) \(sources (\d+)/(\d+), candidates (\d+), alive (\d+), (\d+) s\)", log_text)
            if not m:
                sys.exit("the build printed no summary (exit %d): %s" % (proc.returncode, log_text[-2000:]))
            outcome, alive, own = m.group(1), int(m.group(5)), int(m.group(6))
            cpu = usage.ru_utime + usage.ru_stime
            per_k = cpu * 1000 / n
            rows.append(("service build", n, c, "%.2f s" % wall, "%d s" % own, "%.2f s" % ideal,
                         "%.2f" % (ideal / wall), "%.3f s" % per_k,
                         "%.2f" % (per_k / reference) if reference else "—", "%d MiB" % (usage.ru_maxrss // 1024),
                         alive, "%.3f s" % ((s1 - s0) * 1000 / n), "%.2f" % load))
            if outcome != "published" or int(m.group(4)) != n or alive != n:
                rows.append(("", "", "", "outcome: %s; sources fetched %s/%s; candidates %s" %
                             (outcome, m.group(2), m.group(3), m.group(4)), "", "", "", "", "", "", "", "", ""))
        table(["run", "N", "C", "wall", "build's own log (whole s)", "ideal", "ideal / wall", "CPU per 1,000 checks",
               "vs bare loop", "peak RSS", "alive", "stand-ins CPU per 1,000", "load"], rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"), help="the optimised build tree")
    parser.add_argument("--parts", default="catalogue,reports,build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--threads", type=int, default=2, help="wrk threads")
    parser.add_argument("--connections", default="64,256", help="wrk connections, one set of rounds each")
    parser.add_argument("--sources", type=int, default=300, help="sources in the generated catalogue")
    parser.add_argument("--sample", type=int, default=500, help="verified sample entries in the catalogue")
    parser.add_argument("--headless", help="quorrel-headless of any build (the build part)")
    parser.add_argument("--standins", help="bench/standins (default: in --build)")
    parser.add_argument("--curl-loop", help="bench/curl_multi_loop: the bare reference of the build part")
    parser.add_argument("--builds", default="1000:1000,5000:1000,20000:1000", help="N:C of each build run")
    parser.add_argument("--quiet-below", type=float, default=1.0)
    parser.add_argument("--quiet-wait", type=int, default=1800)
    args = parser.parse_args()
    service_bin = os.path.join(os.path.abspath(args.build), "bin", "quorrel-service")
    if not os.path.exists(service_bin):
        sys.exit("no %s: cmake --build %s --target quorrel-service standins" % (service_bin, args.build))
    args.standins = args.standins or os.path.join(os.path.abspath(args.build), "bench", "standins")
    if args.headless is None:
        args.headless = os.path.join(os.path.abspath(args.build), "bin", "quorrel-headless")
    parts = args.parts.split(",")
    if ("catalogue" in parts or "reports" in parts) and shutil.which("wrk") is None:
        sys.exit("wrk is missing: scripts/bootstrap.sh --bench")
    if "catalogue" in parts and shutil.which("nginx") is None and not os.path.exists("/usr/sbin/nginx"):
        sys.exit("nginx is missing: scripts/bootstrap.sh --bench")
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print("# %s, %s, %d cores" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), " ".join(sys.argv[1:]),
                                  os.cpu_count() or 1), flush=True)
    work = tempfile.mkdtemp(prefix="qrl-service-bench-")
    os.chmod(work, 0o755)
    try:
        if "catalogue" in parts:
            part_catalogue(args, service_bin, work)
        if "reports" in parts:
            part_reports(args, service_bin, work)
        if "build" in parts:
            part_build(args, service_bin, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
