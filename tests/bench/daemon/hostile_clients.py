#!/usr/bin/env python3
# The control API under hostile clients, for a baseline daemon and a candidate in the same
# run (loopback only, bounded in time):
#   slow:    reconnecting clients that never finish a request head, and one token-carrying
#            /health probe a second; how many probes are answered within 2 s;
#   nesting: eight 8 MiB bodies of nested arrays posted at once; time to answer them all,
#            and the daemon's resident memory afterwards and at its peak.
# Usage: hostile_clients.py BASELINE_BINARY CANDIDATE_BINARY [SLOW_CLIENTS] [SECONDS]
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


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: hostile_clients.py BASELINE CANDIDATE [SLOW_CLIENTS] [SECONDS]")
    baseline, candidate = sys.argv[1], sys.argv[2]
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 4500
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 40
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, clients + 1024), hard))
    results = {}
    for name, binary in (("baseline", baseline), ("candidate", candidate)):
        served, sent = slow_clients(binary, clients, seconds)
        elapsed, kept, peak, statuses = nested_bodies(binary)
        results[name] = (served, sent, elapsed, kept, peak)
        print(f"{name}: slow clients {clients}: {served} of {sent} probes answered; "
              f"nested bodies: {elapsed:.2f} s, {kept} MiB kept, {peak} MiB peak, statuses {sorted(set(statuses))}")
    b, c = results["baseline"], results["candidate"]
    print(f"ratios (baseline / candidate): nested-body time {b[2] / c[2]:.1f}x, memory kept {b[3] / max(1, c[3]):.1f}x, "
          f"peak {b[4] / max(1, c[4]):.1f}x; probes answered {c[0]}/{c[1]} against {b[0]}/{b[1]}")


if __name__ == "__main__":
    main()
