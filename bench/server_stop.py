#!/usr/bin/env python3
"""As root: how long v6tunneld takes to stop with N real tunnels. A network namespace of its
own holds the server (stack=per-session: a kernel interface per tunnel) and N clients on its
loopback that sign in and keep their sessions; then SIGTERM, and the time until the server has ended and every tunnel device is
gone (goal: 1,000 tunnels within 5 s).

Usage: sudo bench/server_stop.py [path to v6tunneld] [--tunnels 1000]
"""
import argparse, hashlib, os, re, shutil, signal, socket, subprocess, sys, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("server", nargs="?", default="build/app/v6tunneld")
ap.add_argument("--tunnels", type=int, default=1000)
ap.add_argument("--inside", action="store_true")
args = ap.parse_args()
N = min(args.tunnels, 2000)

if not args.inside:
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces, TUN devices)")
    ns = f"v6stop{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        rc = subprocess.run(["ip", "netns", "exec", ns, sys.executable, __file__,
                             os.path.abspath(args.server), "--tunnels", str(N), "--inside"],
                            timeout=900).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])
    sys.exit(rc)

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
work = tempfile.mkdtemp(prefix="v6stop-")
shutil.copy(args.server, f"{work}/v6tunneld")
with open(f"{work}/plindor.ini", "w") as f:
    f.write("[tunnel-server]\r\nlisten=127.0.0.1:0\r\nuser=root\r\npool=fd00:6:7::/64\r\n"
            "stack=per-session\r\nstatus=none\r\n"
            f"max-sessions={N + 10}\r\nmax-per-source={N + 10}\r\n"
            f"max-unauthenticated={N + 10}\r\nkeepalive=600\r\n")
with open(f"{work}/access.inf", "w") as f:
    f.writelines(f"user{i} pw{i}\r\n" for i in range(N))
log = open(f"{work}/server.log", "w+")
proc = subprocess.Popen([f"{work}/v6tunneld"], stderr=log, stdin=subprocess.DEVNULL)
port = None
for _ in range(100):
    log.seek(0)
    m = re.search(r"listening on [\d.]+:(\d+)", log.read())
    if m:
        port = int(m.group(1))
        break
    time.sleep(0.05)
if not port:
    proc.kill()
    sys.exit("the server did not start")

clients = []
start = time.monotonic()
for i in range(N):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = s.makefile("rb")
    challenge = f.readline().split()[1]
    digest = hashlib.md5(bytes([0x5A]) + f"pw{i}".encode() + challenge).hexdigest()
    s.sendall(f"tunnel user{i} 5A{digest.upper()} host\r\n".encode())
    reply = f.readline()
    if not reply.startswith(b"+OK "):
        proc.kill()
        sys.exit(f"user{i}: {reply!r}")
    clients.append((s, f))
built = time.monotonic() - start
devices = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout.count("v6t")
print(f"{N} sessions signed in, {devices} tunnel devices, in {built:.1f} s")

start = time.monotonic()
proc.send_signal(signal.SIGTERM)
try:
    proc.wait(600)
except subprocess.TimeoutExpired:
    proc.kill()
stopped = time.monotonic() - start
left = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout.count("v6t")
print(f"stop with {N} tunnels: {stopped:.2f} s ({stopped / N * 1000:.1f} ms per tunnel), "
      f"{left} tunnel devices left, exit status {proc.returncode}")
for s, f in clients:
    s.close()
log.seek(0)
for line in log.read().splitlines():
    if "removed together" in line:
        print(line)
shutil.rmtree(work, ignore_errors=True)
