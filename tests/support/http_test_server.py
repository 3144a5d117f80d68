"""Loopback HTTP(S) server for the tests: prints its port, serves until killed or
until its standard input closes.

GET, POST, DELETE on:
  /echo...            200, body: "<METHOD> <path>\n", the request headers as
                      "Name: value\n" lines, an empty line, then the request body
  /delay?ms=N         waits N ms, then 200 "late"
  /setcookie?name=N&value=V[&path=P]   200 with Set-Cookie: N=V; Path=P
  /redirect?to=URL    302 to URL, with Set-Cookie: redirected=yes
  /status?code=N      status N, body "status N"
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        data = body.encode("utf-8", "surrogateescape")
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "surrogateescape") if length else ""
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path.startswith("/echo"):
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            self.reply(200, "%s %s\n%s\n%s" % (self.command, self.path, lines, body))
        elif url.path == "/delay":
            time.sleep(int(query.get("ms", "0")) / 1000.0)
            self.reply(200, "late")
        elif url.path == "/setcookie":
            cookie = "%s=%s; Path=%s" % (query["name"], query["value"], query.get("path", "/"))
            self.reply(200, "cookie set", [("Set-Cookie", cookie)])
        elif url.path == "/redirect":
            self.reply(302, "", [("Location", query.get("to", "/echo")), ("Set-Cookie", "redirected=yes; Path=/")])
        elif url.path == "/status":
            code = int(query.get("code", "200"))
            self.reply(code, "status %d" % code)
        else:
            self.reply(404, "not found")

    do_GET = serve
    do_POST = serve
    do_DELETE = serve


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)

    def watch_parent():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
