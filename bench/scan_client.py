#!/usr/bin/env python3
"""One scan through the agent as a web page takes it: "/scan", then "/next" until the answer is no
page. The agent closes every connection after its answer, so each request opens a new one, resuming
the TLS session of the one before as a browser does; no process is started per request.

Usage: scan_client.py PORT CA_FILE QUERY FIRST_PAGE_FILE
Prints one line: "ok PAGES FIRST_NS TOTAL_NS LAST_ANSWER" (nanoseconds from before "/scan" to the
end of the first page's answer and of the last answer), or "failed WHY". The first page's body goes
to FIRST_PAGE_FILE."""
import socket
import ssl
import sys
import time


class Client:
    def __init__(self, port, ca):
        self.port = port
        self.context = ssl.create_default_context(cafile=ca)
        self.session = None

    def get(self, path):
        """The body of the answer to GET path, read to the end of the connection."""
        raw = socket.create_connection(("localhost", self.port), timeout=120)
        with self.context.wrap_socket(raw, server_hostname="localhost", session=self.session) as tls:
            tls.sendall(("GET %s HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (path, self.port)).encode())
            chunks = []
            while True:
                chunk = tls.recv(1 << 20)
                if not chunk:
                    break
                chunks.append(chunk)
            self.session = tls.session  # TLS 1.3 hands out its ticket after the handshake
        answer = b"".join(chunks)
        head, _, body = answer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("%s answered %s" % (path, head[:40].decode(errors="replace")))
        return body


def main():
    port, ca, query, first_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    client = Client(port, ca)
    try:
        t0 = time.monotonic_ns()
        answer = client.get(query)
        if answer != b"ok":
            print("failed /scan answered " + answer[:80].decode(errors="replace"))
            return
        pages, first = 0, 0
        while True:
            body = client.get("/next")
            t = time.monotonic_ns()
            if not body.startswith(b'"'):
                break
            pages += 1
            if pages == 1:
                first = t - t0
                with open(first_file, "wb") as f:
                    f.write(body)
            if pages > 20:
                break
        print("ok %d %d %d %s" % (pages, first, t - t0, body[:80].decode(errors="replace")))
    except (OSError, RuntimeError) as e:
        print("failed %s" % e)


main()
