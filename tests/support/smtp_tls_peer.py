"""An SMTP server for the tests, on aiosmtpd's controller: STARTTLS required (with the
test's certificate), AUTH required over TLS with one account, mail delivered into a maildir.

usage: smtp_tls_peer.py PORT MAILDIR CERT KEY LOGIN PASSWORD
Runs on 127.0.0.1 until SIGTERM. Each AUTH attempt is printed with its outcome.
"""
import signal
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import AuthResult, LoginPassword

port, maildir, cert, key, login, password = sys.argv[1:7]

context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == login.encode()
          and auth_data.password == password.encode())
    print("AUTH", mechanism, "accepted" if ok else "refused", flush=True)
    return AuthResult(success=ok)


# The server's threads inherit the blocked signal; the main thread waits for it.
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
controller = Controller(Mailbox(maildir), hostname="127.0.0.1", port=int(port),
                        tls_context=context, require_starttls=True, auth_required=True,
                        auth_require_tls=True, authenticator=authenticator)
controller.start()
print("listening", port, flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()
