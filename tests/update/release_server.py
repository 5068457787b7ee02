#!/usr/bin/env python3
"""An HTTPS release server on loopback for the updater's tests.

    release_server.py CERT KEY ROOT REQUEST_LOG

Prints the port it listens on (127.0.0.1), then serves until killed. The first path segment
chooses how it answers; the rest names a file in ROOT:
    /files/NAME        the file, with its length
    /stream/NAME       the file without a length, then zeros without end (a body that never stops)
    /redirect301/NAME  301 to /files/NAME (the same for 302)
    /status404/NAME    404 with the file as its body (the same for 500)
    /silent/NAME       takes the request and never answers
    /once/NAME         the file the first time it is asked for, 404 after that (a release taken
                       down again)
A file NAME.mode in ROOT holds a mode that NAME is served with whatever the path says.
Every request is appended to REQUEST_LOG as "path<TAB>User-Agent" once its head has arrived.
"""
import http.server
import os
import shutil
import ssl
import sys
import threading
import time

cert, key, root, request_log = sys.argv[1:5]
log_lock = threading.Lock()
served_once = set()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(request_log, "a", encoding="utf-8") as log:
            log.write(self.path + "\t" + self.headers.get("User-Agent", "") + "\n")
        parts = self.path.split("?", 1)[0].split("/")
        if len(parts) != 3:
            return self.answer(400, b"")
        mode, name = parts[1], parts[2]
        path = os.path.join(root, name)
        # NAME.mode in ROOT overrides the mode for that one file.
        if os.path.isfile(path + ".mode"):
            mode = open(path + ".mode").read().strip()
        body = open(path, "rb").read() if os.path.isfile(path) else None
        if mode == "once":
            with log_lock:
                first = name not in served_once
                served_once.add(name)
            mode = "files" if first else "status404"
            body = body if first else b""
        if mode == "files":
            return self.answer(200, body) if body is not None else self.answer(404, b"")
        if mode.startswith("redirect"):
            self.send_response(int(mode[len("redirect"):]))
            self.send_header("Location", "/files/" + name)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode.startswith("status"):
            return self.answer(int(mode[len("status"):]), body or b"")
        if mode == "stream":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(body or b"")
                chunk = b"\0" * 65536
                while True:
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            self.close_connection = True
            return
        if mode == "silent":
            time.sleep(3600)
            return
        self.answer(400, b"")

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
