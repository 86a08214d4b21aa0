"""A stub of the payment provider for the tests, on python3's http.server over https. It
listens on a free port of 127.0.0.1, writes that port to PORTFILE and records the body of
every POST, byte for byte, in REQDIR (one file per request, in order). The validation
address answers after its path:

  POST /verified/...   "VERIFIED"
  POST /invalid/...    "INVALID"
  POST /hold/S/...     holds the answer S seconds, then "VERIFIED"
  POST /drop/...       closes the connection without an answer
  POST /switch/...     as the kind written in REQDIR/../mode (verified when none; "hold/S"
                       holds as /hold/S/ does)
  POST /pay/...        the pay page: an HTML page naming the posted amount and item

usage: stub_payment_provider.py PORTFILE REQDIR CERT KEY   (CERT "-": plain http, for a
browser that would not trust the test's authority)
Runs until SIGTERM.
"""
import http.server
import itertools
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

port_file, request_dir = sys.argv[1], sys.argv[2]
counter = itertools.count(1)
counter_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, content_type, text):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with counter_lock:
            n = next(counter)
        name = os.path.join(request_dir, "%06d" % n)
        with open(name + ".tmp", "wb") as f:
            f.write(body)
        os.rename(name + ".tmp", name + ".req")
        parts = self.path.split("/")
        kind = parts[1] if len(parts) > 1 else ""
        if kind == "switch":
            try:
                with open(os.path.join(request_dir, "..", "mode")) as f:
                    kind = f.read().strip()
            except OSError:
                kind = "verified"
            if kind.startswith("hold/"):
                parts = ["", "hold", kind[5:]]
                kind = "hold"
        if kind == "hold":
            time.sleep(float(parts[2]))
            kind = "verified"
        if kind == "verified":
            self.answer(200, "text/plain", "VERIFIED")
        elif kind == "invalid":
            self.answer(200, "text/plain", "INVALID")
        elif kind == "drop":
            self.close_connection = True
            self.connection.close()
        elif kind == "pay":
            form = urllib.parse.parse_qs(body.decode("latin-1"))
            self.answer(200, "text/html", "<html><body><p id=amount>%s</p><p id=item>%s</p>"
                        "</body></html>" % (form.get("amount", [""])[0],
                                            form.get("item_name", [""])[0]))
        else:
            self.answer(404, "text/plain", "not here")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if sys.argv[3] != "-":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
