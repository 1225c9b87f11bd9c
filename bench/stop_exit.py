#!/usr/bin/env python3
"""As root: how soon v6tunneld ends after its last line, "stopped" (goal: under 0.3 s). In a
network namespace of its own, the server (the shared engine: its TUN device with one queue per
worker, the kernel path where it loads) is started, stopped with SIGTERM once it listens, and
the time from the "stopped" line to its exit is taken, RUNS times. With --reference, another
build's v6tunneld runs in turn with it, and the ratio of the medians is printed.

Usage: sudo bench/stop_exit.py [build/app/v6tunneld] [--reference OTHER] [--runs 10]
"""
import argparse, os, shutil, signal, statistics, subprocess, sys, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("server", nargs="?", default="build/app/v6tunneld")
ap.add_argument("--reference")
ap.add_argument("--runs", type=int, default=10)
args = ap.parse_args()
if os.geteuid() != 0:
    sys.exit("needs root (a network namespace, TUN devices)")

ns = f"v6exit{os.getpid()}"
work = tempfile.mkdtemp(prefix="v6exit-")
with open(f"{work}/plindor.ini", "w") as f:
    f.write("[tunnel-server]\r\nlisten=127.0.0.1:0\r\nuser=root\r\nstatus=none\r\n")
with open(f"{work}/access.inf", "w") as f:
    f.write("demo demo-password\r\n")
os.chmod(f"{work}/access.inf", 0o600)


def one(binary):
    """Seconds from the "stopped" line to the exit."""
    proc = subprocess.Popen(["ip", "netns", "exec", ns, binary, "-c", work],
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    stopped = None
    for line in proc.stderr:
        if "listening on" in line:
            proc.send_signal(signal.SIGTERM)
        if line.rstrip().endswith(" stopped"):
            stopped = time.monotonic()
    proc.wait()
    ended = time.monotonic()
    if stopped is None:
        sys.exit(f"{binary} ended without \"stopped\" (status {proc.returncode})")
    return ended - stopped


binaries = [os.path.abspath(b) for b in [args.server] + ([args.reference] if args.reference else [])]
times = {b: [] for b in binaries}
subprocess.run(["ip", "netns", "add", ns], check=True)
try:
    subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
    for _ in range(args.runs):
        for b in binaries:
            times[b].append(one(b))
finally:
    subprocess.run(["ip", "netns", "del", ns])
    shutil.rmtree(work)
for b in binaries:
    t = sorted(times[b])
    print(f"{b}: \"stopped\" to exit: median {statistics.median(t) * 1000:.0f} ms, "
          f"best {t[0] * 1000:.0f} ms, worst {t[-1] * 1000:.0f} ms ({len(t)} runs)")
if args.reference:
    ratio = statistics.median(times[binaries[0]]) / statistics.median(times[binaries[1]])
    print(f"ratio of the medians (this build / reference): {ratio:.2f}")
