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
ap.add_argument("--inside", action="store_true")
args = ap.parse_args()

if not args.inside:
    if os.geteuid() != 0:
        sys.exit("needs root (a network namespace, TUN devices)")
    ns = f"v6exit{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        cmd = [sys.executable, __file__, os.path.abspath(args.server), "--runs", str(args.runs),
               "--inside"]
        if args.reference:
            cmd += ["--reference", os.path.abspath(args.reference)]
        rc = subprocess.run(["ip", "netns", "exec", ns] + cmd, timeout=600).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])
    sys.exit(rc)

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
work = tempfile.mkdtemp(prefix="v6exit-")
with open(f"{work}/plindor.ini", "w") as f:
    f.write("[tunnel-server]\r\nlisten=127.0.0.1:0\r\nuser=root\r\nstatus=none\r\n")
with open(f"{work}/access.inf", "w") as f:
    f.write("demo demo-password\r\n")
os.chmod(f"{work}/access.inf", 0o600)


def one(binary):
    """Seconds from the "stopped" line to the exit."""
    proc = subprocess.Popen([binary, "-c", work], stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL)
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


binaries = [args.server] + ([args.reference] if args.reference else [])
times = {b: [] for b in binaries}
for _ in range(args.runs):
    for b in binaries:
        times[b].append(one(b))
shutil.rmtree(work)
for b in binaries:
    t = sorted(times[b])
    print(f"{b}: \"stopped\" to exit: median {statistics.median(t) * 1000:.0f} ms, "
          f"best {t[0] * 1000:.0f} ms, worst {t[-1] * 1000:.0f} ms ({len(t)} runs)")
if args.reference:
    ratio = statistics.median(times[args.server]) / statistics.median(times[args.reference])
    print(f"ratio of the medians (this build / reference): {ratio:.2f}")
