#!/usr/bin/env python3
"""v6tunneld's sign-in rate with TLS against the plain rate, in the same run, on loopback with
the simulated stack (no root needed): N clients (1,000 by default) sign in at once, each from a
loopback address of its own, one thread each on a blocking socket, spread over several client
processes so that the clients are not the bottleneck; "plain" is a server without a certificate, "tls" one with a self-signed P-256
certificate whose clients ask "starttls" and verify it. Each client stays connected until all
have signed in. Prints sign-ins per second per round and the ratio of the medians.

Usage: bench/server_tls_signins.py BINARY [--clients 1000] [--procs 8] [--rounds 3]
Needs the openssl command (Debian: openssl) to make the certificate.
"""
import argparse, hashlib, multiprocessing, os, re, resource, shutil, signal, socket
import ssl, statistics, subprocess, sys, tempfile, threading, time

ap = argparse.ArgumentParser()
ap.add_argument("server")
ap.add_argument("--clients", type=int, default=1000)
ap.add_argument("--procs", type=int, default=8)
ap.add_argument("--rounds", type=int, default=3)
args = ap.parse_args()
need = 2 * args.clients + 1000
resource.setrlimit(resource.RLIMIT_NOFILE,
                   (need, max(need, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))


def client_addr(i):
    return f"127.{10 + i // 62500}.{(i // 250) % 250}.{i % 250 + 1}"


def sign_in_one(port, i, tls_ctx, conns, failed):
    """One client on a blocking socket (OpenSSL's handshake runs without the GIL)."""
    s = socket.create_connection(("127.0.0.1", port), source_address=(client_addr(i), 0))
    f = s.makefile("rb")
    greeting = f.readline()
    if tls_ctx:
        if not greeting.rstrip().endswith(b" tls"):
            failed.append(b"no tls offer: " + greeting)
            return
        s.sendall(b"starttls\r\n")
        if not f.readline().startswith(b"+OK"):
            failed.append(b"starttls refused")
            return
        s = tls_ctx.wrap_socket(s, server_hostname="127.0.0.1")
        f = s.makefile("rb")
        greeting = f.readline()
    challenge = greeting.split()[1]
    digest = hashlib.md5(bytes([0x5A]) + f"pw{i}".encode() + challenge).hexdigest()
    s.sendall(f"tunnel user{i} 5A{digest.upper()} host\r\n".encode())
    reply = f.readline()
    if not reply.startswith(b"+OK "):
        failed.append(reply)
    conns.append(s)


def client_process(port, ids, cert, start, results, done):
    tls_ctx = None
    if cert:
        tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls_ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        tls_ctx.load_verify_locations(cert)
    conns, failed = [], []
    go = threading.Event()
    threads = [threading.Thread(target=lambda i=i: (go.wait(), sign_in_one(port, i, tls_ctx,
                                                                          conns, failed)))
               for i in ids]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.monotonic()
    go.set()
    for t in threads:
        t.join()
    results.put((t0, time.monotonic(), len(failed), failed[:1]))
    done.wait()  # every client stays connected until all have signed in
    for c in conns:
        c.close()


def server_cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(work, tls):
    n = args.clients
    tls_lines = "tls-certificate=cert.pem\r\ntls-key=key.pem\r\n" if tls else ""
    with open(f"{work}/plindor.ini", "w") as f:
        f.write(f"[tunnel-server]\r\nlisten=127.0.0.1:0\r\nuser=root\r\npool=fd00:6:7::/64\r\n"
                f"stack=simulated\r\nstatus=none\r\nudp=off\r\nkeepalive=60\r\n"
                f"max-sessions={n + 100}\r\nmax-per-source=8\r\nmax-per-network={n + 10}\r\n"
                f"max-unauthenticated={n + 10}\r\nmax-auth-waits={n + 10}\r\n{tls_lines}")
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
    start, done = multiprocessing.Event(), multiprocessing.Event()
    results = multiprocessing.Queue()
    shares = [list(range(k, n, args.procs)) for k in range(args.procs)]
    procs = [multiprocessing.Process(target=client_process,
                                     args=(port, s, f"{work}/cert.pem" if tls else None, start,
                                           results, done)) for s in shares]
    for p in procs:
        p.start()
    time.sleep(0.5)  # every client process is waiting
    cpu0 = server_cpu(proc.pid)
    start.set()
    got = [results.get(timeout=300) for _ in procs]
    cpu = server_cpu(proc.pid) - cpu0
    done.set()
    for p in procs:
        p.join()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=120)
    failed = sum(g[2] for g in got)
    if failed:
        sys.exit(f"{failed} sign-ins failed ({'tls' if tls else 'plain'}), first: "
                 f"{next(g[3] for g in got if g[3])!r}")
    return n / (max(g[1] for g in got) - min(g[0] for g in got)), cpu * 1000 / n


work = tempfile.mkdtemp(prefix="v6tlssignins-")
try:
    shutil.copy(args.server, f"{work}/v6tunneld")
    with open(f"{work}/access.inf", "w") as f:
        f.writelines(f"user{i} pw{i}\r\n" for i in range(args.clients))
    os.chmod(f"{work}/access.inf", 0o600)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{work}/key.pem", "-out",
                    f"{work}/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    os.chmod(f"{work}/key.pem", 0o600)
    rates = {"plain": [], "tls": []}
    cpus = {"plain": [], "tls": []}
    for _ in range(args.rounds):
        for mode in ("plain", "tls"):
            rate, cpu = measure(work, mode == "tls")
            rates[mode].append(rate)
            cpus[mode].append(cpu)
finally:
    shutil.rmtree(work, ignore_errors=True)

print(f"\n{args.clients} sign-ins at once, {args.procs} client processes, stack=simulated, "
      f"{os.cpu_count()} cores (shared with other work: figures are noisy)")
for mode, r in rates.items():
    print(f"{mode:<6} sign-ins/s: " + "  ".join(f"{x:.0f}" for x in r) +
          f"   median {statistics.median(r):.0f};  server CPU ms per sign-in "
          f"{statistics.median(cpus[mode]):.2f}")
ratio = statistics.median(rates["tls"]) / statistics.median(rates["plain"])
print(f"tls/plain: x{ratio:.2f} (goal: at least x0.50)")
