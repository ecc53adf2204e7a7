#!/usr/bin/env python3
"""Loopback gateway for the benchmark scripts (bench/run.sh, bench/transfer.sh).

Usage: gateway_server.py [--tls CERT KEY] ARTIFACT [ARTIFACT_ID]
With --tls it speaks HTTPS with that certificate chain and key (PEM files).
Prints the port it listens on, then serves until killed:
  GET  /v1/me                       -> a small account envelope
  GET  /v1/models                   -> an envelope of about 4,000,000 bytes (under the client's
                                       4 MiB answer limit), built once at start-up
  GET  /v1/ledger                   -> a small answer (about 120 KB) nested 9,999 levels deep,
                                       five numbers beside each level: its indented form is
                                       about 600 MB
  GET  /v1/tasks/{id}               -> {"data":{"id":..,"state":..}}: "generating" until the
                                       poll given by a "-N" suffix of the id (default 20), then
                                       "succeeded"
  POST /v1/files/{id}/download-link -> link document for ARTIFACT with its size and sha256
  GET  /v1/files/{id}/content       -> the artifact bytes (sendfile)
  POST /v1/uploads                  -> reads the body (chunked or sized), answers its length
  GET  /stats/tasks/{id}            -> {"polls": n, "connections": k}: how many polls of the
                                       task were answered, on how many distinct connections
Answers are HTTP/1.1 with keep-alive, so a client may reuse its connection.
"""
import hashlib
import http.server
import itertools
import json
import os
import ssl
import sys
import threading


def models_envelope(target_bytes=4_000_000):
    """{"data":[...]} with as many model entries as fit in target_bytes."""
    head, tail = b'{"data": [', b"]}"
    entries = []
    total = len(head) + len(tail)
    for i in itertools.count():
        entry = json.dumps({
            "id": f"model-{i:05d}",
            "name": f"Generation model {i}",
            "kind": "image" if i % 3 else "video",
            "enabled": True,
            "price": {"credits": 10 + i % 90, "unit": "per_image" if i % 3 else "per_second"},
            "sizes": ["1024x1024", "1536x1024", "1024x1536"],
            "description": "A model entry padded to a realistic length for the listing. " * 2,
        }).encode()
        cost = len(entry) + (2 if entries else 0)
        if total + cost > target_bytes:
            break
        entries.append(entry)
        total += cost
    return head + b", ".join(entries) + tail


def nested_envelope(depth=9_999):
    """{"data":[1,1,1,1,1,[1,1,1,1,1,[...]]]}: the envelope's own level makes 10,000."""
    return b'{"data":' + b"[1,1,1,1,1," * (depth - 1) + b"[]" + b"]" * (depth - 1) + b"}"


def main():
    args = sys.argv[1:]
    tls = None
    if args[:1] == ["--tls"]:
        tls, args = (args[1], args[2]), args[3:]
    artifact = args[0]
    artifact_id = args[1] if len(args) > 1 else "A1"
    size = os.path.getsize(artifact)
    digest = hashlib.sha256()
    with open(artifact, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    sha = digest.hexdigest()
    link_path = "/v1/files/" + artifact_id + "/download-link"
    content_path = "/v1/files/" + artifact_id + "/content"
    me_body = json.dumps({"data": {"id": "u_bench", "name": "bench", "credits": 1000}}).encode()
    models_body = models_envelope()
    nested_body = nested_envelope()

    lock = threading.Lock()
    polls = {}        # task id -> polls answered
    pollers = {}      # task id -> set of connection numbers
    connection_ids = itertools.count(1)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            self.connection_id = next(connection_ids)

        def log_message(self, *args):
            pass

        def send_body(self, status, body, content_type="application/json"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def answer(self, status, doc):
            self.send_body(status, json.dumps(doc).encode())

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                total = 0
                while True:
                    n = int(self.rfile.readline().split(b";")[0], 16)
                    if n == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return total
                    left = n
                    while left:
                        got = len(self.rfile.read(min(left, 1 << 20)))
                        if not got:
                            return total
                        left -= got
                    total += n
                    self.rfile.readline()
            left = int(self.headers.get("Content-Length", "0"))
            total = left
            while left:
                got = len(self.rfile.read(min(left, 1 << 20)))
                if not got:
                    break
                left -= got
            return total

        def do_POST(self):
            received = self.read_body()
            if self.path == link_path:
                self.answer(200, {"data": {"url": content_path,
                                           "artifact": {"id": artifact_id, "sha256": sha,
                                                        "size": size}}})
            elif self.path == "/v1/uploads":
                self.answer(200, {"data": {"id": "as_bench", "received": received}})
            else:
                self.answer(404, {"error": {"code": "not_found", "message": self.path}})

        def do_GET(self):
            path = self.path.split("?")[0]
            if path == "/v1/me":
                self.send_body(200, me_body)
            elif path == "/v1/models":
                self.send_body(200, models_body)
            elif path == "/v1/ledger":
                self.send_body(200, nested_body)
            elif path.startswith("/v1/tasks/"):
                task = path[len("/v1/tasks/"):]
                last = int(task.rsplit("-", 1)[1]) if "-" in task else 20
                with lock:
                    polls[task] = polls.get(task, 0) + 1
                    pollers.setdefault(task, set()).add(self.connection_id)
                    n = polls[task]
                state = "succeeded" if n >= last else "generating"
                self.answer(200, {"data": {"id": task, "state": state, "polls": n}})
            elif path.startswith("/stats/tasks/"):
                task = path[len("/stats/tasks/"):]
                with lock:
                    doc = {"polls": polls.get(task, 0), "connections": len(pollers.get(task, ()))}
                self.answer(200, doc)
            elif path == content_path:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.flush()
                with open(artifact, "rb") as f:
                    if isinstance(self.connection, ssl.SSLSocket):
                        # sendfile() on a TLS socket falls back to 8 KiB records: the server
                        # would then be what both sides of the row wait for.
                        while chunk := f.read(1 << 18):
                            self.connection.sendall(chunk)
                    else:
                        self.connection.sendfile(f)
            else:
                self.answer(404, {"error": {"code": "not_found", "message": self.path}})

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
