#!/usr/bin/env python3
"""A list test of many candidates through quorrel-headless --stdio in the lab, as a user pastes a large
list: most candidates are dead (nothing listens at their port, so the connection is refused at once), some
are live proxies of the lab's benchmark daemons, a few drop every packet. Every liveness and echo answer
is held back 200 ms, so each live proxy costs at least 0.4 s of a worker's time; a dropped one costs its
time-out.

  python3 tests/lab/bench_scan.py --headless build/bench/bin/quorrel-headless [--timeout-sec S] [N:C ...]

Prints one row per run: candidates, concurrency, wall time from the call to "scan:done", proxies tested
per second, the ideal wall time (the workers' total busy time at the lower bound, over C, or the longest
single test), their ratio, the application's CPU time and peak RSS, and how many were found alive. It also
checks the page-facing stream: "scan:found" first, one "scan:result" per candidate, "scan:done" last.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lab  # noqa: E402

DELAY = 0.2
DROPPED = 100  # candidates at the address whose packets are dropped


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
    parser.add_argument("runs", nargs="*", default=["20000:1000"])
    args = parser.parse_args()
    lab.install_signal_handlers()
    with lab.Lab(args.headless, bench=True) as the_lab:
        the_lab.set_routes(lab.delayed_check_routes(DELAY))
        print("| N | C | wall | tested per second | ideal | ideal / wall | CPU | peak RSS | alive |")
        print("|---|---|---|---|---|---|---|---|---|")
        for spec in args.runs:
            n, c = (int(x) for x in spec.split(":"))
            text, live = candidates(n)
            app = the_lab.headless_app("bench-%d-%d" % (n, c))
            try:
                started = time.monotonic()
                app.call("TestList", text, {"limit": n, "concurrency": c, "timeoutSec": args.timeout_sec})
                app.wait_event(lambda e: e.get("event") == "scan:done", timeout=1800)
                wall = time.monotonic() - started
                cpu, rss = process_stats(app.proc.pid)
                names = [e["event"] for e in app.events]
                results = app.event_payloads("scan:result")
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
            busy = live * 2 * DELAY + min(DROPPED, n) * args.timeout_sec
            ideal = max(busy / c, 2 * DELAY, args.timeout_sec)
            print("| %d | %d | %.1f s | %.0f | %.2f s | %.2f | %.1f s | %d MiB | %d |" % (
                n, c, wall, n / wall, ideal, ideal / wall, cpu, rss, alive))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
