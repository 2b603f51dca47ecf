#!/usr/bin/env python3
"""The batch tester's throughput inside the lab: lab_probe tests N records spread over 310 proxy
addresses (two tinyproxy instances and one microsocks listening on all of them) at concurrency C. Every
liveness and echo answer of the lab's web services is held back a fixed 200 ms, so one check costs
0.4 s at least and the ideal wall time of a batch is N x 0.4 s / C.

  python3 tests/lab/bench_lab.py --probe build/bench/tests/lab_probe [N:C ...]

Prints one row per run: wall, ideal, ideal/wall, the tester's CPU per 1,000 checks, the lab services'
CPU (proxies and web server) per 1,000 checks, and the tester's peak RSS. With --http-only the checks
use HTTP proxies and the plain-HTTP liveness endpoint only, so no check makes a TLS handshake.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lab  # noqa: E402

DELAY = 0.2


def services_cpu(the_lab):
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    out = lab.run(["ip", "netns", "pids", the_lab.net], check=False).stdout.split()
    for pid in out:
        try:
            with open("/proc/%s/stat" % pid, encoding="utf-8") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / ticks


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--headless", default=os.path.join(lab.REPO, "build", "bin", "quorrel-headless"))
    parser.add_argument("--probe", default=os.path.join(lab.REPO, "build", "bench", "tests", "lab_probe"))
    parser.add_argument("--http-only", action="store_true",
                        help="HTTP proxies and the plain-HTTP liveness endpoint only: no TLS in any check")
    parser.add_argument("runs", nargs="*", default=["300:100", "600:300", "900:900"])
    args = parser.parse_args()
    lab.install_signal_handlers()
    with lab.Lab(args.headless, bench=True) as the_lab:
        the_lab.set_routes(lab.delayed_check_routes(DELAY))
        print("| N | C | wall | ideal | ideal / wall | tester CPU per 1,000 checks | lab services CPU per 1,000 "
              "checks | tester peak RSS | alive |")
        print("|---|---|---|---|---|---|---|---|---|")
        for spec in args.runs:
            n, c = (int(x) for x in spec.split(":"))
            records = the_lab.bench_records(n * 3 if args.http_only else n)
            extra = []
            if args.http_only:
                records = [r for r in records if r["protocol"] == "http"][:n]
                extra = ["--judge", "http://connectivitycheck.gstatic.com/generate_204"]
            cpu0 = services_cpu(the_lab)
            done = the_lab.app_run([args.probe, "--timeout-ms", "20000", "--workers", str(c), "--stats", *extra],
                                   "".join(json.dumps(r) + "\n" for r in records), timeout=600)
            cpu1 = services_cpu(the_lab)
            if done.returncode != 0:
                sys.exit("lab_probe failed: %s" % done.stderr[-2000:])
            lines = [json.loads(x) for x in done.stdout.splitlines()]
            stats, results = lines[-1], lines[1:-1]
            alive = sum(1 for r in results if r["alive"])
            ideal = n * 2 * DELAY / c
            print("| %d | %d | %.2f s | %.2f s | %.2f | %.2f s | %.2f s | %d MiB | %d |" % (
                n, c, stats["wallSeconds"], ideal, ideal / stats["wallSeconds"],
                stats["cpuSeconds"] * 1000 / n, (cpu1 - cpu0) * 1000 / n, stats["peakRssKiB"] // 1024, alive))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
