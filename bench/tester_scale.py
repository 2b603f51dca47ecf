#!/usr/bin/env python3
"""The batch tester at scale against event-driven stand-ins, next to a bare libcurl loop making the same
requests, on loopback (run by hand; results for docs/benchmarks.md).

  python3 bench/tester_scale.py [--build build/bench] [--repeat K] [N:C ...]      (default 20000:1000)

One stand-in process (bench/standins: HTTP proxies and the endpoints behind them in one epoll loop,
liveness and echo answers held back 200 ms) listens on P loopback ports; the N proxy records are spread
over them. For every N:C the same list is run, in this order:

  bare loop         bench/curl_multi_loop: one multi handle, C transfers in flight
  TestAll           bench/tester_throughput: the batch tester as the command-line tools use it
  TestStream        the same through the stream a scan reads
  TestAll, soft 1024   started with the soft descriptor limit at 1,024 (a stock desktop session); the
                       program raises it to the hard limit as the application does
  TestAll, hard 1024   started with soft and hard limit at 1,024: nothing to raise

Each row gives the wall time, the ideal (N x 0.4 s / C), CPU per 1,000 checks and its ratio to the bare
loop's in the same round, peak RSS, how many were found alive, the stand-ins' CPU per 1,000 checks during
that run, and the 1-minute load average when the run began (the machine may be shared: only figures of
one round compare).
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DELAY = 0.2
JUDGE = "http://127.0.0.2/generate_204"  # loopback: were the proxy ever bypassed, nothing leaves the host
ECHO = "http://127.0.0.2/get"


def proc_cpu(pid):
    with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_with(nice, soft=None, hard=None):
    """What a measured program does before it starts: its niceness, and the descriptor limits."""
    def apply():
        if nice:
            os.nice(nice)
        if soft is not None:
            _, current_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard if hard is not None else current_hard))
    return apply


def run(argv, standins, preexec=None, timeout=1800):
    load = os.getloadavg()[0]
    cpu0 = proc_cpu(standins.pid)
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout,
                          preexec_fn=preexec)
    cpu1 = proc_cpu(standins.pid)
    lines = [x for x in done.stdout.splitlines() if x.startswith("{")]
    if not lines:
        sys.exit("%s failed (%d): %s" % (argv[0], done.returncode, done.stderr[-2000:]))
    figures = json.loads(lines[-1])
    figures["standinsCpu"] = cpu1 - cpu0
    figures["load"] = load
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--ports", type=int, default=40, help="loopback ports the stand-ins listen on")
    parser.add_argument("--port-base", type=int, default=23100)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--standins-nice", type=int, default=-10 if os.geteuid() == 0 else 0,
                        help="niceness of the stand-ins (default -10 as root): on a shared machine they stand "
                             "for the network and must not wait for a core behind other work")
    parser.add_argument("--nice", type=int, default=0,
                        help="niceness of the measured programs (the same for all of them)")
    parser.add_argument("--timeout-ms", type=int, default=20000)
    parser.add_argument("--skip", default="", help="comma-separated runs to leave out: stream,soft,hard")
    parser.add_argument("runs", nargs="*", default=["20000:1000"])
    args = parser.parse_args()
    bench = os.path.join(args.build, "bench")
    skip = set(filter(None, args.skip.split(",")))
    first, last = args.port_base, args.port_base + args.ports - 1
    standins = subprocess.Popen([os.path.join(bench, "standins"), "--listen", "127.0.0.1:%d-%d" % (first, last),
                                 "--delay-ms", str(int(DELAY * 1000))], stdout=subprocess.PIPE, text=True,
                                preexec_fn=lambda: os.nice(args.standins_nice))
    try:
        if standins.stdout.readline().strip() != "ready":
            sys.exit("the stand-ins did not start")
        print("| round | run | N | C | wall | ideal | ideal / wall | CPU per 1,000 checks | CPU vs bare loop "
              "| peak RSS | alive | stand-ins CPU per 1,000 | load |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        sys.stdout.flush()
        with tempfile.TemporaryDirectory(prefix="qrl-scale-") as folder:
            for spec in args.runs:
                n, c = (int(x) for x in spec.split(":"))
                listing = os.path.join(folder, "proxies-%d.txt" % n)
                with open(listing, "w", encoding="utf-8") as f:
                    f.write("".join("127.0.0.1:%d\n" % (first + i % args.ports) for i in range(n)))
                common = ["--proxies", listing, "--judge", JUDGE, "--echo", ECHO, "--concurrency", str(c),
                          "--timeout-ms", str(args.timeout_ms)]
                tester = os.path.join(bench, "tester_throughput")
                plain = start_with(args.nice)
                plan = [("bare loop", [os.path.join(bench, "curl_multi_loop")] + common, plain),
                        ("TestAll", [tester] + common, plain)]
                if "stream" not in skip:
                    plan.append(("TestStream", [tester, "--stream"] + common, plain))
                if "soft" not in skip:
                    plan.append(("TestAll, soft 1024", [tester] + common, start_with(args.nice, 1024)))
                if "hard" not in skip:
                    plan.append(("TestAll, hard 1024", [tester] + common, start_with(args.nice, 1024, 1024)))
                for round_ in range(1, args.repeat + 1):
                    reference = None
                    for name, argv, preexec in plan:
                        f = run(argv, standins, preexec)
                        per_k = f["cpuSeconds"] * 1000 / n
                        if reference is None:
                            reference = per_k
                        ideal = n * 2 * DELAY / c
                        print("| %d | %s | %d | %d | %.2f s | %.2f s | %.2f | %.3f s | %.2f | %d MiB | %d | %.3f s | %.1f |" % (
                            round_, name, n, c, f["wallSeconds"], ideal, ideal / f["wallSeconds"], per_k,
                            per_k / reference, f["peakRssKiB"] // 1024, f["alive"], f["standinsCpu"] * 1000 / n,
                            f["load"]))
                        if f.get("errors"):
                            print("|   | errors: %s |" % json.dumps(f["errors"]))
                        sys.stdout.flush()
    finally:
        standins.terminate()
        standins.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
