#!/usr/bin/env python3
"""The local endpoint beside the gateways users pick today, side by side in one run: the same upstreams,
the same target and the same clients, all on loopback (run by hand as root; results for
docs/benchmarks.md).

  python3 bench/endpoint_compare.py [--build build/bench] [--seconds S] [--tunnels N] [--grow N]

Upstreams and target: bench/standins --tunnels on U loopback ports, one single-threaded epoll process
at niceness -10. Each port is an HTTP proxy whose target costs nothing: a plain request in absolute form
("GET http://127.0.0.2/ip") is answered by the stand-in itself (11 bytes, then it closes), and a CONNECT
is answered 200 after which the connection is the target (a web server that also streams /bytes/N).
The target address 127.0.0.2 is never dialled; were a gateway to bypass its upstream, nothing would
leave the host.

Gateways, each rotating over the same U upstreams per request:
  direct       no gateway: the client talks to one upstream itself (the reference)
  endpoint     bench/endpoint_gateway: the endpoint library on its runtime, round-robin mode
  squid        squid -N with the upstreams as round-robin parents (never direct, no cache), private
               configuration in a temporary folder
  proxy-chain  bench/gateways/proxy_chain.mjs (npm, installed by scripts/bootstrap.sh --bench)

Clients, the same for every gateway, at niceness -10 like the stand-ins:
  wrk          plain GET in absolute form, 1, 16 and 256 connections (one wrk thread), S seconds each
  tunnel_client  CONNECT set-up time (sequential, against the upstream dialled directly too), tunnel
               throughput (1 GiB inside one tunnel), and N idle tunnels held open at once

For each gateway: requests/s and p99 per client count, CPU per 1,000 requests, CONNECT p50/p99 and the
overhead over dialling the upstream directly, throughput, RSS, threads and descriptors with the N idle
tunnels open (and for the endpoint the same after G results were appended to its working pool while
plain requests kept running), and the gateway's CPU seconds and peak RSS over the whole run. The
descriptor limit of this process and its children is raised before anything starts.
"""

import argparse
import contextlib
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET_URL = "http://127.0.0.2/ip"
TARGET_TUNNEL = "127.0.0.2:443"
CLIENT_NICE = -10


def tree(pid):
    """pid and every descendant."""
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


def status_field(pid, name):
    with open("/proc/%d/status" % pid, encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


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


def footprint(pid):
    """RSS (MiB), threads and open descriptors of the gateway's processes, added up."""
    rss = threads = fds = 0
    for p in tree(pid):
        try:
            rss += status_field(p, "VmRSS")
            threads += status_field(p, "Threads")
            fds += len(os.listdir("/proc/%d/fd" % p))
        except OSError:
            pass
    return {"rssMiB": rss / 1024, "threads": threads, "fds": fds}


def peak_rss_mib(pid):
    return sum(status_field(p, "VmHWM") for p in tree(pid)) / 1024


def wait_port(port, proc=None, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            sys.exit("gateway ended before it listened (%d)" % proc.returncode)
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    sys.exit("nothing listens on %d" % port)


def client_nice():
    os.nice(CLIENT_NICE)


def parse_duration_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(port, connections, seconds, script):
    done = subprocess.run(["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "--latency", "--timeout", "10s",
                           "-s", script, "http://127.0.0.1:%d/" % port], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, preexec_fn=client_nice, timeout=seconds + 60)
    out = done.stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    total = re.search(r"(\d+) requests in", out)
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not rps or not p99:
        sys.exit("wrk: unexpected output:\n" + out)
    return {"rps": float(rps.group(1)), "p50Ms": parse_duration_ms(p50.group(1)),
            "p99Ms": parse_duration_ms(p99.group(1)), "requests": int(total.group(1)),
            "errors": (errors.group(1) if errors else "") + (" non-2xx %s" % non2xx.group(1) if non2xx else "")}


def tunnel_client(build, *args, timeout=600):
    done = subprocess.run([os.path.join(build, "bench", "tunnel_client"), *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, preexec_fn=client_nice, timeout=timeout)
    lines = [x for x in done.stdout.splitlines() if x.startswith("{")]
    if not lines:
        sys.exit("tunnel_client %s failed: %s" % (args[0], done.stderr[-2000:]))
    return json.loads(lines[-1])


def squid_conf(folder, port, upstreams):
    d = os.path.join(folder, "squid")
    os.mkdir(d)
    shutil.chown(d, "proxy", "proxy")
    lines = ["http_port 127.0.0.1:%d" % port,
             "http_access allow all",
             "never_direct allow all",
             "cache deny all",
             "access_log none",
             "cache_store_log none",
             "cache_log " + d + "/cache.log",
             "pid_filename none",
             "coredump_dir " + d,
             # Every name and peer here is an address; a lookup would go nowhere but loopback.
             "dns_nameservers 127.0.0.1",
             "visible_hostname bench-squid",
             "via off",
             "forwarded_for delete",
             "icp_port 0",
             "htcp_port 0",
             "shutdown_lifetime 0 seconds",
             "max_filedescriptors 65536"]
    for i, p in enumerate(upstreams):
        lines.append("cache_peer 127.0.0.1 parent %d 0 no-query no-digest round-robin name=up%d" % (p, i))
    path = os.path.join(folder, "squid.conf")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return path


def start_gateway(name, args, folder, port, upstreams):
    first, last = upstreams[0], upstreams[-1]
    if name == "direct":
        return None, first
    if name == "endpoint":
        argv = [os.path.join(args.build, "bench", "endpoint_gateway"), "--port", str(port), "--upstreams",
                "%d-%d" % (first, last), "--grow", str(args.grow), "--grow-rate", str(args.grow_rate),
                "--threads", str(args.endpoint_threads)]
    elif name == "squid":
        argv = ["squid", "-N", "-f", squid_conf(folder, port, upstreams)]
    elif name == "proxy-chain":
        argv = ["node", os.path.join(ROOT, "bench", "gateways", "proxy_chain.mjs"), str(port), "%d-%d" % (first, last)]
    else:
        sys.exit("unknown gateway " + name)
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE if name == "endpoint" else subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    if name == "endpoint" and proc.stdout.readline().strip() != "ready":
        sys.exit("the endpoint did not start")
    wait_port(port, proc)
    return proc, port


def measure(name, args, folder, port, upstreams, script, direct_connect):
    proc, port = start_gateway(name, args, folder, port, upstreams)
    row = {"gateway": name, "load": os.getloadavg()[0]}
    pid = proc.pid if proc else None
    wrk(port, 16, 2, script)  # warm-up
    row["get"] = {}
    for c in (1, 16, 256):
        cpu0 = cpu_seconds(pid) if pid else 0
        r = wrk(port, c, args.seconds, script)
        r["cpuPer1000"] = (cpu_seconds(pid) - cpu0) * 1000 / max(1, r["requests"]) if pid else None
        row["get"][c] = r
    target = ["--proxy", "127.0.0.1:%d" % port, "--target", TARGET_TUNNEL]
    row["connect"] = tunnel_client(args.build, "latency", *target, "--count", str(args.connects))
    if direct_connect is not None:
        row["connectOverUs"] = {"p50": row["connect"]["p50Us"] - direct_connect["p50Us"],
                                "p99": row["connect"]["p99Us"] - direct_connect["p99Us"]}
    row["throughput"] = tunnel_client(args.build, "throughput", *target, "--bytes", str(args.bytes))
    if pid:
        row["idle"] = footprint(pid)
    holder = subprocess.Popen([os.path.join(args.build, "bench", "tunnel_client"), "hold", *target, "--count",
                               str(args.tunnels)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              preexec_fn=client_nice)
    try:
        row["hold"] = json.loads(holder.stdout.readline())
        time.sleep(1)
        if pid:
            row["tunnels"] = footprint(pid)
        if name == "endpoint" and args.grow:
            # Results arrive while the tunnels stay open and plain requests keep coming.
            os.kill(pid, signal.SIGUSR1)
            during = {}
            seconds = max(2, int(args.grow / args.grow_rate))
            runner = threading.Thread(target=lambda: during.update(wrk(port, 16, seconds, script)))
            runner.start()
            grown = proc.stdout.readline().strip()
            runner.join()
            row["growth"] = {"grown": grown, "getDuring": during, "footprint": footprint(pid)}
    finally:
        holder.stdin.close()
        holder.wait(120)
    if pid:
        # Until the gateway has closed its side of every tunnel (at most 60 s).
        closing = time.monotonic()
        while True:
            row["afterTunnels"] = footprint(pid)
            if row["afterTunnels"]["fds"] <= row["idle"]["fds"] + 16 or time.monotonic() - closing > 60:
                break
            time.sleep(0.25)
        row["afterTunnels"]["seconds"] = time.monotonic() - closing
        row["cpuSeconds"] = cpu_seconds(pid)
        row["peakRssMiB"] = peak_rss_mib(pid)
        os.killpg(pid, signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(pid, signal.SIGKILL)
            proc.wait(10)
    return row


def report(rows):
    print("\n| gateway | GET/s 1 | p99 1 | GET/s 16 | p99 16 | GET/s 256 | p99 256 | CPU per 1,000 GET (16 / 256) "
          "| errors | load |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        g = r["get"]
        cpu = "—" if g[16]["cpuPer1000"] is None else "%.3f / %.3f s" % (g[16]["cpuPer1000"], g[256]["cpuPer1000"])
        errors = "; ".join("%d: %s" % (c, g[c]["errors"].strip()) for c in g
                           if g[c]["errors"].strip() and g[c]["errors"].strip() != "connect 0, read 0, write 0, timeout 0")
        print("| %s | %.0f | %.2f ms | %.0f | %.2f ms | %.0f | %.2f ms | %s | %s | %.1f |" % (
            r["gateway"], g[1]["rps"], g[1]["p99Ms"], g[16]["rps"], g[16]["p99Ms"], g[256]["rps"], g[256]["p99Ms"],
            cpu, errors or "none", r["load"]))
    print("\n| gateway | CONNECT p50 / p99 | overhead over direct p50 / p99 | tunnel throughput | failures |")
    print("|---|---|---|---|---|")
    for r in rows:
        c = r["connect"]
        over = r.get("connectOverUs")
        print("| %s | %.0f / %.0f µs | %s | %.0f MiB/s | %d |" % (
            r["gateway"], c["p50Us"], c["p99Us"],
            "—" if over is None else "%.0f / %.0f µs" % (over["p50"], over["p99"]),
            r["throughput"]["mibPerSecond"], c["failures"]))
    print("\n| gateway | idle RSS | tunnels held | RSS / threads / fds with them | after they closed (time to close) "
          "| CPU s (whole run) | peak RSS |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        if "tunnels" not in r:
            print("| %s | — | %d (%d failed) | — | — | — | — |" % (r["gateway"], r["hold"]["held"], r["hold"]["failures"]))
            continue
        t, a = r["tunnels"], r["afterTunnels"]
        print("| %s | %.0f MiB | %d (%d failed, %.1f s) | %.0f MiB / %d / %d | %.0f MiB / %d / %d (%.1f s) | %.1f | %.0f MiB |" % (
            r["gateway"], r["idle"]["rssMiB"], r["hold"]["held"], r["hold"]["failures"], r["hold"]["seconds"],
            t["rssMiB"], t["threads"], t["fds"], a["rssMiB"], a["threads"], a["fds"], a["seconds"], r["cpuSeconds"],
            r["peakRssMiB"]))
    for r in rows:
        if "growth" in r:
            g = r["growth"]
            f = g["footprint"]
            d = g["getDuring"]
            print("\nendpoint, %s results appended while the tunnels stayed open: %.0f MiB / %d threads / %d fds; "
                  "GET at 16 clients meanwhile %.0f/s, p99 %.2f ms%s" % (
                      g["grown"], f["rssMiB"], f["threads"], f["fds"], d.get("rps", 0), d.get("p99Ms", 0),
                      (" (errors: %s)" % d["errors"]) if d.get("errors", "").strip(
                      ) not in ("", "connect 0, read 0, write 0, timeout 0") else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--gateways", default="direct,endpoint,squid,proxy-chain")
    parser.add_argument("--upstreams", type=int, default=8, help="stand-in upstream ports")
    parser.add_argument("--port-base", type=int, default=24100)
    parser.add_argument("--seconds", type=int, default=8, help="length of each wrk run")
    parser.add_argument("--connects", type=int, default=2000, help="CONNECT set-ups timed one after another")
    parser.add_argument("--bytes", type=int, default=1 << 30, help="bytes through one tunnel")
    parser.add_argument("--tunnels", type=int, default=10000, help="idle tunnels held at once")
    parser.add_argument("--grow", type=int, default=50000, help="results appended to the endpoint's pool")
    parser.add_argument("--grow-rate", type=int, default=2500, help="results a second")
    parser.add_argument("--endpoint-threads", type=int, default=0,
                        help="the endpoint runtime's threads (default 0: as the application)")
    parser.add_argument("--json", help="also write every figure here")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the stand-ins and clients run at niceness -10 and the descriptor limit is raised")
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing: run scripts/bootstrap.sh --bench")
    # Every process here, the clients and the gateways, takes the hard limit. A gateway holds two
    # descriptors per tunnel; where the hard limit cannot be raised (it takes CAP_SYS_RESOURCE) and is
    # too low for the tunnels asked for, fewer are held and the report says so.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    with contextlib.suppress(ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (1 << 20, 1 << 20))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    room = (hard - 1000) // 2
    if args.tunnels > room:
        print("descriptor limit %d: holding %d idle tunnels instead of %d" % (hard, room, args.tunnels))
        args.tunnels = room
    upstreams = list(range(args.port_base, args.port_base + args.upstreams))
    gateway_port = args.port_base + 100
    standins = subprocess.Popen([os.path.join(args.build, "bench", "standins"), "--tunnels", "--delay-ms", "0",
                                 "--listen", "127.0.0.1:%d-%d" % (upstreams[0], upstreams[-1])],
                                stdout=subprocess.PIPE, text=True, preexec_fn=client_nice)
    rows = []
    try:
        if standins.stdout.readline().strip() != "ready":
            sys.exit("the stand-ins did not start")
        with tempfile.TemporaryDirectory(prefix="qrl-gateways-") as folder:
            os.chmod(folder, 0o755)
            script = os.path.join(folder, "get.lua")
            with open(script, "w", encoding="utf-8") as f:
                f.write('wrk.method = "GET"\nwrk.path = "%s"\nwrk.headers["Host"] = "127.0.0.2"\n' % TARGET_URL)
            direct_connect = None
            for name in args.gateways.split(","):
                print("== %s (load %.1f)" % (name, os.getloadavg()[0]), file=sys.stderr)
                row = measure(name, args, folder, gateway_port, upstreams, script, direct_connect)
                if name == "direct":
                    direct_connect = row["connect"]
                rows.append(row)
                print(json.dumps(row), file=sys.stderr)
    finally:
        standins.terminate()
        standins.wait(10)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(rows, f, indent=1)
    report(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
