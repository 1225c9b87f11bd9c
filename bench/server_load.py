#!/usr/bin/env python3
"""Load on one v6tunneld over loopback (simulated stack): N sessions sign in, then each sends
PING once a second for a while. Reports sign-ins per second, the PING round trip (median and
99th percentile) and the server's resident memory per session, against the goals
(p99 < 5 ms, < 100 KB per session). In the same run, the same PING pattern against a bare
reference responder (one process, answers "+OK" to every line) gives the floor that this
machine and this client reach at that moment.

Usage: bench/server_load.py [path to v6tunneld] [--sessions 1000] [--seconds 20]
"""
import argparse, asyncio, hashlib, os, random, re, shutil, signal, statistics, subprocess
import sys, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("server", nargs="?", default="build/app/v6tunneld")
ap.add_argument("--sessions", type=int, default=1000)
ap.add_argument("--seconds", type=int, default=20)
args = ap.parse_args()
N = min(args.sessions, 5000)       # bounded in count
SECONDS = min(args.seconds, 120)   # and in time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


async def session(i, port, signed, rtts, start_pings, stop_at):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    greeting = (await r.readuntil(b"\r\n")).decode()
    challenge = greeting.split()[1]
    ident = random.randrange(256)
    digest = hashlib.md5(bytes([ident]) + f"pw{i}".encode() + challenge.encode()).hexdigest()
    w.write(f"tunnel user{i} {ident:02X}{digest.upper()} host\r\n".encode())
    reply = await r.readuntil(b"\r\n")
    if not reply.startswith(b"+OK "):
        raise RuntimeError(f"user{i}: {reply!r}")
    signed.append(time.monotonic())
    await start_pings.wait()
    await asyncio.sleep(random.random())  # spread the PINGs over the second
    while time.monotonic() < stop_at[0]:
        t0 = time.perf_counter()
        w.write(b"PING\r\n")
        reply = await r.readuntil(b"\r\n")
        rtts.append(time.perf_counter() - t0)
        if not reply.startswith(b"+OK"):
            raise RuntimeError(f"user{i}: PING {reply!r}")
        await asyncio.sleep(max(0.0, 1.0 - (time.perf_counter() - t0)))
    w.write(b"quit\r\n")
    await r.readuntil(b"\r\n")
    w.close()


REFERENCE = r"""
import asyncio, sys
async def serve(r, w):
    try:
        while await r.readuntil(b"\r\n"):
            w.write(b"+OK\r\n")
    except Exception:
        pass
async def main():
    srv = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
    print(srv.sockets[0].getsockname()[1], flush=True)
    await srv.serve_forever()
asyncio.run(main())
"""


async def pinger(port, rtts, stop_at):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    await asyncio.sleep(random.random())
    while time.monotonic() < stop_at:
        t0 = time.perf_counter()
        w.write(b"PING\r\n")
        await r.readuntil(b"\r\n")
        rtts.append(time.perf_counter() - t0)
        await asyncio.sleep(max(0.0, 1.0 - (time.perf_counter() - t0)))
    w.close()


async def reference():
    proc = subprocess.Popen([sys.executable, "-c", REFERENCE], stdout=subprocess.PIPE)
    try:
        port = int(proc.stdout.readline())
        rtts, tasks = [], []
        stop_at = time.monotonic() + SECONDS
        for i in range(N):
            tasks.append(asyncio.create_task(pinger(port, rtts, stop_at)))
            if i % 64 == 63:
                await asyncio.sleep(0.01)
        await asyncio.gather(*tasks)
        rtts.sort()
        return statistics.median(rtts) * 1000, rtts[int(len(rtts) * 0.99)] * 1000
    finally:
        proc.kill()
        proc.wait()


async def main():
    work = tempfile.mkdtemp(prefix="v6load-")
    shutil.copy(args.server, work)
    with open(f"{work}/plindor.ini", "w") as f:
        f.write("[tunnel-server]\r\nlisten=127.0.0.1:0\r\nstack=simulated\r\n"
                f"max-sessions={N + 10}\r\nmax-per-source={N + 10}\r\nmax-unauthenticated={N + 10}\r\n"
                f"user=root\r\npool=fd00:6:7::/64\r\n[syslog]\r\nhost=127.0.0.1\r\n")
    with open(f"{work}/access.inf", "w") as f:
        f.writelines(f"user{i} pw{i}\r\n" for i in range(N))
    log = open(f"{work}/server.log", "w+")
    proc = subprocess.Popen([f"{work}/v6tunneld"], stderr=log, stdin=subprocess.DEVNULL)
    try:
        port = None
        for _ in range(100):
            m = re.search(r"listening on [\d.]+:(\d+)", open(f"{work}/server.log").read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.05)
        assert port, "server did not start"
        base = rss_kb(proc.pid)
        signed, rtts = [], []
        start_pings = asyncio.Event()
        stop_at = [0.0]
        t0 = time.monotonic()
        tasks = []
        for i in range(N):  # connect at a bounded pace: 64 in flight
            tasks.append(asyncio.create_task(
                session(i, port, signed, rtts, start_pings, stop_at)))
            if i % 64 == 63:
                while len(signed) < i - 32:
                    await asyncio.sleep(0.001)
        while len(signed) < N:
            await asyncio.sleep(0.01)
            if any(t.done() and t.exception() for t in tasks):
                raise next(t.exception() for t in tasks if t.done() and t.exception())
        t_signed = max(signed) - t0
        held = rss_kb(proc.pid)
        stop_at[0] = time.monotonic() + SECONDS
        start_pings.set()
        await asyncio.gather(*tasks)
        rtts.sort()
        med = statistics.median(rtts) * 1000
        p99 = rtts[int(len(rtts) * 0.99)] * 1000
        per = (held - base) / N
        ref_med, ref_p99 = await reference()
        print(f"sessions held            {N}")
        print(f"sign-ins per second      {N / t_signed:.0f}  ({N} in {t_signed:.2f} s)")
        print(f"PING round trips         {len(rtts)} over {SECONDS} s")
        print(f"PING RTT median          {med:.3f} ms")
        print(f"PING RTT p99             {p99:.3f} ms   goal < 5 ms: {p99 / 5:.2f} of the goal")
        print(f"reference responder      median {ref_med:.3f} ms, p99 {ref_p99:.3f} ms  "
              f"(v6tunneld / reference: median {med / ref_med:.2f}, p99 {p99 / ref_p99:.2f})")
        print(f"server memory / session  {per:.1f} KB  goal < 100 KB: {per / 100:.2f} of the goal"
              f"  (RSS {base} KB idle, {held} KB with {N} sessions)")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


asyncio.run(main())
