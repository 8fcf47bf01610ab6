#!/usr/bin/env python3
"""A DNS responder for the reverse-DNS tests: answers PTR queries from a table.

    dns_responder.py CONFIG.json

CONFIG: {"query_log": "PATH",
         "servers": [{"host": "127.0.0.11", "port": 53, "silent": false,
                      "records": {"7.113.0.203.in-addr.arpa": ["a.example.", ...]}}]}

A name is a text (split at dots) or a list of raw labels, so a test can put
any byte into a label. A query for a name missing from the table gets
NXDOMAIN; a silent server reads queries and never answers. Every query is
appended to the query log as "HOST QNAME". Prints "ready" once bound.
"""
import json
import selectors
import socket
import struct
import sys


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
    qid, flags = struct.unpack("!HH", packet[:4])
    qname, qtype, _qclass, qend = parse_question(packet)
    names = records.get(qname.lower())
    rcode = 0 if names else 3
    if names and qtype != 12:
        names = []
    resp_flags = 0x8000 | (flags & 0x7900) | 0x0080 | rcode  # QR, opcode+RD, RA
    header = struct.pack("!HHHHHH", qid, resp_flags, 1, len(names or []), 0, 0)
    body = packet[12:qend]
    for name in names or []:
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
        sock.bind((server["host"], server["port"]))
        records = {k.lower().rstrip("."): v for k, v in server.get("records", {}).items()}
        sel.register(sock, selectors.EVENT_READ, (server, records))
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            server, records = key.data
            packet, peer = key.fileobj.recvfrom(4096)
            try:
                reply, qname = answer(packet, records)
            except (IndexError, struct.error):
                continue
            log.write("%s %s\n" % (server["host"], qname))
            if not server.get("silent"):
                key.fileobj.sendto(reply, peer)


if __name__ == "__main__":
    main()
