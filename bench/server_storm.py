#!/usr/bin/env python3
"""A restart storm on loopback (simulated stack): --clients scripted clients sign in, the server
is stopped and started again on the same port, and every client comes back with v6tunnel-up's
retry rules (a lost connection or a failed connect: 1 s doubling, ±20 %; a temporary refusal,
"try again later": 2 s doubling to 16 s, ±50 %, or the seconds named, up to a fifth more; any
other refusal: 60 s). Prints when the last client was back, and the refusals seen.

Usage: bench/server_storm.py [path to v6tunneld] [--clients 2000] [--old-rules]
--old-rules: the clients' earlier rules instead: every refusal of the sign-in waits 60 s.
"""
import argparse, asyncio, hashlib, random, re, shutil, signal, subprocess, sys, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("server", nargs="?", default="build/app/v6tunneld")
ap.add_argument("--clients", type=int, default=2000)
ap.add_argument("--old-rules", action="store_true")
args = ap.parse_args()
N = min(args.clients, 10000)
PORT = 20400

work = tempfile.mkdtemp(prefix="v6storm-")
shutil.copy(args.server, f"{work}/v6tunneld")
with open(f"{work}/plindor.ini", "w") as f:
    f.write(f"[tunnel-server]\r\nlisten=127.0.0.1:{PORT}\r\nstack=simulated\r\nuser=root\r\n"
            f"status=none\r\nmax-sessions={N + 100}\r\nkeepalive=60\r\n")
with open(f"{work}/access.inf", "w") as f:
    f.writelines(f"user{i} pw{i}\r\n" for i in range(N))


def start():
    log = open(f"{work}/server.log", "a+")
    at = log.seek(0, 2)
    proc = subprocess.Popen([f"{work}/v6tunneld", "-c", work], stderr=log,
                            stdin=subprocess.DEVNULL)
    for _ in range(200):
        log.seek(at)
        if "listening on" in log.read():
            return proc
        time.sleep(0.02)
    proc.kill()
    sys.exit("the server did not start")


def source(i):
    # Eight clients to an address, eight addresses to a /24: 127.1.x.y.
    a = i // 8
    return f"127.1.{a // 8}.{a % 8 + 1}"


refusals = {}
back_at = {}
restart_at = None


async def client(i):
    delay, temporary = 1.0, 2.0
    while True:
        try:
            r, w = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source(i), 0))
        except OSError:
            await asyncio.sleep(delay * random.uniform(0.8, 1.2))
            delay = min(delay * 2, 60)
            continue
        greeting = (await r.readline()).decode().strip()
        reply = greeting
        if greeting.startswith("+OK "):
            challenge = greeting.split()[1]
            digest = hashlib.md5(bytes([0x5A]) + f"pw{i}".encode() + challenge.encode())
            w.write(f"tunnel user{i} 5A{digest.hexdigest().upper()} host\r\n".encode())
            reply = (await r.readline()).decode().strip()
        if reply.startswith("+OK "):
            delay, temporary = 1.0, 2.0
            if restart_at is not None:
                back_at[i] = time.monotonic() - restart_at
            await r.read()  # up until the server goes
            w.close()
            await asyncio.sleep(delay * random.uniform(0.8, 1.2))
            delay = min(delay * 2, 60)
            continue
        w.close()
        refusals[reply] = refusals.get(reply, 0) + 1
        m = re.search(r"try again in (\d+) s\.$", reply)
        if args.old_rules:
            signed = greeting.startswith("+OK ")
            await asyncio.sleep((60 if signed else delay) * random.uniform(0.8, 1.2))
            if not signed:
                delay = min(delay * 2, 60)
        elif m:
            await asyncio.sleep(int(m.group(1)) * random.uniform(1, 1.2))
        elif reply.endswith("try again later."):
            await asyncio.sleep(temporary * random.uniform(0.5, 1.5))
            temporary = min(temporary * 2, 16)
        else:
            await asyncio.sleep(60 * random.uniform(0.8, 1.2))


async def main():
    global restart_at
    proc = start()
    tasks = [asyncio.create_task(client(i)) for i in range(N)]
    for _ in range(600):
        await asyncio.sleep(0.1)
        if sum(1 for line in open(f"{work}/server.log") if " signed in from " in line) >= N:
            break
    refusals.clear()
    proc.send_signal(signal.SIGTERM)
    proc.wait(60)
    proc = start()
    restart_at = time.monotonic()
    for _ in range(900):
        await asyncio.sleep(0.1)
        if len(back_at) >= N:
            break
    last = max(back_at.values()) if back_at else None
    print(f"{N} clients: {len(back_at)} back after the restart"
          + (f", the last after {last:.1f} s" if last is not None else "")
          + f"; refusals: {refusals or 'none'}")
    for t in tasks:
        t.cancel()
    proc.send_signal(signal.SIGTERM)
    proc.wait(60)


try:
    asyncio.run(main())
finally:
    shutil.rmtree(work, ignore_errors=True)
