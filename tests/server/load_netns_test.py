#!/usr/bin/env python3
"""As root: v6tunneld with its default stack under a few hundred sessions. Two network
namespaces of this run joined by veth: the server in one, N client addresses in the other
behind its veth end (their gateway). All N sign in, each from an address of its own, and
PING; echo requests cross a few of the sessions over 6in4 and over UDP; --status lists them
all; SIGTERM then ends the server quickly and leaves no device, route, socket or status file
behind, and the namespaces go with the run. Every wait has a deadline.

Usage: sudo tests/server/load_netns_test.py path/to/v6tunneld [--sessions 300]
Exit status: 0 passed, 1 failed, 77 skipped (not root, or a tool is missing).
"""
import argparse, asyncio, hashlib, ipaddress, json, os, re, resource, shutil, signal, socket
import select, struct, subprocess, sys, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("server")
ap.add_argument("--sessions", type=int, default=300)
ap.add_argument("--inside", default="")  # internal: the clients, run in the client namespace
args = ap.parse_args()

SERVER_V4, GATEWAY_V4 = "192.0.2.1", "192.0.2.2"
CLIENTS = ipaddress.ip_network("198.18.0.0/16")
POOL = "fd00:6:b::/64"
ECHOED = 3  # sessions that carry echo requests, over each transport
STOP_LIMIT = 10.0  # seconds from SIGTERM until the server is gone


def client_addr(i):
    return str(CLIENTS[i + 1])


def icmp6_echo(src, dst, ident, seq):
    payload = struct.pack("!BBHHH", 128, 0, 0, ident, seq) + b"load"
    s, d = socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)
    data = s + d + struct.pack("!I3xB", len(payload), 58) + payload
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    payload = payload[:2] + struct.pack("!H", ~total & 0xFFFF) + payload[4:]
    return struct.pack("!IHBB", 0x60000000, len(payload), 58, 64) + s + d + payload


def echoes(sock, dest, packet, inner_at, ident, tries=5):
    """Sends up to `tries` echo requests one at a time; the replies that came back (each
    waited for up to a second)."""
    got = 0
    for seq in range(tries):
        sock.sendto(packet(seq), dest)
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            ready, _, _ = select.select([sock], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                break
            data = sock.recv(2048)
            at = inner_at(data)
            if (len(data) >= at + 46 and data[at + 6] == 58 and data[at + 40] == 129
                    and struct.unpack("!H", data[at + 44:at + 46])[0] == ident):
                got += 1
                break
    return got


def echo_6in4(i, words):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 41)
    s.bind((client_addr(i), 0))
    try:
        ident = 0x4100 + i
        return echoes(s, (SERVER_V4, 0), lambda q: icmp6_echo(words[3], words[4], ident, q),
                      lambda d: (d[0] & 15) * 4, ident)
    finally:
        s.close()


def echo_udp(i, words, port):
    token = next((bytes.fromhex(w[6:]) for w in words if w.startswith("token=")), None)
    if token is None or not port:
        return -1
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((client_addr(i), 0))
    try:
        ident = 0x5500 + i
        return echoes(s, (SERVER_V4, port),
                      lambda q: token + icmp6_echo(words[3], words[4], ident, q), lambda d: 8,
                      ident)
    finally:
        s.close()


async def clients(port, n, out):
    resource.setrlimit(resource.RLIMIT_NOFILE, (n + 256, n + 256))
    conns, replies, failed = {}, {}, []
    udp_port = [0]
    sem = asyncio.Semaphore(32)

    async def sign_in(i):
        async with sem:
            for _ in range(50):
                try:
                    r, w = await asyncio.wait_for(asyncio.open_connection(
                        SERVER_V4, port, local_addr=(client_addr(i), 0)), 10)
                    greeting = (await asyncio.wait_for(r.readline(), 10)).split()
                    udp_port[0] = next((int(x[4:]) for x in greeting if x.startswith(b"udp=")),
                                       0)
                    digest = hashlib.md5(bytes([0x5A]) + f"pw{i}".encode() +
                                         greeting[1]).hexdigest()
                    w.write(f"tunnel user{i} 5A{digest.upper()} host\r\n".encode())
                    reply = await asyncio.wait_for(r.readline(), 20)
                    if reply.startswith(b"+OK "):
                        conns[i] = (r, w)
                        replies[i] = reply.decode().split()
                        return
                    w.close()
                    if b"try again" not in reply:
                        failed.append(f"user{i}: {reply!r}")
                        return
                except (OSError, asyncio.TimeoutError, IndexError):
                    pass
                await asyncio.sleep(0.1)
            failed.append(f"user{i}: gave up")

    t0 = time.monotonic()
    await asyncio.gather(*(sign_in(i) for i in range(n)))
    signed = time.monotonic() - t0

    async def ping(r, w):
        try:
            w.write(b"PING\r\n")
            return (await asyncio.wait_for(r.readline(), 20)).strip() == b"+OK"
        except (OSError, asyncio.TimeoutError):
            return False

    pinged = sum(await asyncio.gather(*(ping(r, w) for r, w in conns.values())))
    loop = asyncio.get_running_loop()
    chosen = sorted(replies)[:: max(1, len(replies) // ECHOED)][:ECHOED]
    six, udp = [], []
    for i in chosen:
        six.append(await loop.run_in_executor(None, echo_6in4, i, replies[i]))
        udp.append(await loop.run_in_executor(None, echo_udp, i, replies[i], udp_port[0]))
    # The sessions are still there after the echoes.
    pinged_after = sum(await asyncio.gather(*(ping(r, w) for r, w in conns.values())))
    with open(out + ".tmp", "w") as f:
        json.dump({"signed": len(conns), "seconds": signed, "pinged": pinged,
                   "pinged_after": pinged_after, "six": six, "udp": udp, "failed": failed[:5]},
                  f)
    os.rename(out + ".tmp", out)
    # Hold the sessions while the server is stopped; then see each connection end.
    end = time.monotonic() + 60
    while not os.path.exists(out + ".release") and time.monotonic() < end:
        await asyncio.sleep(0.05)
    for r, w in conns.values():
        w.close()


if args.inside:
    port, n, out = args.inside.split(",")
    asyncio.run(clients(int(port), int(n), out))
    sys.exit(0)

# ---- the driver ----

if os.geteuid() != 0:
    print("SKIPPED: needs root (network namespaces, TUN devices)")
    sys.exit(77)
for tool in ("ip", "ss"):
    if not shutil.which(tool):
        print(f"SKIPPED: needs {tool}")
        sys.exit(77)

N = args.sessions
tag = f"v6ld{os.getpid()}"
srv, cli = tag + "s", tag + "c"
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what, flush=True)
    if not ok:
        failures.append(what)


def sh(cmd, timeout=30):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=timeout)


def must(cmd):
    r = sh(cmd)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd}: {r.stderr.strip()}")
    return r.stdout


def leftovers(work):
    """What the server left in its namespace: devices, pool routes, sockets, status file."""
    left = []
    links = must(f"ip -n {srv} -o link show")
    left += [f"device {d}" for d in re.findall(r": (v6[st]\d+)", links)]
    routes = must(f"ip -n {srv} -6 route show")
    left += [f"route {l}" for l in routes.splitlines() if l.startswith("fd00:6:b:")]
    # UDP and raw sockets, and TCP ones listening or connected (the server's closed
    # connections may linger in FIN-WAIT in the kernel, owned by no one).
    sockets = must(f"ip netns exec {srv} ss -a -n -u -w -H") + \
        must(f"ip netns exec {srv} ss -n -t -H state listening state established")
    left += [f"socket {l}" for l in sockets.splitlines() if l.strip()]
    if os.path.exists(f"{work}/v6tunneld.sock"):
        left.append("status socket file")
    return left


work = tempfile.mkdtemp(prefix="v6load-")
proc = inner = None
started = time.monotonic()
try:
    shutil.copy(args.server, f"{work}/v6tunneld")
    with open(f"{work}/access.inf", "w") as f:
        f.writelines(f"user{i} pw{i}\r\n" for i in range(N))
    os.chmod(f"{work}/access.inf", 0o600)
    with open(f"{work}/plindor.ini", "w") as f:
        f.write(f"[tunnel-server]\r\nlisten={SERVER_V4}:0\r\nuser=root\r\npool={POOL}\r\n"
                f"status={work}/v6tunneld.sock\r\nmax-sessions={N + 50}\r\n"
                "max-unauthenticated=64\r\nmax-auth-waits=64\r\nkeepalive=30\r\n")
    must(f"ip netns add {srv}")
    must(f"ip netns add {cli}")
    must(f"ip -n {srv} link add va type veth peer name vb netns {cli}")
    must(f"ip -n {srv} link set lo up && ip -n {cli} link set lo up")
    must(f"ip -n {srv} addr add {SERVER_V4}/24 dev va && ip -n {srv} link set va up")
    must(f"ip -n {cli} addr add {GATEWAY_V4}/24 dev vb && ip -n {cli} link set vb up")
    must(f"ip -n {srv} route add {CLIENTS} via {GATEWAY_V4}")
    with open(f"{work}/addrs", "w") as f:
        f.writelines(f"addr add {client_addr(i)}/32 dev lo\n" for i in range(N))
    must(f"ip -n {cli} -batch {work}/addrs")
    for _ in range(20):
        if sh(f"ip netns exec {cli} ping -c 1 -W 1 {SERVER_V4}").returncode == 0:
            break

    log = open(f"{work}/server.log", "w+")
    proc = subprocess.Popen(["ip", "netns", "exec", srv, f"{work}/v6tunneld", "-c", work],
                            stderr=log, stdin=subprocess.DEVNULL)
    port = None
    end = time.monotonic() + 10
    while time.monotonic() < end and proc.poll() is None:
        log.seek(0)
        m = re.search(r"listening on [\d.]+:(\d+)", log.read())
        if m:
            port = int(m.group(1))
            break
        time.sleep(0.05)
    log.seek(0)
    if not port:
        raise RuntimeError("the server did not start:\n" + log.read())
    check("tunnels in v6s" in log.read(), "the default stack is the shared engine")

    out = f"{work}/clients.json"
    inner = subprocess.Popen(["ip", "netns", "exec", cli, sys.executable, __file__, args.server,
                              "--inside", f"{port},{N},{out}"])
    end = time.monotonic() + 40
    while time.monotonic() < end and not os.path.exists(out) and inner.poll() is None:
        time.sleep(0.1)
    if not os.path.exists(out):
        raise RuntimeError("the clients gave no result in time")
    res = json.load(open(out))
    print(f"{res['signed']} sessions signed in in {res['seconds']:.1f} s", flush=True)
    check(res["signed"] == N, f"all {N} signed in ({res['signed']}; {res['failed']})")
    check(res["pinged"] == N and res["pinged_after"] == N,
          f"every session answers PING ({res['pinged']}, then {res['pinged_after']})")
    check(len(res["six"]) == ECHOED and all(g >= 3 for g in res["six"]),
          f"echoes through {ECHOED} sessions over 6in4 (replies of 5 each: {res['six']})")
    check(len(res["udp"]) == ECHOED and all(g >= 3 for g in res["udp"]),
          f"echoes through {ECHOED} sessions over UDP (replies of 5 each: {res['udp']})")
    status = sh(f"{work}/v6tunneld -c {work} --status")
    check(status.stdout.startswith(f"{N} sessions, stack linux (device v6s"),
          "--status lists them all: " + (status.stdout.splitlines() or [status.stderr])[0])
    check(len([l for l in status.stdout.splitlines() if re.match(r"user\d+ ", l)]) == N,
          f"--status has a line for each of the {N} sessions")
    routes = must(f"ip -n {srv} -6 route show")
    check(len([l for l in routes.splitlines() if l.startswith("fd00:6:b:")]) == 1,
          "one route for the whole pool")

    t0 = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(STOP_LIMIT)
    except subprocess.TimeoutExpired:
        pass
    stopped = time.monotonic() - t0
    gone = proc.poll() is not None
    check(gone and proc.returncode == 0,
          f"SIGTERM with {N} sessions: ended in {stopped:.2f} s (limit {STOP_LIMIT:.0f} s), "
          f"status {proc.returncode}")
    if not gone:
        proc.kill()
        proc.wait(10)
    log.seek(0)
    check("stopped" in log.read(), "the server says it stopped")
    left = leftovers(work)
    check(not left, "nothing left behind after the stop" + (f": {left[:5]}" if left else ""))
    open(out + ".release", "w").close()
    inner.wait(30)
finally:
    for p in (proc, inner):
        if p and p.poll() is None:
            p.kill()
            p.wait(10)
    sh(f"ip netns del {srv}; ip netns del {cli}")
    shutil.rmtree(work, ignore_errors=True)

names = sh("ip netns list").stdout
check(srv not in names and cli not in names, "the namespaces are gone")
print(f"{time.monotonic() - started:.1f} s in all", flush=True)
sys.exit(1 if failures else 0)
