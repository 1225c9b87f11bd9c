#!/usr/bin/env python3
"""Attacks on one v6tunneld over loopback (simulated stack), each bounded in time and count,
with the figures an operator judges a daemon by:

  radius   three sign-ins started together while the RADIUS server is unreachable (a silent
           127.0.0.253): when each is answered; then the same three again and SIGTERM one
           second later: how long the stop takes.
  guess    50 connections in parallel from one address guess one user's password for
           --seconds: checked guesses per second.
  slots    max-sessions=100; one address (127.0.0.1) opens connections in a loop and holds
           them without signing in, while a real user on 127.0.0.2 signs in every 2 s for
           --seconds: how many of those sign-ins succeed.

Usage: bench/server_hostile.py [path to v6tunneld] [--attack radius|guess|slots|all]
                               [--seconds 40]
Settings left at the program's defaults, except those named above.
"""
import argparse, hashlib, os, re, shutil, signal, socket, subprocess, sys, tempfile, threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("server", nargs="?", default="build/app/v6tunneld")
ap.add_argument("--attack", default="all")
ap.add_argument("--seconds", type=int, default=40)
args = ap.parse_args()
SECONDS = min(args.seconds, 120)


class Server:
    def __init__(self, settings, radius=False):
        self.work = tempfile.mkdtemp(prefix="v6hostile-")
        shutil.copy(args.server, f"{self.work}/v6tunneld")
        ini = ("[tunnel-server]\r\nlisten=127.0.0.1:0\r\nstack=simulated\r\nuser=root\r\n"
               + "".join(f"{k}={v}\r\n" for k, v in settings.items()))
        if radius:
            ini += "auth=radius\r\n[radius]\r\nservers=127.0.0.253\r\nsecret=s3\r\n"
        with open(f"{self.work}/plindor.ini", "w") as f:
            f.write(ini)
        with open(f"{self.work}/access.inf", "w") as f:
            f.write("alice secret\r\nbob hunter2\r\n")
        self.log = open(f"{self.work}/server.log", "w+")
        self.proc = subprocess.Popen([f"{self.work}/v6tunneld"], stderr=self.log,
                                     stdin=subprocess.DEVNULL)
        self.port = None
        for _ in range(100):
            self.log.seek(0)
            m = re.search(r"listening on [\d.]+:(\d+)", self.log.read())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.05)
        if not self.port:
            self.stop()
            sys.exit("the server did not start")

    def stop(self, timeout=90):
        start = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        took = time.monotonic() - start
        shutil.rmtree(self.work, ignore_errors=True)
        return took


def sign_in(port, user, password, source="127.0.0.1", timeout=60):
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        f = s.makefile("rb")
        greeting = f.readline().decode(errors="replace")
        if not greeting.startswith("+OK "):
            return greeting.strip() or "<closed>", s
        challenge = greeting.split()[1]
        digest = hashlib.md5(bytes([0x5A]) + password.encode() + challenge.encode()).hexdigest()
        s.sendall(f"tunnel {user} 5A{digest.upper()} host\r\n".encode())
        return f.readline().decode(errors="replace").strip() or "<closed>", s
    except OSError as e:
        return f"<{e.__class__.__name__}>", s


def radius():
    srv = Server({}, radius=True)
    start = time.monotonic()
    answers = {}

    def one(user):
        reply, s = sign_in(srv.port, user, "pw", timeout=45)
        answers[user] = (time.monotonic() - start, reply)
        s.close()

    threads = [threading.Thread(target=one, args=(u,)) for u in ("alice", "bob", "carol")]
    [t.start() for t in threads]
    [t.join(46) for t in threads]
    for u in ("alice", "bob", "carol"):
        at, reply = answers.get(u, (None, None))
        print(f"radius: {u} answered after {at:.1f} s: {reply}" if at is not None
              else f"radius: {u} not answered")
    # The stop while three sign-ins wait.
    threads = [threading.Thread(target=sign_in, args=(srv.port, u, "pw"), kwargs={"timeout": 90})
               for u in ("dave", "erin", "frank")]
    [t.start() for t in threads]
    time.sleep(1)
    print(f"radius: stop with three sign-ins waiting took {srv.stop():.1f} s")


def guess():
    srv = Server({})
    end = time.monotonic() + SECONDS
    counts = {"checked": 0, "other": 0}
    lock = threading.Lock()

    def guesser():
        while time.monotonic() < end:
            reply, s = sign_in(srv.port, "alice", "guess", timeout=10)
            s.close()
            with lock:
                counts["checked" if reply == "-ERR sign-in refused." else "other"] += 1
            if reply != "-ERR sign-in refused.":
                time.sleep(0.05)

    threads = [threading.Thread(target=guesser) for _ in range(50)]
    [t.start() for t in threads]
    [t.join(SECONDS + 70) for t in threads]
    print(f"guess: {counts['checked'] / SECONDS:.2f} checked guesses per second against one "
          f"user ({counts['checked']} in {SECONDS} s; {counts['other']} other answers)")
    srv.stop()


def slots():
    srv = Server({"max-sessions": 100})
    end = time.monotonic() + SECONDS
    held = []

    def hog():
        while time.monotonic() < end:
            s = socket.socket()
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", srv.port))
                held.append(s)
            except OSError:
                s.close()
            if len(held) > 400:  # bounded: the oldest go
                held.pop(0).close()
            time.sleep(0.005)

    t = threading.Thread(target=hog)
    t.start()
    time.sleep(1)
    ok = tries = 0
    while time.monotonic() < end - 1:
        reply, s = sign_in(srv.port, "bob", "hunter2", source="127.0.0.2", timeout=10)
        tries += 1
        if reply.startswith("+OK "):
            ok += 1
            s.sendall(b"quit\r\n")
        s.close()
        time.sleep(2)
    t.join()
    for s in held:
        s.close()
    print(f"slots: {ok} of {tries} sign-ins of a real user succeeded while one address "
          f"reconnected in a loop")
    srv.stop()


for name, attack in (("radius", radius), ("guess", guess), ("slots", slots)):
    if args.attack in (name, "all"):
        attack()
