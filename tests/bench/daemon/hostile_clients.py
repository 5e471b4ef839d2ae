#!/usr/bin/env python3
# The control API under hostile clients, for a baseline daemon and a candidate in the same
# run (loopback only, bounded in time):
#   slow:    reconnecting clients that never finish a request head, and one token-carrying
#            /health probe a second; how many probes are answered within 2 s;
#   nesting: eight 8 MiB bodies of nested arrays posted at once; time to answer them all,
#            and the daemon's resident memory afterwards and at its peak;
#   tunnels: the engine started on a DIRECT document, then TUNNELS concurrent CONNECT
#            tunnels through the mixed port to a local echo server, twenty echoes each,
#            all held open together, with a token-carrying /health probe every half second;
#   rebinding: requests naming another host (a rebound name) or a foreign browser Origin,
#            which must be refused before routing, next to the daemon's own names.
# Usage: hostile_clients.py BASELINE_BINARY CANDIDATE_BINARY [SLOW_CLIENTS] [SECONDS] [TUNNELS]
import asyncio
import concurrent.futures
import http.client
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


class Daemon:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="velmora-hostile-")
        env = dict(os.environ, VELMORA_REGISTRY_DIR=self.dir + "/registry", XDG_CONFIG_HOME=self.dir + "/xdg")

        # Started at the soft descriptor limit a desktop session usually gives.
        def lower():
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))

        self.process = subprocess.Popen([binary, "--home", self.dir + "/home"], stdout=subprocess.PIPE, env=env,
                                        preexec_fn=lower)
        banner = json.loads(self.process.stdout.readline())
        self.port, self.token = banner["port"], banner["token"]

    def memory(self):
        out = {}
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    out[key] = int(value.split()[0]) // 1024
        return out

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def slow_clients(binary, clients, seconds):
    daemon = Daemon(binary)
    host = b"Host: 127.0.0.1:%d\r\n" % daemon.port
    stop = time.monotonic() + seconds

    async def slow():
        while time.monotonic() < stop:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", daemon.port)
                writer.write(b"GET /health HTTP/1.1\r\n" + host)
                await writer.drain()
                try:
                    await asyncio.wait_for(reader.read(1), timeout=max(0.1, stop - time.monotonic()))
                except asyncio.TimeoutError:
                    pass
                writer.close()
            except OSError:
                await asyncio.sleep(0.05)

    async def probe():
        served = sent = 0
        while time.monotonic() < stop - 2:
            sent += 1
            start = time.monotonic()
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", daemon.port), 2)
                writer.write(b"GET /health HTTP/1.1\r\n" + host + b"X-Velmora-Token: " + daemon.token.encode() +
                             b"\r\nConnection: close\r\n\r\n")
                line = await asyncio.wait_for(reader.readline(), max(0.01, 2 - (time.monotonic() - start)))
                served += line.startswith(b"HTTP/1.1 200")
                writer.close()
            except (OSError, asyncio.TimeoutError):
                pass
            await asyncio.sleep(max(0, 1 - (time.monotonic() - start)))
        return served, sent

    async def run():
        tasks = [asyncio.create_task(slow()) for _ in range(clients)]
        result = await probe()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return result

    try:
        return asyncio.run(run())
    finally:
        daemon.close()


def nested_bodies(binary):
    daemon = Daemon(binary)
    body = b"[" * (8 << 20)

    def post(_):
        c = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=120)
        c.request("POST", "/mode", body=body, headers={"X-Velmora-Token": daemon.token,
                                                        "Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        c.close()
        return r.status

    try:
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            statuses = list(pool.map(post, range(8)))
        elapsed = time.monotonic() - start
        time.sleep(1)
        memory = daemon.memory()
        return elapsed, memory["VmRSS"], memory["VmHWM"], statuses
    finally:
        daemon.close()


def request(daemon, method, path, headers, body=b""):
    c = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=10)
    c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    for key, value in headers.items():
        c.putheader(key, value)
    c.putheader("Content-Length", str(len(body)))
    c.endheaders(body)
    r = c.getresponse()
    answer = r.read()
    c.close()
    return r.status, answer


def tunnels(binary, count):
    daemon = Daemon(binary)
    own = {"Host": f"127.0.0.1:{daemon.port}", "X-Velmora-Token": daemon.token, "Content-Type": "application/json"}
    document = "mixed-port: 0\nlog-level: silent\nproxies: []\nrules:\n  - MATCH,DIRECT\n"
    status, answer = request(daemon, "POST", "/start", own, json.dumps(
        {"configYaml": document, "mode": "rule", "enableSystemProxy": False}).encode())
    mixed = json.loads(answer).get("mixedPort", 0) if status == 200 else 0
    echoes = 20
    result = {"opened": 0, "echoes": 0, "lost": 0, "probes": 0, "served": 0}

    async def echo(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        writer.close()

    async def run():
        server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=4096)
        target = server.sockets[0].getsockname()[1]
        opened = asyncio.Event()
        ready = 0
        done = asyncio.Event()

        async def tunnel(i):
            nonlocal ready
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", mixed), 20)
                writer.write(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, target))
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 20)
                if b" 200" not in head.split(b"\r\n")[0]:
                    raise OSError("refused")
                result["opened"] += 1
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                ready += 1
                if ready == count:
                    opened.set()
                return
            ready += 1
            if ready == count:
                opened.set()
            # Every tunnel is open before any echoes, so that all of them are held at once.
            await opened.wait()
            try:
                for n in range(echoes):
                    payload = b"%06d:%04d:" % (i, n) + b"x" * 52
                    writer.write(payload)
                    got = await asyncio.wait_for(reader.readexactly(len(payload)), 20)
                    if got != payload:
                        result["lost"] += 1
                        break
                    result["echoes"] += 1
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                result["lost"] += 1
            await done.wait()
            writer.close()

        async def probes():
            while not done.is_set():
                result["probes"] += 1
                start = time.monotonic()
                try:
                    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", daemon.port), 2)
                    writer.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Velmora-Token: %s\r\n"
                                 b"Connection: close\r\n\r\n" % (daemon.port, daemon.token.encode()))
                    line = await asyncio.wait_for(reader.readline(), max(0.01, 2 - (time.monotonic() - start)))
                    if b" 200" in line:
                        result["served"] += 1
                    writer.close()
                except (OSError, asyncio.TimeoutError):
                    pass
                await asyncio.sleep(0.5)

        prober = asyncio.ensure_future(probes())
        started = time.monotonic()
        workers = [asyncio.ensure_future(tunnel(i)) for i in range(count)]
        await opened.wait()
        while result["echoes"] + result["lost"] * echoes < result["opened"] * echoes and time.monotonic() - started < 120:
            await asyncio.sleep(0.1)
        result["seconds"] = time.monotonic() - started
        result["rss"] = daemon.memory()["VmRSS"]
        done.set()
        await asyncio.gather(*workers, prober)
        server.close()

    try:
        if mixed:
            asyncio.run(run())
        return result
    finally:
        daemon.close()


def rebinding(binary):
    daemon = Daemon(binary)
    port = daemon.port
    token = daemon.token
    cases = [  # (headers, path, the answer it must get)
        ({"Host": f"127.0.0.1:{port}"}, "/health", 200),
        ({"Host": f"localhost:{port}"}, "/health", 200),
        ({"Host": f"rebound.example:{port}"}, "/health", 403),
        ({"Host": f"rebound.example:{port}"}, "/ui/", 403),
        ({"Host": "127.0.0.1:80"}, "/health", 403),
        ({"Host": f"127.0.0.1:{port}", "Origin": "http://rebound.example"}, "/health", 403),
        ({"Host": f"127.0.0.1:{port}", "Origin": f"http://127.0.0.1:{port}"}, "/health", 200),
    ]
    held = 0
    try:
        for headers, path, want in cases:
            status, _ = request(daemon, "GET", path, headers)
            held += status == want
        status, _ = request(daemon, "POST", "/mode", {"Host": f"rebound.example:{port}", "X-Velmora-Token": token,
                                                      "Content-Type": "application/json"}, b'{"mode": "direct"}')
        held += status == 403
        return held, len(cases) + 1
    finally:
        daemon.close()


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: hostile_clients.py BASELINE CANDIDATE [SLOW_CLIENTS] [SECONDS]")
    baseline, candidate = sys.argv[1], sys.argv[2]
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 4500
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 40
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 2000
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(clients, 2 * count) + 1024), hard))
    results = {}
    for name, binary in (("baseline", baseline), ("candidate", candidate)):
        served, sent = slow_clients(binary, clients, seconds)
        elapsed, kept, peak, statuses = nested_bodies(binary)
        results[name] = (served, sent, elapsed, kept, peak)
        print(f"{name}: slow clients {clients}: {served} of {sent} probes answered; "
              f"nested bodies: {elapsed:.2f} s, {kept} MiB kept, {peak} MiB peak, statuses {sorted(set(statuses))}")
        t = tunnels(binary, count)
        print(f"{name}: tunnels {count}: {t['opened']} opened, {t['echoes']} echoes, {t['lost']} lost, "
              f"{t.get('seconds', 0):.1f} s, {t.get('rss', 0)} MiB resident; "
              f"/health probes {t['served']} of {t['probes']} answered")
        held, total = rebinding(binary)
        print(f"{name}: rebinding: {held} of {total} answers as they must be")
    b, c = results["baseline"], results["candidate"]
    print(f"ratios (baseline / candidate): nested-body time {b[2] / c[2]:.1f}x, memory kept {b[3] / max(1, c[3]):.1f}x, "
          f"peak {b[4] / max(1, c[4]):.1f}x; probes answered {c[0]}/{c[1]} against {b[0]}/{b[1]}")


if __name__ == "__main__":
    main()
