#!/usr/bin/env python3
"""The lab's small servers, each run inside a network namespace of the road:

  labnet.py dns  --bind ADDR --zone NAME=IP,... [--ttl N] --log FILE --ready FILE
      a UDP DNS responder: A for the zone's names, an empty answer for their other types,
      NXDOMAIN for anything else; one log line per question ("NAME TYPE")
  labnet.py http --bind ADDR --name TEXT --log FILE --ready FILE
      an HTTP server: "TEXT" for any GET, 204 for /generate_204, 256 MiB for /big...; one log
      line per request ("SOURCE PATH")
  labnet.py push --key PEM --to ADDR --body FILE
      a signed push message ("OMC1", Ed25519 signature by openssl, body) by UDP to ADDR:37641
  labnet.py v6probe ADDR
      one UDP datagram to [ADDR]:9; prints "refused by SOURCE type T code C" for the ICMPv6
      error that comes back within 5 s, else "blocked before it left" (a local filter refused
      the send) or "no answer" (exit status 1)

Each server writes its ready file once it listens, and runs until killed.
"""

import argparse
import socket
import struct
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PUSH_PORT = 37641
IPV6_RECVERR = getattr(socket, "IPV6_RECVERR", 25)  # Linux's value; not every Python names it
LOG_LOCK = threading.Lock()


def append(path, line):
    with LOG_LOCK, open(path, "a") as f:
        f.write(line + "\n")


def ready(path):
    with open(path, "w") as f:
        f.write("ready\n")


# -- DNS --

def parse_question(msg):
    """(name, qtype, end of question) of the first question; None when it does not parse."""
    if len(msg) < 12:
        return None
    i, labels = 12, []
    while True:
        if i >= len(msg):
            return None
        n = msg[i]
        i += 1
        if n == 0:
            break
        if n & 0xC0 or i + n > len(msg):
            return None
        labels.append(msg[i:i + n].decode("ascii", "replace"))
        i += n
    if i + 4 > len(msg):
        return None
    qtype = struct.unpack("!H", msg[i:i + 2])[0]
    return ".".join(labels).lower(), qtype, i + 4


def dns_answer(msg, zone, ttl):
    q = parse_question(msg)
    if q is None:
        return None, None
    name, qtype, end = q
    ident = msg[:2]
    flags = 0x8180  # response, recursion desired and available
    answers = b""
    count = 0
    if name not in zone:
        flags |= 3  # NXDOMAIN
    elif qtype == 1:
        for ip in zone[name]:
            answers += struct.pack("!HHHIH", 0xC00C, 1, 1, ttl, 4) + socket.inet_aton(ip)
            count += 1
    header = ident + struct.pack("!HHHHH", flags, 1, count, 0, 0)
    return header + msg[12:end] + answers, f"{name} {qtype}"


def run_dns(a):
    zone = {}
    for item in a.zone.split(","):
        if item:
            name, ip = item.split("=", 1)
            zone.setdefault(name.lower().rstrip("."), []).append(ip)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a.bind, 53))
    ready(a.ready)
    while True:
        msg, peer = s.recvfrom(4096)
        reply, line = dns_answer(msg, zone, a.ttl)
        if reply is None:
            continue
        append(a.log, line)
        s.sendto(reply, peer)


# -- HTTP --

def run_http(a):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            append(a.log, f"{self.client_address[0]} {self.path}")
            if self.path == "/generate_204":
                self.send_response(204)
                self.end_headers()
                return
            if self.path.startswith("/big"):
                # A long transfer: 256 MiB, for a client that is cut off in the middle.
                chunk = b"\0" * 65536
                self.send_response(200)
                self.send_header("Content-Length", str(len(chunk) * 4096))
                self.end_headers()
                try:
                    for _ in range(4096):
                        self.wfile.write(chunk)
                except OSError:
                    pass
                return
            body = (a.name + "\n").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_HEAD = do_GET

    class Server(ThreadingHTTPServer):
        daemon_threads = True

    srv = Server((a.bind, 80), Handler)
    ready(a.ready)
    srv.serve_forever()


# -- push --

def run_push(a):
    body = open(a.body, "rb").read()
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", a.key, "-in", a.body],
                         check=True, capture_output=True).stdout
    if len(sig) != 64:
        sys.exit(f"push: openssl gave a {len(sig)}-byte signature")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"OMC1" + sig + body, (a.to, PUSH_PORT))


def run_v6probe(a):
    import select
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVERR, 1)
    try:
        s.sendto(b"lab", (a.addr, 9))
    except PermissionError:
        print("blocked before it left")
        sys.exit(1)
    # The error shows as POLLERR, which select() does not report as an exception.
    waiter = select.poll()
    waiter.register(s, select.POLLERR)
    if not waiter.poll(5000):
        print("no answer")
        sys.exit(1)
    _, anc, _, _ = s.recvmsg(512, 512, socket.MSG_ERRQUEUE)
    for level, kind, data in anc:
        if level == socket.IPPROTO_IPV6 and kind == IPV6_RECVERR and len(data) >= 40:
            _, origin, typ, code = struct.unpack("=IBBB", data[:7])
            source = socket.inet_ntop(socket.AF_INET6, data[24:40])
            print(f"refused by {source} type {typ} code {code}")
            return
    print("an error without its source")
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    d = sub.add_parser("dns")
    d.add_argument("--bind", required=True)
    d.add_argument("--zone", required=True)
    d.add_argument("--ttl", type=int, default=300)
    d.add_argument("--log", required=True)
    d.add_argument("--ready", required=True)
    h = sub.add_parser("http")
    h.add_argument("--bind", required=True)
    h.add_argument("--name", required=True)
    h.add_argument("--log", required=True)
    h.add_argument("--ready", required=True)
    p = sub.add_parser("push")
    p.add_argument("--key", required=True)
    p.add_argument("--to", required=True)
    p.add_argument("--body", required=True)
    v = sub.add_parser("v6probe")
    v.add_argument("addr")
    a = ap.parse_args()
    {"dns": run_dns, "http": run_http, "push": run_push, "v6probe": run_v6probe}[a.cmd](a)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
