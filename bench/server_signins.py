#!/usr/bin/env python3
"""v6tunneld's control connections at scale, on loopback with the simulated stack (no root,
no namespaces): for each N, N asyncio clients sign in (64 at a time, each from a loopback
address of its own) and stay connected; then the server's RSS and thread count are read and
it is stopped with SIGTERM. Several server binaries are measured in the same run, so that
their figures can be compared as ratios. Prints one table.

Usage: bench/server_signins.py BINARY [BINARY...] [--sizes 1000,5000] [--rounds 1]
"""
import argparse, asyncio, hashlib, os, re, resource, shutil, signal, subprocess, sys
import tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("servers", nargs="+")
ap.add_argument("--sizes", default="1000,5000")
ap.add_argument("--rounds", type=int, default=1)
args = ap.parse_args()
sizes = [int(x) for x in args.sizes.split(",")]
need = 2 * max(sizes) + 1000
resource.setrlimit(resource.RLIMIT_NOFILE, (need, max(need, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))


def client_addr(i):
    return f"127.{10 + i // 62500}.{(i // 250) % 250}.{i % 250 + 1}"


def proc_status(pid):
    text = open(f"/proc/{pid}/status").read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", text).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", text).group(1))
    return rss, threads


async def sign_in_all(port, n, conns):
    sem = asyncio.Semaphore(64)
    failed = []

    async def one(i):
        async with sem:
            r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(client_addr(i), 0))
            challenge = (await r.readline()).split()[1]
            digest = hashlib.md5(bytes([0x5A]) + f"pw{i}".encode() + challenge).hexdigest()
            w.write(f"tunnel user{i} 5A{digest.upper()} host\r\n".encode())
            reply = await r.readline()
            if not reply.startswith(b"+OK "):
                failed.append(reply)
            conns.append((r, w))

    t0 = time.monotonic()
    await asyncio.gather(*(one(i) for i in range(n)))
    elapsed = time.monotonic() - t0
    if failed:
        sys.exit(f"{len(failed)} sign-ins failed, first: {failed[0]!r}")
    return elapsed


def measure(binary, n, work):
    with open(f"{work}/plindor.ini", "w") as f:
        f.write(f"[tunnel-server]\r\nlisten=127.0.0.1:0\r\nuser=root\r\npool=fd00:6:7::/64\r\n"
                f"stack=simulated\r\nstatus=none\r\nudp=off\r\n"
                f"max-sessions={n + 100}\r\nmax-per-source=8\r\n"
                f"max-unauthenticated=256\r\nmax-auth-waits=256\r\nkeepalive=60\r\n")
    shutil.copy(binary, f"{work}/v6tunneld")
    log = open(f"{work}/server.log", "w+")
    proc = subprocess.Popen([f"{work}/v6tunneld", "-c", work], stderr=log,
                            stdin=subprocess.DEVNULL)
    port = 0
    for _ in range(200):
        log.seek(0)
        m = re.search(r"listening on [\d.]+:(\d+)", log.read())
        if m:
            port = int(m.group(1))
            break
        time.sleep(0.05)
    if not port:
        proc.kill()
        log.seek(0)
        sys.exit("the server did not start:\n" + log.read())
    base_rss, base_threads = proc_status(proc.pid)
    conns = []
    loop = asyncio.new_event_loop()
    elapsed = loop.run_until_complete(sign_in_all(port, n, conns))
    time.sleep(0.5)
    rss, threads = proc_status(proc.pid)
    t0 = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=120)
    stop = time.monotonic() - t0
    for r, w in conns:
        w.close()
    loop.close()
    return {"rate": n / elapsed, "rss": rss, "per": (rss - base_rss) * 1024 / n,
            "threads": threads, "stop": stop}


work = tempfile.mkdtemp(prefix="v6signins-")
with open(f"{work}/access.inf", "w") as f:
    f.writelines(f"user{i} pw{i}\r\n" for i in range(max(sizes)))
os.chmod(f"{work}/access.inf", 0o600)
results = {}
try:
    for _ in range(args.rounds):
        for n in sizes:
            for b in args.servers:
                r = measure(b, n, work)
                best = results.get((b, n))
                if best is None or r["rate"] > best["rate"]:
                    results[(b, n)] = r
finally:
    shutil.rmtree(work, ignore_errors=True)

print(f"\nstack=simulated, {os.cpu_count()} cores (shared with other work: figures are noisy)")
print(f"{'server':<40} {'N':>6} {'sign-ins/s':>11} {'RSS MB':>8} {'B/session':>10} "
      f"{'threads':>8} {'SIGTERM s':>10}")
for (b, n), r in results.items():
    print(f"{b[-40:]:<40} {n:>6} {r['rate']:>11.0f} {r['rss'] / 1024:>8.1f} {r['per']:>10.0f} "
          f"{r['threads']:>8} {r['stop']:>10.2f}")
if len(args.servers) > 1:
    ref = args.servers[0]
    print(f"\nratios against {ref}:")
    for b in args.servers[1:]:
        for n in sizes:
            a, c = results[(ref, n)], results[(b, n)]
            print(f"  {b[-30:]} N={n}: sign-ins/s x{c['rate'] / a['rate']:.2f}, "
                  f"RSS x{c['rss'] / a['rss']:.2f}, threads {a['threads']} -> {c['threads']}, "
                  f"SIGTERM x{c['stop'] / max(a['stop'], 1e-3):.2f}")
