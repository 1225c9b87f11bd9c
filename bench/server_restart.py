#!/usr/bin/env python3
"""kill -9 of a v6tunneld with N tunnels (stack=per-session by default), then a restart on the
same port: how long the killed process takes to end, when the restart first listens, and when
a user first signs in again. Runs in a network namespace of its own, on its loopback; as root.

Usage: sudo bench/server_restart.py [path to v6tunneld] [--tunnels 200] [--stack per-session]
                                   [--check]
--check: exit 1 unless the restart listens and signs a user in within 3 s (77 without root).
"""
import argparse, hashlib, os, re, shutil, signal, socket, subprocess, sys, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("server", nargs="?", default="build/app/v6tunneld")
ap.add_argument("--tunnels", type=int, default=200)
ap.add_argument("--stack", default="per-session")
ap.add_argument("--check", action="store_true")
ap.add_argument("--inside", action="store_true")  # internal: run in the namespace
args = ap.parse_args()
N = min(args.tunnels, 2000)
PORT = 20300

if not args.inside:
    if os.geteuid() != 0:
        print("needs root (a network namespace of its own)")
        sys.exit(77 if args.check else 1)
    ns = f"v6rs{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        rc = subprocess.run(["ip", "netns", "exec", ns, sys.executable, __file__, args.server,
                             "--tunnels", str(N), "--stack", args.stack, "--inside"]
                            + (["--check"] if args.check else [])).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])
    sys.exit(rc)

work = tempfile.mkdtemp(prefix="v6restart-")
shutil.copy(args.server, f"{work}/v6tunneld")
with open(f"{work}/plindor.ini", "w") as f:
    f.write(f"[tunnel-server]\r\nlisten=127.0.0.1:{PORT}\r\nstack={args.stack}\r\nuser=root\r\n"
            f"status=none\r\nmax-sessions={N + 100}\r\nmax-per-source={N + 10}\r\n"
            f"max-per-network={N + 10}\r\n")
with open(f"{work}/access.inf", "w") as f:
    f.writelines(f"user{i} pw{i}\r\n" for i in range(N + 1))
os.chmod(f"{work}/access.inf", 0o600)


def start():
    log = open(f"{work}/server.log", "a+")
    start_at = log.seek(0, 2)
    proc = subprocess.Popen([f"{work}/v6tunneld", "-c", work], stderr=log,
                            stdin=subprocess.DEVNULL)
    for _ in range(100):
        log.seek(start_at)
        text = log.read()
        if re.search(r"listening on", text):
            return proc
        if proc.poll() is not None:
            return None
        time.sleep(0.02)
    proc.kill()
    proc.wait()
    return None


def sign_in(user, password, timeout=10):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    f = s.makefile("rb")
    challenge = f.readline().decode().split()[1]
    digest = hashlib.md5(bytes([0x5A]) + password.encode() + challenge.encode()).hexdigest()
    s.sendall(f"tunnel {user} 5A{digest.upper()} host\r\n".encode())
    return f.readline().decode().strip(), s


procs = []
held = []
try:
    old = start()
    if not old:
        sys.exit("the server did not start:\n" + open(f"{work}/server.log").read())
    procs.append(old)
    for i in range(N):
        reply, s = sign_in(f"user{i}", f"pw{i}", 60)
        if not reply.startswith("+OK "):
            sys.exit(f"sign-in {i}: {reply}")
        held.append(s)
    t0 = time.monotonic()
    old.send_signal(signal.SIGKILL)
    listening = signed = None
    new = None
    while time.monotonic() - t0 < 90 and signed is None:
        if new is None:
            new = start()
            if new:
                procs.append(new)
                listening = time.monotonic() - t0
            else:
                time.sleep(0.1)
                continue
        try:
            reply, s = sign_in(f"user{N}", f"pw{N}", 5)
            s.close()
            if reply.startswith("+OK "):
                signed = time.monotonic() - t0
        except (OSError, IndexError):
            time.sleep(0.1)
    old.wait()
    ended = time.monotonic() - t0
    fmt = lambda t: f"{t:.2f} s" if t is not None else "not within 90 s"
    print(f"{args.stack}, {N} tunnels, kill -9: the process ended after {ended:.2f} s; "
          f"the restart listened after {fmt(listening)}; a sign-in after {fmt(signed)}")
    if args.check and (signed is None or signed > 3):
        sys.exit(1)
finally:
    for s in held:
        s.close()
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
    shutil.rmtree(work, ignore_errors=True)
