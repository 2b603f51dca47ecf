#!/usr/bin/env python3
"""A list test of many candidates through quorrel-headless --stdio in the lab, as a user pastes a large
list: most candidates are dead (nothing listens at their port, so the connection is refused at once), some
are live proxies of the lab's benchmark daemons, a few drop every packet. Every liveness and echo answer
is held back 200 ms, so each live proxy costs at least 0.4 s of a worker's time; a dropped one costs its
time-out.

  python3 tests/lab/bench_scan.py --headless build/bench/bin/quorrel-headless [--timeout-sec S] [N:C ...]

Prints one row per run: candidates, concurrency, wall time from the call to "scan:done", proxies tested
per second, the ideal wall time (the workers' total busy time at the lower bound, over C, or the longest
single test), their ratio, the application's CPU time from the call to the end (its start-up left out)
and peak RSS, and how many were found alive. It also
checks the page-facing stream: "scan:found" first, one "scan:result" per candidate, "scan:done" last.

With --standins bench/standins, that event-driven program takes the place of the benchmark's tinyproxy and
microsocks daemons (HTTP proxies on every benchmark address and 65 ports, answering for the endpoints
themselves), every candidate is a live HTTP proxy, the liveness check is a plain-HTTP one
(JUDGE), and the ideal wall time is N x 0.4 s / C. --curl-loop bench/curl_multi_loop first runs the bare
libcurl loop in the application namespace over the same list with the same requests, and every row
gives its CPU per 1,000 checks against that loop's. --limits 1024,1024:1024 repeats each run with the
application started under those descriptor limits (soft, or soft:hard); the row says whether the scan
warned that it tests fewer proxies at a time.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lab  # noqa: E402

DELAY = 0.2
DROPPED = 100  # candidates at the address whose packets are dropped
# Through the stand-ins: liveness over plain HTTP, and the echo URL the tester derives for an HTTP proxy
# from its first built-in header echo (the stand-ins answer both for any host).
JUDGE = "http://connectivitycheck.gstatic.com/generate_204"
ECHO = "http://httpbin.org/get"


def candidates(n):
    """(list text, live count) for n candidates: every benchmark daemon on every benchmark address once,
    DROPPED time-outs, and dead ports on the benchmark addresses for the rest."""
    lines = []
    for address in lab.BENCH_ADDRESSES:
        for _, port, protocol in lab.BENCH_DAEMONS:
            lines.append("%s://%s:%d" % (protocol, address, port))
    live = len(lines)
    lines += ["http://%s:%d" % (lab.DROPPED_ADDRESS, 20000 + i) for i in range(DROPPED)]
    port = 30000
    while len(lines) < n:
        for address in lab.BENCH_ADDRESSES:
            if len(lines) >= n:
                break
            lines.append("%s:%d" % (address, port))
        port += 1
    return "\n".join(lines[:n]) + "\n", min(live, n)


def live_candidates(n):
    """(list text, live count): n distinct live proxies of the stand-ins."""
    lines = ["http://%s:%d" % (a, p) for p in lab.STANDIN_PORTS for a in lab.BENCH_ADDRESSES][:n]
    if len(lines) < n:
        sys.exit("the stand-ins serve at most %d distinct candidates" % len(lines))
    return "\n".join(lines) + "\n", n


def proc_cpu(pid):
    ticks = os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
        return sum(int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13]) / ticks


def limit_launcher(spec):
    """prlimit's command line for "SOFT" or "SOFT:HARD" (an empty spec: none)."""
    if not spec:
        return ()
    soft, _, hard = spec.partition(":")
    return ("prlimit", "--nofile=%s:%s" % (soft, hard) if hard else "--nofile=%s:" % soft, "--")


def process_stats(pid):
    ticks = os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    with open("/proc/%d/status" % pid, encoding="utf-8") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    return cpu, hwm // 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--headless", default=os.path.join(lab.REPO, "build", "bench", "bin", "quorrel-headless"))
    parser.add_argument("--timeout-sec", type=int, default=3, help="the scan's per-proxy time-out")
    parser.add_argument("--standins", help="bench/standins in place of the proxy daemons; every candidate live")
    parser.add_argument("--curl-loop", help="bench/curl_multi_loop: the bare reference (with --standins)")
    parser.add_argument("--limits", default="", help="descriptor limits to run under as well: SOFT or SOFT:HARD, comma-separated")
    parser.add_argument("runs", nargs="*", default=["20000:1000"])
    args = parser.parse_args()
    if args.curl_loop and not args.standins:
        sys.exit("--curl-loop needs --standins")
    lab.install_signal_handlers()
    with lab.Lab(args.headless, bench=True, standins=args.standins) as the_lab:
        the_lab.set_routes(lab.delayed_check_routes(DELAY))
        standins_pid = the_lab.pid_of("bench-standins") if args.standins else None
        print("| run | N | C | wall | tested per second | ideal | ideal / wall | CPU | CPU per 1,000 | vs bare loop "
              "| peak RSS | alive | stand-ins CPU per 1,000 | load | note |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for spec in args.runs:
            n, c = (int(x) for x in spec.split(":"))
            if args.standins:
                text, live = live_candidates(n)
                ideal = n * 2 * DELAY / c
            else:
                text, live = candidates(n)
                busy = live * 2 * DELAY + min(DROPPED, n) * args.timeout_sec
                ideal = max(busy / c, 2 * DELAY, args.timeout_sec)
            reference = None
            if args.curl_loop:
                listing = the_lab.path("candidates-%d.txt" % n)
                with open(listing, "w", encoding="utf-8") as f:
                    f.write(text)
                load = os.getloadavg()[0]
                s0 = proc_cpu(standins_pid)
                done = the_lab.app_run([os.path.abspath(args.curl_loop), "--proxies", listing, "--judge", JUDGE,
                                        "--echo", ECHO, "--concurrency", str(c), "--timeout-ms",
                                        str(args.timeout_sec * 1000)], timeout=1800)
                s1 = proc_cpu(standins_pid)
                if done.returncode != 0:
                    sys.exit("the bare loop failed: %s" % done.stderr[-2000:])
                f = json.loads(done.stdout.strip().splitlines()[-1])
                reference = f["cpuSeconds"] * 1000 / n
                print("| bare loop | %d | %d | %.1f s | %.0f | %.2f s | %.2f | %.1f s | %.3f s | 1.00 | %d MiB | %d | %.3f s | %.1f | |" % (
                    n, c, f["wallSeconds"], n / f["wallSeconds"], ideal, ideal / f["wallSeconds"], f["cpuSeconds"],
                    reference, f["peakRssKiB"] // 1024, f["alive"], (s1 - s0) * 1000 / n, load))
                sys.stdout.flush()
            for limit in [""] + [x for x in args.limits.split(",") if x]:
                config = {"limit": n, "concurrency": c, "timeoutSec": args.timeout_sec}
                if args.standins:
                    config["judgeEndpoints"] = [JUDGE]
                app = the_lab.headless_app("bench-%d-%d-%s" % (n, c, limit.replace(":", "-") or "raised"),
                                           launcher=limit_launcher(limit))
                load = os.getloadavg()[0]
                s0 = proc_cpu(standins_pid) if standins_pid else 0
                try:
                    # The scan's own CPU: start-up is over once the application answers a call.
                    app.call("GetSettings")
                    cpu0, _ = process_stats(app.proc.pid)
                    started = time.monotonic()
                    app.call("TestList", text, config)
                    app.wait_event(lambda e: e.get("event") == "scan:done", timeout=1800)
                    wall = time.monotonic() - started
                    s1 = proc_cpu(standins_pid) if standins_pid else 0
                    cpu, rss = process_stats(app.proc.pid)
                    cpu -= cpu0
                    names = [e["event"] for e in app.events]
                    results = app.event_payloads("scan:result")
                    warnings = [w for w in app.event_payloads("scan:warn") if "open files" in str(w)]
                finally:
                    status = app.close(timeout=120)
                if status != 0:
                    sys.exit("the application ended with status %d" % status)
                body = [x for x in names if x not in ("scan:warn",)]
                if body[0] != "scan:found" or body[-1] != "scan:done" or len(results) != n or \
                        body.count("scan:result") != len(body) - 2:
                    sys.exit("the event stream is out of order or incomplete: %d results" % len(results))
                keys = {(r["proxy"]["host"], r["proxy"]["port"], r["proxy"].get("protocol", "")) for r in results}
                if len(keys) != n:
                    sys.exit("some candidates were reported twice or never")
                alive = sum(1 for r in results if r["alive"])
                per_k = cpu * 1000 / n
                note = ("limit " + limit + "; " if limit else "") + ("; ".join(str(w) for w in warnings))
                print("| scan | %d | %d | %.1f s | %.0f | %.2f s | %.2f | %.1f s | %.3f s | %s | %d MiB | %d | %s | %.1f | %s |" % (
                    n, c, wall, n / wall, ideal, ideal / wall, cpu, per_k,
                    "%.2f" % (per_k / reference) if reference else "—", rss, alive,
                    "%.3f s" % ((s1 - s0) * 1000 / n) if standins_pid else "—", load, note))
                if alive != live:
                    dead = {}
                    for r in results:
                        if not r["alive"]:
                            dead[r.get("err", "")] = dead.get(r.get("err", ""), 0) + 1
                    print("|   | %d of %d live proxies reported dead: %s |" % (live - alive, live, json.dumps(dead)[:400]))
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
