#!/usr/bin/env python3
"""A download server for the provisioning tests.

    http_server.py ROOT REQUEST_LOG

Serves the files under ROOT at "/NAME"; a missing file gets a 404 with an HTML
page. Prefixes change how:
  "/stall/NAME"    the headers and a few bytes, then nothing more;
  "/silent/NAME"   nothing at all: the request is read and never answered;
  "/redirect/NAME" a 302 to "/NAME";
  "/chunked/NAME"  the file in chunks, without Content-Length;
  "/trickle/NAME"  the file one byte every 50 ms;
  "/slow/NAME"     the file after a pause of 1.5 s.
Every request path is appended to REQUEST_LOG when it arrives. Binds
127.0.0.1 on a free port and prints "port N" once ready.

Beside it, a mirror that accepts nothing: a listener on another free port
whose accept queue is kept full, so a new connection's SYN is dropped and a
client waits for its connect time-out. Its port is in ROOT/.closed-port.
"""
import http.server
import os
import select
import socket
import sys
import time

ROOT = sys.argv[1]
LOG = open(sys.argv[2], "a", buffering=1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        LOG.write(self.path + "\n")
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "/" + self.path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/silent/"):
            time.sleep(60)
            return
        if self.path.startswith("/stall/"):
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"\x1f\x8b")
            self.wfile.flush()
            time.sleep(60)
            return
        mode = self.path.split("/")[1] if self.path.count("/") > 1 else ""
        if mode == "slow":
            time.sleep(1.5)
        path = os.path.join(ROOT, os.path.basename(self.path))
        if not os.path.isfile(path):
            page = b"<html><body><h1>404 Not Found</h1></body></html>\n"
            self.send_response(404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/gzip")
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(data), 65536):
                chunk = data[at:at + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "trickle":
            try:
                for at in range(len(data)):
                    self.wfile.write(data[at:at + 1])
                    self.wfile.flush()
                    time.sleep(0.05)
            except ConnectionError:
                pass  # the client gave up
            return
        self.wfile.write(data)


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client cutting a transfer short is what some tests are about.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
closed.bind(("127.0.0.1", 0))
closed.listen(0)
# With a backlog of 0 one connection that is never accepted fills the queue.
filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
filler.setblocking(False)
filler.connect_ex(closed.getsockname())
select.select([], [filler], [], 10)
with open(os.path.join(ROOT, ".closed-port.new"), "w") as f:
    f.write("%d\n" % closed.getsockname()[1])
os.rename(os.path.join(ROOT, ".closed-port.new"), os.path.join(ROOT, ".closed-port"))

server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
