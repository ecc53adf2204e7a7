#!/usr/bin/env python3
"""The MCP server's cost per call, beside the command line's: a `status` tool call through one
lvg-mcp session against the local demo gateway, and a whole `lvg status` process for the same
task, measured side by side in one run (interleaved in rounds, so the machine's slow and fast
spells fall on both alike). Also the server's resident memory before and after many calls; a
`status` call answered while 50 `wait` calls are in progress; and the server's peak memory while
a host floods it with 400 calls of 1 MiB that cannot start (every place held by a gateway that
never answers).

Usage: bench/mcp.py [BUILD_DIR] [--calls N] [--processes N] [--rss-calls N]
BUILD_DIR holds lvg, lvg-mcp and lvg-demo-gateway (default build/release). Prints a Markdown
table on standard output, progress on standard error.
"""

import argparse
import json
import os
import random
import re
import secrets
import statistics
import subprocess
import sys
import tempfile
import time


def median_and_spread(values):
    values = sorted(values)
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return statistics.median(values), pick(0.1), pick(0.9)


def rss_kib(pid, field="VmRSS:"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


class Session:
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.next_id = 0

    def request(self, method, params):
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("lvg-mcp ended")
            answer = json.loads(line)
            if answer.get("id") == self.next_id:
                return answer

    def send(self, msg_id, method, params):
        msg = {"jsonrpc": "2.0", "id": msg_id, "method": method, "params": params}
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()

    def answer(self, msg_id):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("lvg-mcp ended")
            answer = json.loads(line)
            if answer.get("id") == msg_id:
                return answer

    def notify(self, method):
        self.proc.stdin.write((json.dumps({"jsonrpc": "2.0", "method": method}) + "\n").encode())
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(root, "build", "release"))
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--processes", type=int, default=200)
    ap.add_argument("--rss-calls", type=int, default=10000)
    ap.add_argument("--waits", type=int, default=50)
    ap.add_argument("--flood", type=int, default=400)
    args = ap.parse_args()
    lvg, mcp, gateway = (os.path.join(args.build, b) for b in ("lvg", "lvg-mcp", "lvg-demo-gateway"))

    with tempfile.TemporaryDirectory() as work:
        key = os.path.join(work, "key")
        fd = os.open(key, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, secrets.token_hex(32).encode())
        os.close(fd)
        # Tasks take 20 s to end (five steps of 4 s): the waits below see none end.
        gw = subprocess.Popen([gateway, "--listen", "127.0.0.1:0", "--key-file", key,
                               "--step-ms", "4000", "--credits", "10000000"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            url = re.match(r"listening on (http://\S+)", gw.stdout.readline()).group(1)
            cfg = os.path.join(work, "client.json")
            with open(key) as k:
                subprocess.run([lvg, "--config", cfg, "setup", "--url", url], stdin=k,
                               stderr=subprocess.DEVNULL, check=True)
            run = lambda *a: json.loads(subprocess.run([lvg, "--config", cfg, *a], check=True,
                                                       capture_output=True).stdout)
            model = [m for m in run("models")["models"] if m["kind"] == "image"][0]["id"]
            prompt = os.path.join(work, "prompt.txt")
            with open(prompt, "w") as p:
                p.write("bench")
            quote = run("quote", "--model", model, "--prompt-file", prompt, "--resolution", "2k")
            task = run("submit", "--quote", quote["id"], "--idempotency", "bench-" + quote["id"])["id"]

            s = Session([mcp, "--config", cfg])
            s.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                     "clientInfo": {"name": "bench", "version": "1"}})
            s.notify("notifications/initialized")
            status = {"name": "status", "arguments": {"task": task}}
            for _ in range(50):  # warm: the connection, the caches
                assert not s.request("tools/call", status)["result"].get("isError")

            mcp_times, cli_times = [], []
            per_round = max(1, args.calls // args.processes)
            for r in range(args.processes):
                order = ["mcp", "cli"]
                random.shuffle(order)
                for side in order:
                    if side == "mcp":
                        for _ in range(per_round):
                            t0 = time.perf_counter()
                            s.request("tools/call", status)
                            mcp_times.append(time.perf_counter() - t0)
                    else:
                        t0 = time.perf_counter()
                        subprocess.run([lvg, "--config", cfg, "status", task], check=True,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        cli_times.append(time.perf_counter() - t0)
                if r % 50 == 0:
                    print(f"round {r}/{args.processes}", file=sys.stderr)

            before = rss_kib(s.proc.pid)
            for i in range(args.rss_calls):
                s.request("tools/call", status)
            after = rss_kib(s.proc.pid)

            # A status while many waits are in progress, each pausing between its polls.
            tasks = []
            for i in range(args.waits):
                q = run("quote", "--model", model, "--prompt-file", prompt, "--resolution", "2k")
                tasks.append(run("submit", "--quote", q["id"], "--idempotency", "bench-" + q["id"])["id"])
            base = 1000000
            for i, t in enumerate(tasks):
                s.send(base + i, "tools/call", {"name": "wait", "arguments": {"task": t, "timeout_seconds": 4}})
            time.sleep(0.5)
            during = []
            for i in range(20):
                t0 = time.perf_counter()
                s.send(2000000 + i, "tools/call", status)
                s.answer(2000000 + i)  # answers of the waits that come first are skipped
                during.append(time.perf_counter() - t0)
                time.sleep(0.1)
            s.close()

            # A flood of large calls while no place is free: a gateway that accepts and never answers.
            import socket
            mute = socket.socket()
            mute.bind(("127.0.0.1", 0))
            mute.listen(64)
            muted = os.path.join(work, "muted.json")
            with open(cfg) as f:
                conf = json.load(f)
            conf["url"] = "http://127.0.0.1:%d" % mute.getsockname()[1]
            fd = os.open(muted, os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, json.dumps(conf).encode())
            os.close(fd)
            f = Session([mcp, "--config", muted])
            f.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                     "clientInfo": {"name": "bench", "version": "1"}})
            for i in range(8):
                f.send(3000000 + i, "tools/call", {"name": "account", "arguments": {}})
            time.sleep(0.5)
            flood_start = rss_kib(f.proc.pid)
            big = "x" * (1 << 20)
            for i in range(args.flood):
                f.send(4000000 + i, "tools/call", {"name": "quote", "arguments": {"model": "m", "prompt": big}})
            f.answer(4000000 + args.flood - 1)
            flood_peak = rss_kib(f.proc.pid, "VmHWM:")
            f.proc.kill()
            f.proc.wait()
            mute.close()
        finally:
            gw.terminate()
            gw.wait()

    m, m10, m90 = median_and_spread(mcp_times)
    c, c10, c90 = median_and_spread(cli_times)
    print("| status of one task | median | p10 | p90 | runs |")
    print("|---|---|---|---|---|")
    print(f"| lvg-mcp tool call (one session) | {m * 1e3:.3f} ms | {m10 * 1e3:.3f} | {m90 * 1e3:.3f} | {len(mcp_times)} |")
    print(f"| lvg status (one process each) | {c * 1e3:.3f} ms | {c10 * 1e3:.3f} | {c90 * 1e3:.3f} | {len(cli_times)} |")
    print(f"\nratio of the medians (tool call / process): {m / c:.3f}")
    print(f"lvg-mcp RSS: {before} KiB before, {after} KiB after {args.rss_calls} more calls "
          f"(growth {after - before} KiB)")
    d, d10, d90 = median_and_spread(during)
    print(f"status during {args.waits} waits: median {d * 1e3:.3f} ms, p90 {d90 * 1e3:.3f} ms, "
          f"max {max(during) * 1e3:.3f} ms ({len(during)} calls; alone: median {m * 1e3:.3f} ms)")
    print(f"flood of {args.flood} calls of 1 MiB with every place held: RSS {flood_start} KiB "
          f"before, peak {flood_peak} KiB")


if __name__ == "__main__":
    main()
