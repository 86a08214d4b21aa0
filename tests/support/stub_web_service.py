"""A stub of the users web service (and of any HTTP peer) for the tests, on python3's
http.server. It listens on a free port of 127.0.0.1, writes that port to PORTFILE, records
every request in REQDIR (first line the path, then the SOAPAction and Content-Type headers,
an empty line, the body) and answers after the request's path:

  POST /accept/N       the operation's response, empty result, smsDisponibili N
  POST /refuse/TEXT    the operation's response with TEXT as result
  POST /ip/ADDRESS     the operation's response with ADDRESS (and blanks) as result
  POST /fault/TEXT     status 500 with a SOAP fault whose faultstring is TEXT
  POST /error500       status 500 with an HTML page
  POST /hold/S         holds the answer S seconds, then as /accept/7
  POST /garbage        status 200 with a body that is no XML
  POST /echo           status 200 with the request's body
  GET  /page/ADDRESS   an IP-information page showing ADDRESS in an H4 heading

usage: stub_web_service.py PORTFILE REQDIR [CERT KEY]   (with CERT and KEY: https)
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

ENVELOPE = ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body>{}</s:Body></s:Envelope>')


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def record(self, body):
        with counter_lock:
            n = next(counter)
        name = os.path.join(request_dir, "%06d" % n)
        head = "\n".join([self.path, self.headers.get("SOAPAction", ""),
                          self.headers.get("Content-Type", "")])
        with open(name + ".tmp", "wb") as f:
            f.write(head.encode("utf-8") + b"\n\n" + body)
        os.rename(name + ".tmp", name + ".req")

    def answer(self, status, content_type, payload):
        data = payload.encode("utf-8") if isinstance(payload, str) else payload
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def soap(self, operation, inner):
        self.answer(200, "text/xml; charset=utf-8", ENVELOPE.format(
            '<%sResponse xmlns="http://users.test/ws/">%s</%sResponse>'
            % (operation, inner, operation)))

    def route(self):
        parts = self.path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        arg = urllib.parse.unquote(parts[2]) if len(parts) > 2 else ""
        return kind, arg

    def do_GET(self):
        self.record(b"")
        kind, arg = self.route()
        if kind == "page":
            self.answer(200, "text/html", "<html><body><h1>Your address</h1><h4> %s </h4>"
                        "</body></html>" % escape(arg))
        else:
            self.answer(404, "text/plain", "not here")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.record(body)
        operation = self.headers.get("SOAPAction", "").strip('"').rsplit("/", 1)[-1]
        kind, arg = self.route()
        if kind == "hold":
            time.sleep(float(arg))
            kind, arg = "accept", "7"
        if kind == "accept":
            credit = ("<smsDisponibili>%s</smsDisponibili>" % arg
                      if operation == "RichiestaInvioSMS" else "")
            self.soap(operation, "<%sResult />%s" % (operation, credit))
        elif kind == "refuse":
            self.soap(operation, "<%sResult>%s</%sResult><smsDisponibili>0</smsDisponibili>"
                      % (operation, escape(arg), operation))
        elif kind == "ip":
            self.soap(operation, "<%sResult> %s </%sResult>" % (operation, escape(arg), operation))
        elif kind == "fault":
            self.answer(500, "text/xml; charset=utf-8", ENVELOPE.format(
                "<s:Fault><faultcode>s:Server</faultcode><faultstring>%s</faultstring>"
                "</s:Fault>" % escape(arg)))
        elif kind == "error500":
            self.answer(500, "text/html", "<html><body>Internal error</body></html>")
        elif kind == "garbage":
            self.answer(200, "text/xml", "this is not XML <")
        elif kind == "echo":
            self.answer(200, "text/plain; charset=utf-8", body)
        else:
            self.answer(404, "text/plain", "not here")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
