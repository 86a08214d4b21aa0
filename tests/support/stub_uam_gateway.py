"""A stub of an outside access gateway for the browser tests, on python3's http.server. It
listens on ADDRESS at the UAM port and at port 80 and asks the server's RADIUS port with
radclient (CHAP), as a gateway does:

  GET  /start?nasid=N        sends the browser to PORTAL's login form with the gateway's
                             values (res=notyet, uamip, uamport, nasid, challenge, userurl)
  GET  /logon?username=U&response=R&userurl=...
                             the logon address: R is the CHAP response to the challenge
  POST /login                a router's form (username, password), posted to port 80; the
                             password is CHAP-hashed with a challenge of the router's own

Both logins send the browser back to PORTAL with res=success&uid=U, or res=failed and the
RADIUS reply's message (encoded once more). Every posted form is written, byte for byte,
to RECORDDIR/login-N.req.

usage: stub_uam_gateway.py ADDRESS UAMPORT PORTAL RADIUS SECRET CLIENT RECORDDIR
  (RADIUS as host:port; CLIENT the browser's address, the session's Framed-IP-Address)
Writes RECORDDIR/ready once both ports listen; runs until SIGTERM.
"""
import hashlib
import http.server
import itertools
import os
import re
import socketserver
import subprocess
import sys
import threading
import urllib.parse

address, uam_port, portal, radius, secret, client, record_dir = sys.argv[1:8]
CHALLENGE = "0123456789abcdef0123456789abcdef"
counter = itertools.count(1)
counter_lock = threading.Lock()


def ask_radius(username, chap_id, response_hex, challenge_hex):
    """Access-Accept: (True, ""); otherwise (False, the reply's message)."""
    request = os.path.join(record_dir, "radius-%d.txt" % threading.get_ident())
    with open(request, "w") as f:
        f.write('User-Name = "%s"\nCHAP-Password = 0x%02x%s\nCHAP-Challenge = 0x%s\n'
                'NAS-Identifier = "%s"\nAcct-Session-Id = "UAM-%d"\nFramed-IP-Address = %s\n'
                'Calling-Station-Id = "aa:bb:cc:00:11:22"\n'
                % (username.replace('"', ""), chap_id, response_hex, challenge_hex,
                   Handler.nasid, os.getpid(), client))
    # Up to 5 tries 10 s apart: a busy machine's server may answer late (a repeated
    # request is answered from its reply cache).
    out = subprocess.run(["radclient", "-x", "-r", "5", "-t", "10", "-f", request, radius,
                          "auth", secret], capture_output=True, text=True, timeout=120).stdout
    if "Access-Accept" in out:
        return True, ""
    m = re.search(r'Reply-Message = "([^"]*)"', out)
    return False, m.group(1) if m else "no answer"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    nasid = ""

    def log_message(self, *args):
        pass

    def redirect(self, query):
        self.send_response(302)
        self.send_header("Location", portal + "?" + query)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()

    def gateway_values(self):
        return "&uamip=%s&uamport=%s&nasid=%s" % (address, uam_port,
                                                  urllib.parse.quote(Handler.nasid))

    def outcome(self, username, accepted, reply):
        print("login", username, accepted, reply, flush=True)
        if accepted:
            self.redirect("res=success&uid=" + urllib.parse.quote(username) +
                          self.gateway_values())
        else:
            # The reply comes encoded; the gateway encodes it once more.
            self.redirect("res=failed&reply=" + urllib.parse.quote(reply, safe="") +
                          self.gateway_values())

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/start":
            Handler.nasid = query.get("nasid", [""])[0]
            self.redirect("res=notyet&challenge=" + CHALLENGE + self.gateway_values() +
                          "&userurl=" + urllib.parse.quote("http://news.example/", safe=""))
        elif url.path == "/logon":
            username = query.get("username", [""])[0]
            response = query.get("response", [""])[0]
            # The CHAP challenge the portal hashed with: MD5 of the challenge and the secret.
            challenge = hashlib.md5(bytes.fromhex(CHALLENGE) + secret.encode()).hexdigest()
            self.outcome(username, *ask_radius(username, 0, response, challenge))
        else:
            self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with counter_lock:
            n = next(counter)
        name = os.path.join(record_dir, "login-%d" % n)
        with open(name + ".tmp", "wb") as f:
            f.write(body)
        os.rename(name + ".tmp", name + ".req")
        if self.path != "/login":
            self.send_error(404)
            return
        form = urllib.parse.parse_qs(body.decode("latin-1"))
        username = form.get("username", [""])[0]
        password = form.get("password", [""])[0]
        challenge = os.urandom(16)
        response = hashlib.md5(bytes([1]) + password.encode() + challenge).hexdigest()
        self.outcome(username, *ask_radius(username, 1, response, challenge.hex()))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


servers = [Server((address, int(port)), Handler) for port in (uam_port, "80")]
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
with open(os.path.join(record_dir, "ready"), "w") as f:
    f.write("ready\n")
servers[0].serve_forever()
