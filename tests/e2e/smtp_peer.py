"""A mail server for the alarm e-mail tests, on python3-aiosmtpd (run with
the system's python3). Modes: plain (AUTH allowed without TLS), starttls
(offers STARTTLS and takes AUTH only under TLS), smtps (implicit TLS).
Every accepted message is written to DIR/mail-N.eml; every AUTH try is
appended to DIR/auth.log as "user ok|refused tls=0|1"."""

import argparse
import asyncio
import os
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Handler:
    def __init__(self, out):
        self.out = out
        self.n = 0

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        with open(os.path.join(self.out, "mail-%d.eml" % self.n), "wb") as f:
            f.write(envelope.original_content or envelope.content)
        return "250 OK"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["plain", "starttls", "smtps"])
    ap.add_argument("dir")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", default="alarm")
    ap.add_argument("--password", default="s3cret")
    a = ap.parse_args()

    def authenticator(server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and data.login == a.user.encode() and data.password == a.password.encode()
        tls = 1 if session.ssl else 0
        with open(os.path.join(a.dir, "auth.log"), "a") as f:
            f.write("%s %s tls=%d\n" % (data.login.decode(errors="replace"), "ok" if ok else "refused", tls))
        return AuthResult(success=ok)

    ctx = None
    if a.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
    port = a.port
    kw = dict(authenticator=authenticator, auth_require_tls=(a.mode == "starttls"), ident="peer ESMTP")
    if a.mode == "starttls":
        kw["tls_context"] = ctx
    c = Controller(Handler(a.dir), hostname="127.0.0.1", port=port,
                   ssl_context=ctx if a.mode == "smtps" else None, server_hostname="localhost", **kw)
    c.start()
    print("READY %d" % port, flush=True)
    try:
        sys.stdin.read()
    finally:
        c.stop()


if __name__ == "__main__":
    main()
