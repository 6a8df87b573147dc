#!/usr/bin/env python3
"""The provider's site as the client meets it, over HTTPS on loopback.

Serves the gate ("/config.json"), the session endpoint, the account actions, reports with
verdicts, "/addresses", "/api/netlog" and "/windows-update.json", plus probe targets. Tests steer
it through "/_control/...":

  POST /_control/reset                 forget state, overrides and the request log
  POST /_control/set   {"ROUTE": B}    ROUTE is "METHOD /path"; B is one behaviour or a list of
                                        them used one per request (the last one stays)
  POST /_control/state {...}           merge into the account state (see STATE below)
  GET  /_control/log                   the requests so far: method, path, headers, body

A behaviour is an object with any of:
  status, body (text), json (value)    the reply
  delay      seconds before the reply starts
  stall      seconds to wait after the headers before the body
  trickle    [bytes, seconds]: send the body in pieces of that size with that pause
  size       a body of that many bytes ('{"pad":"xxxx...' — never valid JSON)
  fill       [bytes, "c"]: a body of that many copies of the character c, streamed (never held whole)
  file       a path: that file's bytes, streamed, read when the request comes (so it may change
             between requests); stall, trickle and resetAfter apply to it too
  reset      close the connection with a TCP reset instead of answering
  close      close the connection (no reset) instead of answering
  resetAfter the headers and this many body bytes, then a TCP reset
  raw        write this text instead of an HTTP reply and close
  redirect   a 302 to that URL
  none       true: fall through to the normal handler

Run: provider.py --cert C --key K [--port 0] [--bind ADDR]; prints "port N" once it listens on
127.0.0.1 (and on ::1 when it can), or on ADDR alone.
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()

DEFAULT_STATE = {
    "gate": {
        "version": 85,
        "entries": [
            {"ip": "198.51.100.10", "port": 51820, "ports": [443, 51820], "api": 1,
             "publicKey": "c2VydmVyLW9uZS1wdWJsaWMta2V5LTMyLWJ5dGVzISE=",
             "jc": 4, "jmin": 40, "jmax": 70, "s1": 15, "s2": 25,
             "h1": 1111, "h2": 2222, "h3": 3333, "h4": 4444},
            {"ip": "198.51.100.20", "port": 51820,
             "publicKey": "c2VydmVyLXR3by1wdWJsaWMta2V5LTMyLWJ5dGVzISE=",
             "jc": 3, "jmin": 30, "jmax": 60, "s1": 10, "s2": 20,
             "h1": 5, "h2": 6, "h3": 7, "h4": 8},
        ],
        "subscribe": {"ios": True, "android": False},
    },
    "session": {
        "userId": "user-42",
        "privateKey": "Y2xpZW50LXByaXZhdGUta2V5LTMyLWJ5dGVzLWxvbmc=",
        "address": "10.96.0.42/32",
        "until": 1893456000.5,
        "bytes": 5000000000,
        "names": [" Example.COM.", "", ".", "youtube.com"],
        "ranges": ["10.0.0.5/8", "2001:db8::/32", "word", " 192.168.1.0/24 "],
        "referralCode": "K7Q2",
        "group": "retail",
        "share": True,
        "message": "",
        "pay": True,
        "cardLast4": "4242",
        "cardBrand": "visa",
        "canOrg": True,
        "events": [{"id": "e1", "title": "Друг пришёл", "days": 7, "bytes": 0, "at": 1760000000}],
        "slowMbit": 0,
        "ownerDays": 7,
        "ownerBytes": 1500000000,
        "canRedeem": True,
        "secret": "",
    },
    # Referral codes and their answers.
    "codes": {
        "FRIEND1": {"accepted": True, "reason": "", "until": 1900000000, "bytes": 7000000000,
                    "events": [{"id": "e2", "title": "Код друга", "days": 7, "bytes": 0, "at": 1770000000}],
                    "canRedeem": False},
        "ORG1": {"accepted": True, "reason": "org", "canOrg": False},
        "FULL1": {"accepted": False, "reason": "full"},
        "USED1": {"accepted": False, "reason": "used"},
        "CLOSED1": {"accepted": False, "reason": "closed"},
        "OWN1": {"accepted": False, "reason": "own"},
    },
    "reports": [],      # {"id", "text", "confirmed", "trace", "decided", "acked", "dismissed"}
    "reportSeq": 0,
    "addresses": "203.0.113.5\n203.0.113.0/28\n",
    "update": {"build": 86, "url": "/files/Kvarnel-87.exe", "sha256": "00" * 32, "size": 0},
    "echo": "\"203.0.113.77\"\n",
}

state = {}
overrides = {}
log = []


def reset():
    global state, overrides, log
    state = json.loads(json.dumps(DEFAULT_STATE))
    overrides = {}
    log = []


reset()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "provider"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    # -- plumbing --

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send(self, status, body=b"", ctype="application/json", extra=None):
        if isinstance(body, str):
            body = body.encode()
        elif not isinstance(body, (bytes, bytearray)):
            body = json.dumps(body, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def reset_connection(self):
        # Linger 0: the close sends a TCP reset, not a TLS close.
        self.close_connection = True
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()

    def behave(self, b):
        """Plays one behaviour; False when the normal handler should answer."""
        if b.get("none"):
            return False
        if b.get("delay"):
            time.sleep(float(b["delay"]))
        if b.get("reset"):
            self.reset_connection()
            return True
        if b.get("close"):
            self.close_connection = True
            self.connection.close()
            return True
        if "raw" in b:
            self.wfile.write(str(b["raw"]).encode())
            self.wfile.flush()
            self.close_connection = True
            return True
        if "redirect" in b:
            self.send(int(b.get("status", 302)), "", extra={"Location": b["redirect"]})
            return True
        status = int(b.get("status", 200))
        if "file" in b:
            return self.send_file(status, str(b["file"]), b)
        if "fill" in b:
            n, ch = int(b["fill"][0]), str(b["fill"][1]).encode()[:1]
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            piece = ch * (1 << 16)
            while n > 0:
                self.wfile.write(piece[:min(n, len(piece))])
                n -= len(piece)
            return True
        if "size" in b:
            n = int(b["size"])
            head = b'{"pad":"'
            body = head + b"x" * max(0, n - len(head))
        elif "json" in b:
            body = json.dumps(b["json"], ensure_ascii=False).encode()
        else:
            body = str(b.get("body", "")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        if b.get("stall"):
            time.sleep(float(b["stall"]))
        if "resetAfter" in b:
            self.wfile.write(body[:int(b["resetAfter"])])
            self.wfile.flush()
            time.sleep(0.2)  # so that the client has read what came before the reset
            self.reset_connection()
            return True
        if "trickle" in b:
            piece, pause = int(b["trickle"][0]), float(b["trickle"][1])
            for i in range(0, len(body), piece):
                self.wfile.write(body[i:i + piece])
                self.wfile.flush()
                time.sleep(pause)
        else:
            chunk = 1 << 16
            for i in range(0, len(body), chunk):
                self.wfile.write(body[i:i + chunk])
        return True

    def send_file(self, status, path, b):
        with open(path, "rb") as f:
            n = os.fstat(f.fileno()).st_size
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.flush()
            if b.get("stall"):
                time.sleep(float(b["stall"]))
            cut = int(b["resetAfter"]) if "resetAfter" in b else -1
            piece, pause = (int(b["trickle"][0]), float(b["trickle"][1])) if "trickle" in b else (1 << 16, 0)
            sent = 0
            while True:
                want = piece if cut < 0 else min(piece, cut - sent)
                data = f.read(want) if want > 0 else b""
                if not data:
                    break
                self.wfile.write(data)
                self.wfile.flush()
                sent += len(data)
                if pause:
                    time.sleep(pause)
            if cut >= 0:
                time.sleep(0.2)  # so that the client has read what came before the reset
                self.reset_connection()
        return True

    def handle_one(self):
        path = self.path.split("?", 1)[0]
        body = self.read_body()
        route = f"{self.command} {path}"
        with LOCK:
            if not path.startswith("/_control/"):
                log.append({
                    "method": self.command,
                    "path": path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                })
            b = None
            if route in overrides:
                q = overrides[route]
                b = q.pop(0) if len(q) > 1 else q[0]
        try:
            if b is not None and self.behave(b):
                return
            self.route(path, body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    do_GET = do_POST = do_HEAD = handle_one

    # -- the site --

    def account_key(self):
        return self.headers.get("X-Orm-Key", "")

    def route(self, path, body):
        try:
            doc = json.loads(body) if body else None
        except ValueError:
            doc = None
        with LOCK:
            s = state
            if path == "/_control/reset":
                reset()
                return self.send(200, {"ok": True})
            if path == "/_control/set":
                for k, v in (doc or {}).items():
                    overrides[k] = v if isinstance(v, list) else [v]
                return self.send(200, {"ok": True})
            if path == "/_control/state":
                s.update(doc or {})
                return self.send(200, {"ok": True})
            if path == "/_control/log":
                return self.send(200, log)
            if path == "/config.json":
                return self.send(200, s["gate"])
            if path == "/api/session" and self.command == "POST":
                return self.send(200, s["session"])
            if not path.startswith("/api/") or path in ("/api/netlog", "/api/v0/ip"):
                return self.site(path)
            if self.account_key() != s["session"].get("userId"):
                return self.send(401, {"error": "unknown key"})
            if path == "/api/referral":
                code = (doc or {}).get("code", "")
                return self.send(200, s["codes"].get(code, {"accepted": False, "reason": "unknown"}))
            if path == "/api/pay":
                months = (doc or {}).get("months")
                return self.send(200, {"url": f"https://pay.kvarnel.example/checkout?months={months}"})
            if path == "/api/card/delete":
                s["session"]["pay"] = False
                return self.send(200, {"pay": False})
            if path == "/api/reports" and self.command == "POST":
                open_ = [r for r in s["reports"] if not r.get("dismissed") and not r.get("acked")]
                if len(open_) >= 3:
                    return self.send(429, {"error": "limit"})
                s["reportSeq"] += 1
                rid = f"r{s['reportSeq']}"
                s["reports"].append({"id": rid, "text": (doc or {}).get("text", ""), "confirmed": False,
                                     "trace": "", "decided": False})
                return self.send(200, {"id": rid, "slots": 3 - len(open_) - 1})
            if path == "/api/reports" and self.command == "GET":
                items = [{"id": r["id"], "text": r.get("verdictText", ""), "confirmed": r["confirmed"],
                          "domains": r.get("domains", []), "trace": r.get("trace", "")}
                         for r in s["reports"] if r.get("decided") and not r.get("acked")]
                return self.send(200, {"items": items})
            if path in ("/api/reports/ack", "/api/reports/dismiss"):
                rid = (doc or {}).get("id")
                for r in s["reports"]:
                    if r["id"] == rid:
                        r["acked" if path.endswith("ack") else "dismissed"] = True
                return self.send(200, {"ok": True})
            return self.send(404, {"error": "no such endpoint"})

    def site(self, path):
        s = state
        if path == "/api/netlog":
            return self.send(200, {"ok": True})
        if path == "/addresses":
            return self.send(200, s["addresses"], ctype="text/plain")
        if path == "/windows-update.json":
            return self.send(200, s["update"])
        if path == "/api/v0/ip":
            return self.send(200, s["echo"], ctype="text/plain")
        if path == "/probe/ok":
            return self.send(204)
        if path == "/probe/redirect":
            return self.send(302, "", extra={"Location": "https://elsewhere.example/"})
        if path == "/probe/error":
            return self.send(500, "down")
        return self.send(404, {"error": "not found"})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, addr, family, ctx):
        self.address_family = family
        self.ctx = ctx
        super().__init__(addr, Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        return sock, addr

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a slow client stalls no one.
        try:
            request.settimeout(60)
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            print(f"provider: tls handshake: {e}", file=sys.stderr, flush=True)
            return
        try:
            Handler(tls, client_address, self)
        except Exception:
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bind", default="")
    a = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    v4 = Server((a.bind or "127.0.0.1", a.port), socket.AF_INET, ctx)
    port = v4.server_address[1]
    servers = [v4]
    if not a.bind:
        try:
            servers.append(Server(("::1", port), socket.AF_INET6, ctx))
        except OSError:
            pass
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(f"port {port}", flush=True)
    try:
        v4.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
