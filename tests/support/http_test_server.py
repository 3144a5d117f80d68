"""Loopback HTTP(S) server for the tests: prints its port, serves until killed or
until its standard input closes.

GET, POST, DELETE on:
  /echo...            200, body: "<METHOD> <path>\n", the request headers as
                      "Name: value\n" lines, an empty line, then the request body
  /delay?ms=N         waits N ms, then 200 "late"
  /setcookie?name=N&value=V[&path=P]   200 with Set-Cookie: N=V; Path=P
  /redirect?to=URL    302 to URL, with Set-Cookie: redirected=yes
  /status?code=N      status N, body "status N"
  /cas/proxyValidate?ticket=T&service=S   200 with a CAS success naming the user
                      "alice", with the decoded ticket as "cas:user_uuid" and the
                      decoded service as "cas:userId" (bytes in lower-case hex), when
                      T and S hold only unreserved characters and %XX; else a CAS failure
  /cas-broken/proxyValidate...   the same answer with status 500

The external scaler's route:
  PATCH /scale        records the request (its headers and body), 200 "OK"
  GET /scale          200, the recorded requests as a JSON array of
                      {"headers": {name: value}, "body": text}, oldest first
"""
import http.server
import json
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse


ENCODED = re.compile(r"^(?:[A-Za-z0-9._~-]|%[0-9A-F]{2})*$")


def cas_answer(raw_query):
    raw = {}
    for part in raw_query.split("&"):
        name, _, value = part.partition("=")
        raw[name] = value
    ticket, service = raw.get("ticket"), raw.get("service")
    if ticket is None or service is None or not ENCODED.match(ticket) or not ENCODED.match(service):
        return ('<cas:serviceResponse xmlns:cas="http://www.yale.edu/tp/cas">'
                '<cas:authenticationFailure code="INVALID_REQUEST">not encoded</cas:authenticationFailure>'
                '</cas:serviceResponse>')
    return ('<cas:serviceResponse xmlns:cas="http://www.yale.edu/tp/cas"><cas:authenticationSuccess>'
            '<cas:user>alice</cas:user><cas:attributes>'
            '<cas:user_uuid>%s</cas:user_uuid><cas:userId>%s</cas:userId>'
            '</cas:attributes></cas:authenticationSuccess></cas:serviceResponse>'
            % (urllib.parse.unquote_to_bytes(ticket).hex(), urllib.parse.unquote_to_bytes(service).hex()))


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
        if url.path == "/scale":
            return scale_route(self, body)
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
        elif url.path in ("/cas/proxyValidate", "/cas-broken/proxyValidate"):
            self.reply(500 if url.path.startswith("/cas-broken") else 200, cas_answer(url.query))
        elif url.path == "/status":
            code = int(query.get("code", "200"))
            self.reply(code, "status %d" % code)
        else:
            self.reply(404, "not found")

    do_GET = serve
    do_POST = serve
    do_DELETE = serve
    do_PATCH = serve


# The external scaler: what the hypervisor asked, for the test to read back.
SCALE_REQUESTS = []
SCALE_LOCK = threading.Lock()


def scale_route(handler, body):
    with SCALE_LOCK:
        if handler.command == "PATCH":
            SCALE_REQUESTS.append({"headers": dict(handler.headers.items()), "body": body})
            answer = "OK"
        else:
            answer = json.dumps(SCALE_REQUESTS)
    handler.reply(200, answer)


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
