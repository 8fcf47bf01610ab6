#!/usr/bin/env python3
"""A DNS responder for the reverse-DNS tests and benchmark: answers PTR
queries from a table.

    dns_responder.py CONFIG.json

CONFIG: {"query_log": "PATH", "inflight_log": "PATH",
         "servers": [{"host": "127.0.0.11", "port": 53, "silent": false,
                      "delay_ms": 0,
                      "records": {"7.113.0.203.in-addr.arpa": ANSWER, ...}}]}

ANSWER is a list of names (an empty list: NOERROR without data), or an
object {"rcode": N} (an error answer such as 2 SERVFAIL or 5 REFUSED), or
{"silent": true} (that query is never answered). A name is a text (split at
dots) or a list of raw labels, so a test can put any byte into a label. A
query for a name missing from the table gets NXDOMAIN; a silent server reads
queries and never answers; "delay_ms" holds every answer of the server back
that long. Every query is appended to the query log as "HOST QNAME", and,
when "inflight_log" is given, to that log as "HOST N": N is how many queries
of that server (this one included) are received and not answered yet.

An answer larger than 512 bytes goes over UDP truncated (TC set, no
records), and each server also answers over TCP on the same port, in full.
Prints "ready" once bound.
"""
import heapq
import json
import selectors
import socket
import struct
import sys
import time


def encode_name(name):
    labels = name if isinstance(name, list) else [l for l in name.rstrip(".").split(".") if l]
    out = b""
    for label in labels:
        raw = label.encode("latin-1") if isinstance(label, str) else bytes(label)
        out += bytes([len(raw)]) + raw
    return out + b"\x00"


def parse_question(packet):
    pos = 12
    labels = []
    while True:
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        labels.append(packet[pos:pos + length].decode("latin-1"))
        pos += length
    qtype, qclass = struct.unpack("!HH", packet[pos:pos + 4])
    return ".".join(labels), qtype, qclass, pos + 4


UDP_LIMIT = 512


def truncated(reply):
    """The UDP form of a reply too large for it: header with TC, the question."""
    qid, flags, qd = struct.unpack("!HHH", reply[:6])
    _qname, _qtype, _qclass, qend = parse_question(reply)
    return struct.pack("!HHHHHH", qid, flags | 0x0200, qd, 0, 0, 0) + reply[12:qend]


def answer(packet, records):
    """The reply to a query, or None when it is to go unanswered."""
    qid, flags = struct.unpack("!HH", packet[:4])
    qname, qtype, _qclass, qend = parse_question(packet)
    entry = records.get(qname.lower())
    names = []
    if entry is None:
        rcode = 3
    elif isinstance(entry, dict):
        if entry.get("silent"):
            return None, qname
        rcode = entry.get("rcode", 0)
    else:
        rcode = 0
        names = entry if qtype == 12 else []
    resp_flags = 0x8000 | (flags & 0x7900) | 0x0080 | rcode  # QR, opcode+RD, RA
    header = struct.pack("!HHHHHH", qid, resp_flags, 1, len(names), 0, 0)
    body = packet[12:qend]
    for name in names:
        rdata = encode_name(name)
        body += struct.pack("!HHHIH", 0xC00C, 12, 1, 60, len(rdata)) + rdata
    return header + body, qname


class TcpClient:
    def __init__(self, sock, server, records):
        self.sock, self.server, self.records = sock, server, records
        self.buffer = b""


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    log = open(config["query_log"], "a", buffering=1)
    inflight_log = None
    if config.get("inflight_log"):
        inflight_log = open(config["inflight_log"], "a", buffering=1)
    pending = {}  # host -> queries received and not answered yet
    sel = selectors.DefaultSelector()
    for server in config["servers"]:
        records = {k.lower().rstrip("."): v for k, v in server.get("records", {}).items()}
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind((server["host"], server["port"]))
        sock.setblocking(False)
        sel.register(sock, selectors.EVENT_READ, ("udp", server, records))
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((server["host"], server["port"]))
        listener.listen(64)
        listener.setblocking(False)
        sel.register(listener, selectors.EVENT_READ, ("listen", server, records))
        pending[server["host"]] = 0
    print("ready", flush=True)
    due = []  # (time, sequence, host, send)
    sequence = 0

    def received(server, packet, send):
        nonlocal sequence
        try:
            reply, qname = answer(packet, server[1])
        except (IndexError, struct.error):
            return
        host = server[0]["host"]
        log.write("%s %s\n" % (host, qname))
        if server[0].get("silent") or reply is None:
            return
        pending[host] += 1
        if inflight_log is not None:
            inflight_log.write("%s %d\n" % (host, pending[host]))
        at = time.monotonic() + server[0].get("delay_ms", 0) / 1000.0
        heapq.heappush(due, (at, sequence, host, lambda: send(reply)))
        sequence += 1

    while True:
        wait = None
        if due:
            wait = max(0.0, due[0][0] - time.monotonic())
        for key, _ in sel.select(wait):
            kind = key.data[0]
            server = key.data[1:]
            if kind == "listen":
                try:
                    conn, _peer = key.fileobj.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ, ("tcp", TcpClient(conn, *server)))
            elif kind == "tcp":
                client = key.data[1]
                try:
                    data = client.sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(client.sock)
                    client.sock.close()
                    continue
                client.buffer += data
                while len(client.buffer) >= 2:
                    length = struct.unpack("!H", client.buffer[:2])[0]
                    if len(client.buffer) < 2 + length:
                        break
                    packet, client.buffer = client.buffer[2:2 + length], client.buffer[2 + length:]

                    def send(reply, conn=client.sock):
                        try:
                            conn.setblocking(True)
                            conn.settimeout(5)
                            conn.sendall(struct.pack("!H", len(reply)) + reply)
                            conn.setblocking(False)
                        except OSError:
                            pass
                    received((client.server, client.records), packet, send)
            else:
                while True:
                    try:
                        packet, peer = key.fileobj.recvfrom(4096)
                    except BlockingIOError:
                        break

                    def send(reply, sock=key.fileobj, peer=peer):
                        try:
                            sock.sendto(reply if len(reply) <= UDP_LIMIT else truncated(reply), peer)
                        except OSError:
                            pass
                    received(server, packet, send)
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, host, send = heapq.heappop(due)
            pending[host] -= 1
            send()


if __name__ == "__main__":
    main()
