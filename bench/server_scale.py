#!/usr/bin/env python3
"""As root: v6tunneld at broker scale. Two network namespaces joined by veth: the server in one,
N client addresses in the other (198.18.0.0/15 behind the veth end, which acts as their
gateway). For each N: N asyncio clients sign in, each from an address of its own, and keep
PINGing; ICMPv6 echo requests are then sent through one session with a raw protocol-41 sender
(and over UDP with the session's token) and its replies counted; then SIGTERM. The echoes go to
a host address behind the server (fd00:99::1 on the server namespace's loopback), so they cross
the engine both ways as a broker's traffic does (--echo-to end: to the session's server end,
which the engine answers itself in user space). Prints one table:

  RSS, threads and descriptors of the server; sign-ins per second; echoes per second through
  one session; time from SIGTERM until the process is gone and the shared device with it;
  memory per session (server RSS growth + kernel slab growth, over N); what is left after the
  stop, and after kill -9 and a restart.

Usage: sudo bench/server_scale.py [path to v6tunneld] [--sizes 1,1000,10000] [--stack linux]
       [--datapath auto|kernel|user] [--echo-to host|end]
"""
import argparse, asyncio, hashlib, ipaddress, os, re, resource, shutil, signal, socket
import struct, subprocess, sys, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("server", nargs="?", default="build/app/v6tunneld")
ap.add_argument("--sizes", default="1,1000,10000")
ap.add_argument("--stack", default="linux")
ap.add_argument("--datapath", default="auto")
ap.add_argument("--echo-to", choices=("host", "end"), default="host")
ap.add_argument("--echo-seconds", type=float, default=3.0)
ap.add_argument("--inside", default="")  # internal: run in the client namespace
args = ap.parse_args()

SERVER_V4, GATEWAY_V4 = "192.0.2.1", "192.0.2.2"
CLIENTS = ipaddress.ip_network("198.18.0.0/15")
POOL = "fd00:6:7::/64"
BEHIND = "fd00:99::1"  # a host address behind the server


def sh(cmd, check=True):
    return subprocess.run(cmd, shell=True, check=check, capture_output=True, text=True).stdout


def client_addr(i):
    return str(CLIENTS[i + 1])


# ---- client side (inside the client namespace) ----

def icmp6_echo(src, dst, ident, seq):
    payload = struct.pack("!BBHHH", 128, 0, 0, ident, seq) + b"x" * 56
    s, d = socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)
    pseudo = s + d + struct.pack("!I3xB", len(payload), 58)
    data = pseudo + payload
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    csum = ~total & 0xFFFF
    payload = payload[:2] + struct.pack("!H", csum) + payload[4:]
    return struct.pack("!IHBB", 0x60000000, len(payload), 58, 64) + s + d + payload


def _echo_loop(s, dest, pkts, inner, seconds):
    """Sends pkts round and round to dest from the non-blocking socket s, with up to 256 in
    flight, and counts ICMPv6 Echo Replies whose IPv6 header starts at inner(datagram); replies
    per second. Closes s."""
    sent = got = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while sent - got < 256:
            try:
                s.sendto(pkts[sent % len(pkts)], dest)
            except BlockingIOError:
                break
            sent += 1
        for _ in range(512):
            try:
                data = s.recv(2048)
            except BlockingIOError:
                break
            at = inner(data)
            if len(data) >= at + 41 and data[at + 6] == 58 and data[at + 40] == 129:
                got += 1
        else:
            continue
        if sent - got >= 256:
            time.sleep(0.0002)
    s.close()
    return got / seconds


def echo_rate(local_v4, server_v4, src6, dst6, seconds):
    """Echo requests through the session from a raw protocol-41 socket; replies per second."""
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 41)
    s.bind((local_v4, 0))
    s.setblocking(False)
    pkts = [icmp6_echo(src6, dst6, 0x6b6b, q) for q in range(256)]
    # Raw sockets hand over the IPv4 header too.
    return _echo_loop(s, (server_v4, 0), pkts, lambda d: (d[0] & 15) * 4, seconds)


def echo_rate_udp(local_v4, server_v4, port, token, src6, dst6, seconds):
    """The same over the UDP transport: token-framed requests to the server's UDP port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((local_v4, 0))
    s.setblocking(False)
    pkts = [token + icmp6_echo(src6, dst6, 0x6b6c, q) for q in range(256)]
    return _echo_loop(s, (server_v4, port), pkts, lambda d: 8, seconds)


async def client_main(port, n, stats_path, echo_seconds, echo_to):
    resource.setrlimit(resource.RLIMIT_NOFILE, (n + 1000, n + 1000))
    conns, replies = [], []
    udp_port = [0]
    sem = asyncio.Semaphore(64)
    failed = []

    async def sign_in(i):
        async with sem:
            for attempt in range(20):
                try:
                    r, w = await asyncio.open_connection(SERVER_V4, port,
                                                         local_addr=(client_addr(i), 0))
                    greeting = (await r.readline()).split()
                    challenge = greeting[1]
                    udp_port[0] = next((int(w[4:]) for w in greeting if w.startswith(b"udp=")), 0)
                    digest = hashlib.md5(bytes([0x5A]) + f"pw{i}".encode() + challenge).hexdigest()
                    w.write(f"tunnel user{i} 5A{digest.upper()} host\r\n".encode())
                    reply = await r.readline()
                    if reply.startswith(b"+OK "):
                        conns.append((r, w))
                        replies.append((i, reply.decode().split()))
                        return
                    w.close()
                    if b"try again" not in reply:
                        failed.append(reply)
                        return
                except OSError:
                    pass
                await asyncio.sleep(0.2)
            failed.append(b"gave up")

    t0 = time.monotonic()
    await asyncio.gather(*(sign_in(i) for i in range(n)))
    elapsed = time.monotonic() - t0

    stop = asyncio.Event()

    async def pinger(r, w, k):
        await asyncio.sleep((k % 1000) / 100)
        while not stop.is_set():
            try:
                w.write(b"PING\r\n")
                await r.readline()
            except OSError:
                return
            try:
                await asyncio.wait_for(stop.wait(), 10)
            except asyncio.TimeoutError:
                pass

    tasks = [asyncio.create_task(pinger(r, w, k)) for k, (r, w) in enumerate(conns)]
    rate = rate_udp = 0.0
    if replies:
        i, words = min(replies)
        loop = asyncio.get_running_loop()
        # The sender runs in a process of its own: the N sessions' keep-alives in this one would
        # otherwise take its turns (one interpreter lock), and the echo rate would fall with N
        # whatever the server does.
        import concurrent.futures, multiprocessing
        pool = concurrent.futures.ProcessPoolExecutor(
            1, mp_context=multiprocessing.get_context("fork"))
        # +OK <client v4> <server v4> <client v6> <server v6> [token=<hex>]
        target = words[4] if echo_to == "end" else BEHIND
        rate = await loop.run_in_executor(
            pool, echo_rate, client_addr(i), SERVER_V4, words[3], target, echo_seconds)
        token = next((bytes.fromhex(w[6:]) for w in words if w.startswith("token=")), None)
        if token and udp_port[0]:
            rate_udp = await loop.run_in_executor(
                pool, echo_rate_udp, client_addr(i), SERVER_V4, udp_port[0], token, words[3],
                target, echo_seconds)
        pool.shutdown()
    with open(stats_path + ".tmp", "w") as f:
        f.write(f"{len(conns)} {elapsed:.3f} {rate:.0f} {len(failed)} {rate_udp:.0f}\n")
    os.rename(stats_path + ".tmp", stats_path)
    # Hold the sessions until told to let go (the server is stopped meanwhile).
    while not os.path.exists(stats_path + ".release"):
        await asyncio.sleep(0.1)
    stop.set()
    for r, w in conns:
        w.close()
    for t in tasks:
        t.cancel()


if args.inside:
    port, n, stats, secs, echo_to = args.inside.split(",")
    asyncio.run(client_main(int(port), int(n), stats, float(secs), echo_to))
    sys.exit(0)

# ---- the driver ----

if os.geteuid() != 0:
    sys.exit("needs root (network namespaces, TUN devices)")
tag = f"v6scale{os.getpid()}"
srv, cli = tag + "s", tag + "c"
IN_SRV, IN_CLI = f"ip netns exec {srv} ", f"ip netns exec {cli} "
sizes = [int(x) for x in args.sizes.split(",")]
work = tempfile.mkdtemp(prefix="v6scale-")
shutil.copy(args.server, f"{work}/v6tunneld")
with open(f"{work}/access.inf", "w") as f:
    f.writelines(f"user{i} pw{i}\r\n" for i in range(max(sizes)))
os.chmod(f"{work}/access.inf", 0o600)


def proc_status(pid):
    text = open(f"/proc/{pid}/status").read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", text).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", text).group(1))
    return rss, threads, len(os.listdir(f"/proc/{pid}/fd"))


def bpf_map_kb(pid):
    """Kernel memory of the BPF maps the server holds (the kernel path's tables), in KB."""
    seen = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            info = open(f"/proc/{pid}/fdinfo/{fd}").read()
        except OSError:
            continue
        ident = re.search(r"map_id:\s+(\d+)", info)
        memlock = re.search(r"memlock:\s+(\d+)", info)
        if ident and memlock:
            seen[ident.group(1)] = int(memlock.group(1))
    return sum(seen.values()) / 1024


def slab_kb():
    return int(re.search(r"Slab:\s+(\d+)", open("/proc/meminfo").read()).group(1))


def leftovers():
    links = sh(IN_SRV + "ip -o link show")
    devices = len(re.findall(r": v6[st]\d+", links))
    routes = sh(IN_SRV + "ip -6 route show").count("fd00:6:7:")
    sockets = len([l for l in sh(IN_SRV + "ss -a -n -w -H").splitlines() if l.strip()])
    status = os.path.exists(f"{work}/run/v6tunneld.sock")
    # The kernel path's programs (tcx links of the engine) on the outer device.
    progs = len(re.findall(r"engine_(?:in|out)", sh(IN_SRV + "bpftool net show", check=False)))
    return (f"{devices} dev, {routes} routes, {sockets} raw sockets, {progs} programs" +
            (", status file" if status else ""))


def start_server(n):
    with open(f"{work}/plindor.ini", "w") as f:
        f.write(f"[tunnel-server]\r\nlisten={SERVER_V4}:0\r\nuser=root\r\npool={POOL}\r\n"
                f"stack={args.stack}\r\ndatapath={args.datapath}\r\n"
                f"status={work}/run/v6tunneld.sock\r\n"
                f"max-sessions={n + 100}\r\nmax-per-source=8\r\n"
                f"max-per-network=256\r\nmax-unauthenticated=256\r\nmax-auth-waits=256\r\n"
                f"keepalive=10\r\n")
    log = open(f"{work}/server.log", "w+")
    proc = subprocess.Popen(["ip", "netns", "exec", srv, f"{work}/v6tunneld", "-c", work],
                            stderr=log, stdin=subprocess.DEVNULL)
    for _ in range(200):
        log.seek(0)
        m = re.search(r"listening on [\d.]+:(\d+)", log.read())
        if m:
            return proc, int(m.group(1)), log
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    log.seek(0)
    sys.exit("the server did not start:\n" + log.read())


def server_pid(proc):
    # ip netns exec execs the program: the same process.
    return proc.pid


rows = []
try:
    sh(f"ip netns add {srv}; ip netns add {cli}")
    sh(f"ip -n {srv} link add va type veth peer name vb netns {cli}")
    sh(f"ip -n {srv} link set lo up; ip -n {cli} link set lo up")
    sh(f"ip -n {srv} addr add {SERVER_V4}/24 dev va; ip -n {srv} link set va up")
    sh(f"ip -n {cli} addr add {GATEWAY_V4}/24 dev vb; ip -n {cli} link set vb up")
    sh(f"ip -n {srv} route add {CLIENTS} via {GATEWAY_V4}")
    sh(f"ip -n {srv} addr add {BEHIND}/128 dev lo")
    # The client addresses: on the client side's loopback, reached through vb.
    with open(f"{work}/addrs", "w") as f:
        f.writelines(f"addr add {client_addr(i)}/32 dev lo\n" for i in range(max(sizes)))
    sh(f"ip -n {cli} -batch {work}/addrs")
    sh(IN_CLI + f"sysctl -q -w net.ipv4.ip_forward=0")
    for _ in range(50):
        if subprocess.run(IN_CLI + f"ping -c 1 -W 1 {SERVER_V4}", shell=True,
                          capture_output=True).returncode == 0:
            break

    for n in sizes:
        slab0 = slab_kb()
        proc, port, log = start_server(n)
        time.sleep(0.3)
        rss0, _, _ = proc_status(server_pid(proc))
        stats = f"{work}/stats{n}"
        client = subprocess.Popen(["ip", "netns", "exec", cli, sys.executable, __file__,
                                   "--inside",
                                   f"{port},{n},{stats},{args.echo_seconds},{args.echo_to}"])
        for _ in range(6000):
            if os.path.exists(stats) or client.poll() is not None:
                break
            time.sleep(0.1)
        signed, elapsed, echoes, failed, echoes_udp = open(stats).read().split()
        signed, elapsed, echoes = int(signed), float(elapsed), float(echoes)
        rss, threads, fds = proc_status(server_pid(proc))
        slab = slab_kb()
        maps_kb = bpf_map_kb(server_pid(proc))
        status = subprocess.run([f"{work}/v6tunneld", "-c", work, "--status"],
                                capture_output=True, text=True).stdout
        listed = max(0, len(status.splitlines()) - 2)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(120)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        teardown = time.monotonic() - t0
        left_stop = leftovers()
        open(stats + ".release", "w").close()
        client.wait(60)
        # kill -9 with the sessions up, then a restart that must find nothing in its way.
        proc, port, log = start_server(n)
        k = min(n, 100)
        client = subprocess.Popen(["ip", "netns", "exec", cli, sys.executable, __file__,
                                   "--inside", f"{port},{k},{stats}k,0.1,{args.echo_to}"])
        for _ in range(600):
            if os.path.exists(stats + "k") or client.poll() is not None:
                break
            time.sleep(0.1)
        proc.kill()
        proc.wait()
        time.sleep(0.5)
        left_kill = leftovers()
        proc, port, log = start_server(n)
        restarted = proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
        open(stats + "k.release", "w").close()
        client.wait(60)
        left_restart = leftovers()
        per_session = ((rss - rss0) + (slab - slab0)) / max(signed, 1)
        rows.append((n, signed, listed, rss / 1024, threads, fds, signed / elapsed if elapsed else 0,
                     (echoes, float(echoes_udp)), teardown, per_session, int(failed), left_stop, left_kill,
                     "restarted" if restarted else "restart FAILED", left_restart, maps_kb))
        print(f"N={n} done: {signed} signed in, {listed} listed by --status; "
              f"{(status.splitlines() or [''])[0]}", flush=True)
finally:
    subprocess.run(f"ip netns del {srv}; ip netns del {cli}", shell=True)
    shutil.rmtree(work, ignore_errors=True)

print(f"\nstack={args.stack}, datapath={args.datapath}, echoes to "
      f"{'a host behind the server' if args.echo_to == 'host' else 'the server end'}, "
      f"{os.cpu_count()} cores (shared with other work: figures are noisy)")
print("| N | signed in | --status lists | RSS | threads | fds | sign-ins/s "
      "| echoes/s through one session (6in4 / UDP) "
      "| teardown on SIGTERM | memory per session | refused | left after stop | "
      "left after kill -9 | restart | left after restart | BPF maps |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for r in rows:
    print(f"| {r[0]} | {r[1]} | {r[2]} | {r[3]:.1f} MB | {r[4]} | {r[5]} | {r[6]:.0f} "
          f"| {r[7][0]:.0f} / {r[7][1]:.0f} "
          f"| {r[8]:.2f} s | {r[9]:.1f} KB | {r[10]} | {r[11]} | {r[12]} | {r[13]} | {r[14]} "
          f"| {r[15]:.0f} KB |")
if len(rows) >= 2:
    by = {r[0]: r for r in rows}
    if 1000 in by and 10000 in by and by[1000][6]:
        print(f"sign-in rate at 10,000 / at 1,000: {by[10000][6] / by[1000][6]:.2f} (goal >= 0.8)")
    for k, name in ((0, "6in4"), (1, "UDP")):
        for big in (1000, 10000):
            if 1 in by and big in by and by[1][7][k]:
                print(f"{name} echo rate at {big:,} / at 1: {by[big][7][k] / by[1][7][k]:.2f} "
                      "(goal >= 0.9)")
