#!/usr/bin/env python3
"""Loopback gateway for bench/transfer.sh.

Serves one artifact file under the download-link protocol and accepts uploads:
  POST /v1/files/{id}/download-link -> {"data":{"url":..., "artifact":{"id","sha256","size"}}}
  GET  /v1/files/{id}/content       -> the artifact bytes (sendfile)
  POST /v1/uploads                  -> reads the body (chunked or sized), answers its length
Prints the port it listens on, then serves until killed.
"""
import hashlib
import http.server
import json
import os
import sys


def main():
    artifact = sys.argv[1]
    artifact_id = sys.argv[2] if len(sys.argv) > 2 else "A1"
    size = os.path.getsize(artifact)
    digest = hashlib.sha256()
    with open(artifact, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    sha = digest.hexdigest()
    link_path = "/v1/files/" + artifact_id + "/download-link"
    content_path = "/v1/files/" + artifact_id + "/content"

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, doc):
            body = json.dumps(doc).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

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
            if self.path.split("?")[0] != content_path:
                self.answer(404, {"error": {"code": "not_found", "message": self.path}})
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            with open(artifact, "rb") as f:
                self.connection.sendfile(f)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
