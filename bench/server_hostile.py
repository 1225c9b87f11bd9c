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
  idle     8, 64 and 256 addresses (eight to a /24) hold 8 idle connections each, reopened
           when dropped; a user on a /24 of its own signs in 20 times: how many within 2 s.
  lockout  16, 64 and 1,000 wrong guesses for alice sent at once from other addresses (8 per
           address); then alice's right password from a clean address, retrying temporary
           refusals as v6tunnel-up does: when she is in, and the slowest reply to a guess.
  busy     64 clients sign in side by side, 10,000 sign-ins in all (text method): how many
           were told "authentication busy".

Usage: bench/server_hostile.py [path to v6tunneld] [--attack radius|guess|slots|idle|lockout|busy|all]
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
    def __init__(self, settings, radius=False, users=()):
        self.work = tempfile.mkdtemp(prefix="v6hostile-")
        shutil.copy(args.server, f"{self.work}/v6tunneld")
        ini = ("[tunnel-server]\r\nlisten=127.0.0.1:0\r\nstack=simulated\r\nuser=root\r\n"
               + "".join(f"{k}={v}\r\n" for k, v in settings.items()))
        if radius:
            ini += "auth=radius\r\n[radius]\r\nservers=127.0.0.253\r\nsecret=s3\r\n"
        with open(f"{self.work}/plindor.ini", "w") as f:
            f.write(ini)
        with open(f"{self.work}/access.inf", "w") as f:
            f.write("alice secret\r\nbob hunter2\r\n" + "".join(f"{u} pw\r\n" for u in users))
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


def address(n, per24=8):
    """The n-th attacker address: eight to a /24, 127.0.x.1-8."""
    return f"127.0.{n // per24}.{n % per24 + 1}"


def idle():
    for addresses in (8, 64, 256):
        srv = Server({})
        done = threading.Event()
        slots = [[address(a), None, 0.0] for a in range(addresses) for _ in range(8)]

        def hog():
            end = time.monotonic() + 120  # bounded
            while not done.is_set() and time.monotonic() < end:
                for sl in slots:
                    if sl[1] is None and time.monotonic() >= sl[2]:
                        s = socket.socket()
                        s.setblocking(True)
                        s.settimeout(1)
                        try:
                            s.bind((sl[0], 0))
                            s.connect(("127.0.0.1", srv.port))
                            s.setblocking(False)
                            sl[1] = s
                        except OSError:
                            s.close()
                            sl[2] = time.monotonic() + 0.05
                        continue
                    if sl[1] is None:
                        continue
                    try:
                        if sl[1].recv(512) == b"":
                            raise OSError
                    except BlockingIOError:
                        pass
                    except OSError:
                        sl[1].close()
                        sl[1] = None
                        sl[2] = time.monotonic() + 0.05
                time.sleep(0.005)
            for sl in slots:
                if sl[1] is not None:
                    sl[1].close()

        t = threading.Thread(target=hog)
        t.start()
        time.sleep(2)
        ok = 0
        worst = 0.0
        for _ in range(20):
            start = time.monotonic()
            reply, s = sign_in(srv.port, "bob", "hunter2", source="127.100.0.1", timeout=10)
            took = time.monotonic() - start
            worst = max(worst, took)
            if reply.startswith("+OK ") and took < 2:
                ok += 1
                s.sendall(b"quit\r\n")
            s.close()
        done.set()
        t.join()
        print(f"idle: {addresses} addresses x 8 idle connections: {ok} of 20 sign-ins within 2 s "
              f"(slowest {worst:.2f} s)")
        srv.stop()


def retry_delay(reply):
    m = re.search(r"try again in (\d+) s\.$", reply)
    if m:
        return int(m.group(1))
    return 2 if reply.endswith("try again later.") else None


def lockout():
    for guesses in (16, 64, 1000):
        srv = Server({"max-per-network": 1000, "max-unauthenticated": 2000,
                      "max-sessions": 4000})
        slowest = [0.0]
        lock = threading.Lock()

        def guess(n):
            s = socket.socket()
            s.settimeout(60)
            try:
                s.bind((address(n // 8, per24=250), 0))
                s.connect(("127.0.0.1", srv.port))
                f = s.makefile("rb")
                challenge = f.readline().decode().split()[1]
                start = time.monotonic()
                s.sendall(f"tunnel alice 5A{'0' * 32} host\r\n".encode())
                f.readline()
                with lock:
                    slowest[0] = max(slowest[0], time.monotonic() - start)
            except (OSError, IndexError):
                pass
            finally:
                s.close()

        threads = [threading.Thread(target=guess, args=(n,)) for n in range(guesses)]
        [t.start() for t in threads]
        [t.join(120) for t in threads]
        start = time.monotonic()
        reply = ""
        while time.monotonic() - start < 300:
            reply, s = sign_in(srv.port, "alice", "secret", source="127.200.0.1", timeout=30)
            s.close()
            wait = retry_delay(reply)
            if reply.startswith("+OK ") or wait is None:
                break
            time.sleep(wait)
        took = time.monotonic() - start
        print(f"lockout: {guesses} guesses at once: alice {'in' if reply.startswith('+OK') else 'NOT in'} "
              f"after {took:.1f} s ({reply[:50]}); slowest reply to a guess {slowest[0]:.1f} s")
        srv.stop()


def busy():
    users = [f"user{i}" for i in range(64)]
    srv = Server({"max-per-network": 1000, "max-per-source": 64}, users=users)
    counts = {"busy": 0, "ok": 0, "other": 0}
    lock = threading.Lock()

    def client(i):
        for _ in range(10000 // 64 + 1):
            reply, s = sign_in(srv.port, users[i], "pw", source=address(i % 8), timeout=30)
            try:
                s.sendall(b"quit\r\n")
            except OSError:
                pass
            s.close()
            key = ("ok" if reply.startswith("+OK ") else
                   "busy" if "authentication busy" in reply else "other")
            with lock:
                counts[key] += 1

    start = time.monotonic()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(64)]
    [t.start() for t in threads]
    [t.join(600) for t in threads]
    print(f"busy: {sum(counts.values())} sign-ins, 64 side by side, in "
          f"{time.monotonic() - start:.1f} s: {counts['ok']} in, {counts['busy']} told busy, "
          f"{counts['other']} other")
    srv.stop()


for name, attack in (("radius", radius), ("guess", guess), ("slots", slots), ("idle", idle),
                     ("lockout", lockout), ("busy", busy)):
    if args.attack in (name, "all"):
        attack()
