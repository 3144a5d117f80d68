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

A small stateful CAS server under /kf (fixture users in USERS; "TGT-<n>-cas" cookies,
"ST-<n>-cas" service tickets that serve once and expire, "TT-<n>" transient tokens that
serve once):
  GET  /kf/login?action=get_auth_params        {"lt": "LT-<n>"} (single use)
  POST /kf/login?lt=&username=&password=[&service=]   302, Set-Cookie CASTGC (and
                      CASTGC_<tenant> for a user with a tenant), Location service?ticket=
                      when a service was named; 401 and no cookie otherwise
  GET  /kf/login?[service=S&]xrequestedwith=xmlhttprequest   with a live CASTGC cookie
                      {"access_token": ticket or ""}; 401 {} without
  GET  /kf/api/login/cas/transient?tgt=T[&service=S]   as the password login, for T
  GET  /kf/api/authenticated/cas/transient[?service=S]   {"access_token": "TT-<n>"}
  GET  /kf/api/v2/batch/ticket?identifier=I   with both secret headers right,
                      {"access_token": "TT-<n>"} for user I; 401 otherwise
  GET  /kf/logout     ends the login of the CASTGC cookie
  GET  /kf/proxyValidate?ticket=ST&service=S   success naming the ticket's user, or failure
A registry: GET /registry/services/<service>?tenant=T  200 {"serviceURL": …} from REGISTRY
(the CAS URL of this server for "keyfort"), 404 {} otherwise.
Control: GET /record gives every request so far as JSON lines {"method", "path", "name",
"secret"} (the two secret headers, null when absent), /record?clear=1 then empties it;
POST /script with {"path", "status", "headers": [[name, value]], "body", "delayMs"} makes
the next request whose path begins with "path" get that answer instead (once); GET
/expire makes every outstanding service ticket expired.
The external scaler's route:
  PATCH /scale        records the request (its headers and body), 200 "OK"
  GET /scale          200, the recorded requests as a JSON array of
                      {"headers": {name: value}, "body": text}, oldest first
"""
import http.server
import itertools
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


USERS = {"alice": {"password": "alice-pw", "tenant": ""},
         "bob": {"password": "b&b=%pw #", "tenant": "ACME"},
         "svc-user": {"password": "never-used", "tenant": ""}}
SERVICE_NAME = "brannock-service"
SERVICE_SECRET = "s3cr3t-value"
TICKET_LIFE_S = 30.0

lock = threading.Lock()
serial = itertools.count(1)
login_tickets = set()
logins = {}     # TGT -> user
tickets = {}    # ST -> (user, service, expiry)
transients = {} # TT -> user
record = []
scripts = []


def registry_url(handler):
    return handler.scheme + "://" + handler.headers.get("Host", "127.0.0.1") + "/kf"


REGISTRY = {("keyfort", "ACME"): registry_url, ("keyfort", "OnPremise"): registry_url,
            ("elsewhere", "ACME"): lambda handler: "https://elsewhere.example/svc"}


def cas_success(user):
    return ('<cas:serviceResponse xmlns:cas="http://www.yale.edu/tp/cas"><cas:authenticationSuccess>'
            '<cas:user>%s</cas:user><cas:attributes><cas:user_uuid>uuid-%s</cas:user_uuid>'
            '<cas:userId>id-%s</cas:userId></cas:attributes></cas:authenticationSuccess>'
            '</cas:serviceResponse>' % (user, user, user))


CAS_FAILURE = ('<cas:serviceResponse xmlns:cas="http://www.yale.edu/tp/cas">'
               '<cas:authenticationFailure code="INVALID_TICKET">refused</cas:authenticationFailure>'
               '</cas:serviceResponse>')


def cookie_of(handler, name):
    for part in (handler.headers.get("Cookie") or "").split(";"):
        key, _, value = part.strip().partition("=")
        if key == name:
            return value
    return None


def grant(handler, user, service):
    """Answer of a successful login: the cookies and, for a service, a ticket."""
    with lock:
        tgt = "TGT-%d-cas" % next(serial)
        logins[tgt] = user
        headers = [("Set-Cookie", "CASTGC=%s; Path=/" % tgt)]
        tenant = USERS[user]["tenant"]
        if tenant:
            headers.append(("Set-Cookie", "CASTGC_%s=%s; Path=/" % (tenant, tgt)))
        if service is not None:
            ticket = "ST-%d-cas" % next(serial)
            tickets[ticket] = (user, service, time.time() + TICKET_LIFE_S)
            headers.append(("Location", "%s%sticket=%s" % (service, "&" if "?" in service else "?",
                                                          urllib.parse.quote(ticket, safe=""))))
    handler.reply(302, "", headers)


def new_ticket(user, service):
    with lock:
        ticket = "ST-%d-cas" % next(serial)
        tickets[ticket] = (user, service, time.time() + TICKET_LIFE_S)
        return ticket


def logged_user(handler):
    tgt = cookie_of(handler, "CASTGC")
    with lock:
        return logins.get(tgt) if tgt else None


def serve_cas(handler, path, query):
    """The CAS routes below /kf; False when path is none of them."""
    if path == "/login" and query.get("action") == "get_auth_params":
        with lock:
            lt = "LT-%d" % next(serial)
            login_tickets.add(lt)
        handler.reply_json(200, {"lt": lt})
    elif path == "/login" and handler.command == "POST":
        with lock:
            lt_ok = query.get("lt") in login_tickets
            login_tickets.discard(query.get("lt"))
        user = USERS.get(query.get("username"))
        if lt_ok and user and user["password"] == query.get("password"):
            grant(handler, query["username"], query.get("service"))
        else:
            handler.reply(401, "bad credentials")
    elif path == "/login" and query.get("xrequestedwith") == "xmlhttprequest":
        user = logged_user(handler)
        if user is None:
            handler.reply_json(401, {})
        else:
            service = query.get("service")
            handler.reply_json(200, {"access_token": new_ticket(user, service) if service else ""})
    elif path == "/api/login/cas/transient":
        with lock:
            user = transients.pop(query.get("tgt"), None)
        if user is None:
            handler.reply(401, "bad transient token")
        else:
            grant(handler, user, query.get("service"))
    elif path == "/api/authenticated/cas/transient":
        user = logged_user(handler)
        if user is None:
            handler.reply_json(401, {})
        else:
            with lock:
                token = "TT-%d" % next(serial)
                transients[token] = user
            handler.reply_json(200, {"access_token": token})
    elif path == "/api/v2/batch/ticket":
        user = query.get("identifier")
        if (handler.headers.get("QM-Service-Name") == SERVICE_NAME and
                handler.headers.get("QM-Service-Secret") == SERVICE_SECRET and user in USERS):
            with lock:
                token = "TT-%d" % next(serial)
                transients[token] = user
            handler.reply_json(200, {"access_token": token})
        else:
            handler.reply_json(401, {})
    elif path == "/logout":
        with lock:
            logins.pop(cookie_of(handler, "CASTGC"), None)
        handler.reply(200, "logged out")
    elif path == "/proxyValidate":
        with lock:
            entry = tickets.pop(query.get("ticket"), None)
        ok = entry is not None and entry[1] == query.get("service") and entry[2] > time.time()
        handler.reply(200, cas_success(entry[0]) if ok else CAS_FAILURE)
    else:
        return False
    return True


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

    def reply_json(self, code, value):
        self.reply(code, json.dumps(value), [("Content-Type", "application/json")])

    def scripted(self, path):
        with lock:
            for i, script in enumerate(scripts):
                if path.startswith(script["path"]):
                    del scripts[i]
                    break
            else:
                return False
        time.sleep(script.get("delayMs", 0) / 1000.0)
        if script.get("raw") is not None:
            self.wfile.write(script["raw"].encode("utf-8", "surrogateescape"))
            self.close_connection = True
            return True
        self.reply(script.get("status", 200), script.get("body", ""), [tuple(h) for h in script.get("headers", [])])
        return True

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "surrogateescape") if length else ""
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/scale":
            return scale_route(self, body)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == "/record":
            with lock:
                text = "".join(json.dumps(r) + "\n" for r in record)
                if query.get("clear"):
                    record.clear()
            self.reply(200, text)
            return
        if url.path == "/script":
            with lock:
                scripts.append(json.loads(body))
            self.reply(200, "scripted")
            return
        if url.path == "/expire":
            with lock:
                for ticket, (user, service, _) in list(tickets.items()):
                    tickets[ticket] = (user, service, 0)
            self.reply(200, "expired")
            return
        with lock:
            record.append({"method": self.command, "path": self.path,
                           "name": self.headers.get("QM-Service-Name"),
                           "secret": self.headers.get("QM-Service-Secret")})
        if self.scripted(url.path):
            return
        if url.path.startswith("/kf/") and serve_cas(self, url.path[3:], query):
            return
        if url.path.startswith("/registry/services/"):
            found = REGISTRY.get((urllib.parse.unquote(url.path[len("/registry/services/"):]), query.get("tenant")))
            if found:
                self.reply_json(200, {"serviceURL": found(self)})
            else:
                self.reply_json(404, {})
            return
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
    # Bursts of clients connect at once: the default backlog of 5 would delay them by the
    # kernel's SYN retries.
    http.server.ThreadingHTTPServer.request_queue_size = 512
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    Handler.scheme = "https" if len(sys.argv) == 3 else "http"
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
