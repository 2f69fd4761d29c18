#!/usr/bin/env python3
"""A stand-in for the public model hub, for tests: a real HTTP server on loopback.

Command line:
    fake_hub.py --root DIR [--port N] [--commit HEX40]

    DIR/<owner>/<name>/<path...> are the files of repository <owner>/<name> at
    revision "main" (any revision name is accepted). --port 0 (the default)
    picks a free port. Once listening it prints one line "PORT <n>" on standard
    output and flushes it; point the client at it with
    HF_ENDPOINT=http://127.0.0.1:<n>. It runs until killed (SIGTERM).

What it answers, like the hub:
    HEAD|GET /<repo>/resolve/<rev>/<path>
        Large ("LFS") files (*.onnx, *.data, *.gguf, *.bin, *.safetensors, or
        over 10 MiB): 302 with an absolute Location to /cdn/<repo>/<path>,
        X-Repo-Commit, X-Linked-Etag = "<sha256>", X-Linked-Size.
        Other files: 200 with ETag = "<git blob sha1>", Content-Length,
        X-Repo-Commit (and the body for GET).
        Missing repository: 404 X-Error-Code: RepoNotFound. Missing file: 404
        X-Error-Code: EntryNotFound with X-Repo-Commit.
    HEAD|GET /cdn/<repo>/<path>
        The bytes, with "Range: bytes=N-" / "bytes=N-M" answered by 206 and
        Content-Range (416 when N is past the end).
    Repositories listed in "aliases" answer with a relative 307 redirect to the
    new name, as a renamed repository does.

Test control (JSON in, JSON out):
    POST /_control   sets faults; members (all optional, reset by {"reset": true}):
        "drop_after": N, "drop_count": K  the next K body transfers send N body
                                          bytes, then the connection is cut
        "size_offset": N                  announced sizes are N bytes off
        "corrupt": true                   the first byte of every body is flipped
        "status": S, "status_count": K    the next K resolve requests answer S
        "chunk_delay": seconds            pause after each 64 KiB chunk
        "etag": "text"                    every ETag / X-Linked-Etag is this text
        "ignore_range": true              Range headers are ignored (200, whole body)
        "aliases": {"old/name": "new/name"}
    GET /_log        the requests so far: [{"method", "path", "range"}, ...]
"""
import argparse
import hashlib
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LFS_SUFFIXES = (".onnx", ".data", ".gguf", ".bin", ".safetensors", ".ort")
LFS_MIN_SIZE = 10 * 1024 * 1024
CHUNK = 64 * 1024


class State:
    def __init__(self, root, commit):
        self.root = os.path.abspath(root)
        self.commit = commit
        self.lock = threading.Lock()
        self.log = []
        self.digests = {}
        self.reset()

    def reset(self):
        self.faults = {"drop_after": 0, "drop_count": 0, "size_offset": 0, "corrupt": False, "status": 0,
                       "status_count": 0, "chunk_delay": 0.0, "aliases": {}, "etag": None,
                       "ignore_range": False}

    def file(self, repo, path):
        full = os.path.realpath(os.path.join(self.root, repo, path))
        repo_dir = os.path.realpath(os.path.join(self.root, repo))
        if not full.startswith(repo_dir + os.sep) or not os.path.isfile(full):
            return None
        return full

    def digest(self, full, lfs):
        key = (full, lfs, os.path.getmtime(full))
        if key not in self.digests:
            with open(full, "rb") as f:
                data = f.read()
            if lfs:
                self.digests[key] = hashlib.sha256(data).hexdigest()
            else:
                self.digests[key] = hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()
        return self.digests[key]


def is_lfs(full):
    return full.endswith(LFS_SUFFIXES) or os.path.getsize(full) > LFS_MIN_SIZE


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def record(self):
        if self.path in ("/_log", "/_control"):
            return
        with self.state.lock:
            self.state.log.append({"method": self.command, "path": self.path, "range": self.headers.get("Range")})

    def reply(self, status, headers=None, body=b""):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def do_POST(self):
        self.record()
        if self.path != "/_control":
            return self.reply(404)
        length = int(self.headers.get("Content-Length", "0"))
        changes = json.loads(self.rfile.read(length) or b"{}") or {}
        with self.state.lock:
            if changes.pop("reset", False):
                self.state.reset()
                self.state.log = []
            self.state.faults.update(changes)
            body = json.dumps(self.state.faults).encode()
        self.reply(200, {"Content-Type": "application/json"}, body)

    def do_HEAD(self):
        self.route()

    def do_GET(self):
        self.route()

    def route(self):
        self.record()
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_log":
            with self.state.lock:
                body = json.dumps(self.state.log).encode()
            return self.reply(200, {"Content-Type": "application/json"}, body)
        parts = [urllib.parse.unquote(p) for p in path.split("/")[1:]]
        if len(parts) >= 5 and parts[2] == "resolve":
            return self.resolve("/".join(parts[0:2]), "/".join(parts[4:]))
        if len(parts) >= 4 and parts[0] == "cdn":
            return self.cdn("/".join(parts[1:3]), "/".join(parts[3:]))
        self.reply(404)

    def take_fault(self, name, count_name):
        with self.state.lock:
            if self.state.faults[count_name] > 0:
                self.state.faults[count_name] -= 1
                return self.state.faults[name]
        return None

    def resolve(self, repo, path):
        st = self.state
        status = self.take_fault("status", "status_count")
        if status:
            return self.reply(status)
        alias = st.faults["aliases"].get(repo)
        if alias:
            rest = self.path.split("/resolve/", 1)[1]
            return self.reply(307, {"Location": f"/{alias}/resolve/{rest}"})
        if not os.path.isdir(os.path.join(st.root, repo)):
            return self.reply(404, {"X-Error-Code": "RepoNotFound", "X-Error-Message": "Repository not found"})
        full = st.file(repo, path)
        if full is None:
            return self.reply(404, {"X-Error-Code": "EntryNotFound", "X-Error-Message": "Entry not found",
                                    "X-Repo-Commit": st.commit})
        size = os.path.getsize(full) + st.faults["size_offset"]
        if is_lfs(full):
            host = self.headers.get("Host", "127.0.0.1")
            location = f"http://{host}/cdn/{repo}/{urllib.parse.quote(path)}"
            return self.reply(302, {"Location": location, "X-Repo-Commit": st.commit,
                                    "X-Linked-Etag": f'"{st.faults["etag"] or st.digest(full, True)}"',
                                    "X-Linked-Size": str(size)})
        headers = {"ETag": f'"{st.faults["etag"] or st.digest(full, False)}"', "X-Repo-Commit": st.commit}
        self.send_body(full, headers, announced=size)

    def cdn(self, repo, path):
        full = self.state.file(repo, path)
        if full is None:
            return self.reply(404)
        self.send_body(full, {})

    def send_body(self, full, headers, announced=None):
        st = self.state
        with open(full, "rb") as f:
            data = f.read()
        if st.faults["corrupt"] and data:
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        start, end, status = 0, len(data), 200
        wanted = self.headers.get("Range")
        if wanted and wanted.startswith("bytes=") and not st.faults["ignore_range"]:
            first, _, last = wanted[6:].partition("-")
            start = int(first)
            if last:
                end = min(end, int(last) + 1)
            if start >= len(data):
                return self.reply(416, {"Content-Range": f"bytes */{len(data)}"})
            status = 206
            headers["Content-Range"] = f"bytes {start}-{end - 1}/{len(data)}"
        body = data[start:end]
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Accept-Ranges", "bytes")
        # Only the metadata answer carries the (possibly falsified) size.
        length = announced if self.command == "HEAD" and announced is not None and status == 200 else len(body)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if self.command == "HEAD":
            return
        drop = self.take_fault("drop_after", "drop_count")
        limit = len(body) if drop is None else min(drop, len(body))
        sent = 0
        while sent < limit:
            piece = body[sent:min(limit, sent + CHUNK)]
            self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
            if st.faults["chunk_delay"]:
                time.sleep(st.faults["chunk_delay"])
        if drop is not None:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True


def main():
    parser = argparse.ArgumentParser(description="fake model hub for tests")
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--commit", default="0123456789abcdef0123456789abcdef01234567")
    args = parser.parse_args()
    Handler.state = State(args.root, args.commit)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
