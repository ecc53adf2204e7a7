#!/usr/bin/env python3
"""Load figures for the demo gateway, whole-process: resident memory under slow readers of a
download link, GET /v1/me latency under concurrent video downloads and right after many
videos settle, and whether a keyed request is still served while thousands of key-less
connections are held open. Prints one line per figure; asserts nothing.

Usage: bench/demo_gateway_load.py [path/to/lvg-demo-gateway] [slow-readers] [held-connections]
       (default build/release/lvg-demo-gateway, 1000 slow readers, 4100 held connections)
"""
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GATEWAY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/lvg-demo-gateway")
SLOW = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
HELD = int(sys.argv[3]) if len(sys.argv) > 3 else 4100
KEY = "load-key-" + "l" * 40

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Gateway:
    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp()
        key = os.path.join(self.dir, "key")
        with open(key, "w") as f:
            f.write(KEY + "\n")
        os.chmod(key, 0o600)
        self.proc = subprocess.Popen(
            [GATEWAY, "--listen", "127.0.0.1:0", "--key-file", key, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.rsplit(":", 1)[1])

    def rss_kb(self, field="VmRSS"):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def request(port, method, path, body=None, key=KEY, timeout=30.0, extra=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{extra}"
    if key:
        head += f"Authorization: Bearer {key}\r\n"
    data = b""
    if body is not None:
        data = json.dumps(body).encode()
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    s.sendall(head.encode() + b"\r\n" + data)
    chunks = []
    while True:
        c = s.recv(1 << 20)
        if not c:
            break
        chunks.append(c)
    s.close()
    raw = b"".join(chunks)
    head, _, payload = raw.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0
    return status, payload


def timed_me(port, timeout=30.0):
    t = time.monotonic()
    try:
        status, _ = request(port, "GET", "/v1/me", timeout=timeout)
    except OSError:
        status = 0
    return (time.monotonic() - t) * 1000, status


def video_link(port, prompt, duration=10):
    _, q = request(port, "POST", "/v1/quotes",
                   {"model": "demo-video", "duration": duration, "prompt": prompt})
    quote = json.loads(q)["data"]["id"]
    _, t = request(port, "POST", "/v1/tasks", {"quote_id": quote},
                   extra=f"Idempotency-Key: load-{prompt.replace(' ', '-')}\r\n")
    task = json.loads(t)["data"]["id"]
    while True:
        _, t = request(port, "GET", f"/v1/tasks/{task}")
        doc = json.loads(t)["data"]
        if doc["state"] == "succeeded":
            break
        time.sleep(0.02)
    _, l = request(port, "POST", f"/v1/files/{doc['artifacts'][0]['id']}/download-link", {})
    return json.loads(l)["data"]["url"]


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def slow_readers():
    gw = Gateway("--step-ms", "0", "--credits", "100000")
    url = video_link(gw.port, "slow readers")
    base = gw.rss_kb()
    socks = []
    for _ in range(SLOW):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.connect(("127.0.0.1", gw.port))
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        except OSError:
            pass
        socks.append(s)
    time.sleep(3)
    lat = [timed_me(gw.port, 20)[0] for _ in range(5)]
    print(f"slow readers: {SLOW} on a 10 s video link: RSS {base} -> {gw.rss_kb()} kB "
          f"(peak {gw.rss_kb('VmHWM')} kB), GET /v1/me {statistics.median(lat):.1f} ms median "
          f"of 5, {max(lat):.1f} ms max")
    for s in socks:
        s.close()
    time.sleep(2)
    print(f"slow readers: after they closed: RSS {gw.rss_kb()} kB")
    gw.stop()


def downloads_load():
    gw = Gateway("--step-ms", "0", "--credits", "100000")
    urls = [video_link(gw.port, f"download load {i}") for i in range(4)]
    idle = [timed_me(gw.port)[0] for _ in range(500)]
    stop = threading.Event()
    done = [0]

    def loop(url):
        while not stop.is_set():
            status, body = request(gw.port, "GET", url, key=None)
            if status == 200:
                done[0] += 1

    threads = [threading.Thread(target=loop, args=(u,)) for u in urls]
    for t in threads:
        t.start()
    lat = []
    end = time.monotonic() + 5
    while time.monotonic() < end:
        lat.append(timed_me(gw.port)[0])
    stop.set()
    for t in threads:
        t.join()
    print(f"4 video download loops: GET /v1/me p50 {pct(lat, .5):.2f} ms, p99 {pct(lat, .99):.2f} "
          f"ms, {len(lat) / 5:.0f} requests/s (one client, sequential; idle p50 "
          f"{pct(idle, .5):.2f} ms); {done[0]} downloads in 5 s")
    gw.stop()


def settle_load():
    gw = Gateway("--step-ms", "300", "--credits", "100000")
    for i in range(50):
        _, q = request(gw.port, "POST", "/v1/quotes",
                       {"model": "demo-video", "duration": 10, "prompt": f"settle {i}"})
        request(gw.port, "POST", "/v1/tasks", {"quote_id": json.loads(q)["data"]["id"]},
                extra=f"Idempotency-Key: settle-key-{i}\r\n")
    lat = []
    end = time.monotonic() + 6
    while time.monotonic() < end:
        lat.append(timed_me(gw.port)[0])
    print(f"50 ten-second videos settling: GET /v1/me max {max(lat):.1f} ms, median "
          f"{statistics.median(lat):.2f} ms over {len(lat)} requests")
    gw.stop()


def held_connections():
    gw = Gateway()
    socks = []
    for _ in range(HELD):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", gw.port))
            s.sendall(b"GET /v1/files/af_1/content HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")
        except OSError:
            pass
        socks.append(s)
    time.sleep(1)
    fds = len(os.listdir(f"/proc/{gw.proc.pid}/fd"))
    ms, status = timed_me(gw.port, 15)
    # Refused connections linger up to 2 s (the client's last bytes read and dropped) with one
    # descriptor each and no longer count against the connection limit.
    time.sleep(2.5)
    later = len(os.listdir(f"/proc/{gw.proc.pid}/fd"))
    print(f"{HELD} key-less GETs declaring a body: gateway holds {fds} descriptors after 1 s, "
          f"{later} after 3.5 s; GET /v1/me {status} in {ms:.1f} ms")
    for s in socks:
        s.close()
    gw.stop()


if __name__ == "__main__":
    slow_readers()
    downloads_load()
    settle_load()
    held_connections()
