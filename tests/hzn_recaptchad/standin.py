#!/usr/bin/python3
"""Stand-ins for what lies outside the system, on loopback over HTTPS:

  verify  the CAPTCHA provider: POST /verify with secret, response and remoteip answers
          {"success": ...}; it also serves the widget script /widget.js that solves itself.
          Tokens: "solved-..." pass, "waitN-..." pass after N s, "slow-..." answer after 10 s,
          "upper-..." pass with the key written "Success", "statusNNN-..." answer
          {"success": true} with the HTTP status NNN, "forge-..." fail with error codes that
          hold a line end, a terminal escape and a bidi override, "big-F-N-..." answer
          {"success":true,"pad":"AAA..."} of N bytes framed as F: its declared length
          ("length"), chunks ("chunked") or the connection's end ("close"), "hang-..." never
          answer; anything else fails.
          Each verify request is appended as one JSON line to --record.
  site    the web site a blocked visitor wanted: every path answers a small page.

  standin.py verify|site --port N --cert C --key K [--secret S] [--record FILE]
"""
import argparse
import http.server
import json
import re
import ssl
import sys
import time
import urllib.parse
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=["verify", "site"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--secret", default="")
    p.add_argument("--record", default="")
    a = p.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, code, ctype, body):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if a.role == "site":
                self.send(200, "text/html; charset=utf-8",
                          "<!DOCTYPE html><html><head><title>Welcome to the site</title></head>"
                          "<body><p id='site'>the page you wanted: %s</p></body></html>"
                          % self.path.replace("<", "&lt;"))
            elif self.path.startswith("/widget.js"):
                with open(os.path.join(HERE, "widget.js")) as f:
                    self.send(200, "text/javascript; charset=utf-8", f.read())
            else:
                self.send(404, "text/plain", "not found")

        def send_big(self, framing, size):
            head, tail = b'{"success":true,"pad":"', b'"}'
            pad = size - len(head) - len(tail)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if framing == "length":
                self.send_header("Content-Length", str(size))
            elif framing == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            block = b"A" * (1 << 20)

            def parts(pad):
                yield head
                while pad > 0:
                    yield block[:pad]
                    pad -= len(block)
                yield tail

            try:
                for part in parts(pad):
                    if framing == "chunked":
                        part = b"%x\r\n%s\r\n" % (len(part), part)
                    self.wfile.write(part)
                if framing == "chunked":
                    self.wfile.write(b"0\r\n\r\n")
            except OSError:
                # The reader stopped: what a bounded reader does.
                self.close_connection = True

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            form = urllib.parse.parse_qs(self.rfile.read(n).decode(), keep_blank_values=True)
            got = {k: v[0] for k, v in form.items()}
            got["path"] = self.path
            got["content_type"] = self.headers.get("Content-Type", "")
            if a.record:
                with open(a.record, "a") as f:
                    f.write(json.dumps(got) + "\n")
            token = got.get("response", "")
            if self.path != "/verify":
                return self.send(404, "text/plain", "not found")
            if got.get("secret") != a.secret:
                answer = {"success": False, "error-codes": ["invalid-input-secret"]}
            elif re.match(r"big-(length|chunked|close)-\d+-", token):
                _, framing, size, _ = token.split("-", 3)
                return self.send_big(framing, int(size))
            elif token.startswith("hang-"):
                time.sleep(3600)
                return
            elif token.startswith("slow-"):
                time.sleep(10)
                answer = {"success": True}
            elif re.match(r"wait\d-", token):
                time.sleep(int(token[4]))
                answer = {"success": True}
            elif token.startswith("solved-"):
                answer = {"success": True, "hostname": "127.0.0.1"}
            elif token.startswith("upper-"):
                answer = {"Success": True}
            elif token.startswith("status"):
                return self.send(int(token[6:9]), "application/json", json.dumps({"success": True}))
            elif token.startswith("forge-"):
                answer = {"success": False, "error-codes": [
                    "x\n[2026-01-01 00:00:00]   0 hznrecaptchad.UnshunHandle: "
                    "Ip succesfully unshunned: 6.6.6.6",
                    "\x1b[2K\u202e"]}
            else:
                answer = {"success": False, "error-codes": ["invalid-input-response"]}
            self.send(200, "application/json", json.dumps(answer))

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("ready", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
