#!/usr/bin/env python3
"""A DNS responder for the reverse-DNS tests and benchmark: answers PTR
queries from a table.

    dns_responder.py CONFIG.json

CONFIG: {"query_log": "PATH",
         "servers": [{"host": "127.0.0.11", "port": 53, "silent": false,
                      "delay_ms": 0,
                      "records": {"7.113.0.203.in-addr.arpa": ANSWER, ...}}]}

ANSWER is a list of names (an empty list: NOERROR without data), or an
object {"rcode": N} (an error answer such as 2 SERVFAIL or 5 REFUSED), or
{"silent": true} (that query is never answered). A name is a text (split at
dots) or a list of raw labels, so a test can put any byte into a label. A
query for a name missing from the table gets NXDOMAIN; a silent server reads
queries and never answers; "delay_ms" holds every answer of the server back
that long. Every query is appended to the query log as "HOST QNAME". Prints
"ready" once bound.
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


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    log = open(config["query_log"], "a", buffering=1)
    sel = selectors.DefaultSelector()
    for server in config["servers"]:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind((server["host"], server["port"]))
        sock.setblocking(False)
        records = {k.lower().rstrip("."): v for k, v in server.get("records", {}).items()}
        sel.register(sock, selectors.EVENT_READ, (server, records))
    print("ready", flush=True)
    due = []  # (time, sequence, socket, reply, peer)
    sequence = 0
    while True:
        wait = None
        if due:
            wait = max(0.0, due[0][0] - time.monotonic())
        for key, _ in sel.select(wait):
            server, records = key.data
            while True:
                try:
                    packet, peer = key.fileobj.recvfrom(4096)
                except BlockingIOError:
                    break
                try:
                    reply, qname = answer(packet, records)
                except (IndexError, struct.error):
                    continue
                log.write("%s %s\n" % (server["host"], qname))
                if server.get("silent") or reply is None:
                    continue
                at = time.monotonic() + server.get("delay_ms", 0) / 1000.0
                heapq.heappush(due, (at, sequence, key.fileobj, reply, peer))
                sequence += 1
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, sock, reply, peer = heapq.heappop(due)
            try:
                sock.sendto(reply, peer)
            except OSError:
                pass


if __name__ == "__main__":
    main()
