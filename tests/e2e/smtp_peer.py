"""A mail server for the alarm e-mail tests, on python3-aiosmtpd (run with
the system's python3). Modes: plain (AUTH allowed without TLS), starttls
(offers STARTTLS and takes AUTH only under TLS), smtps (implicit TLS).
Every accepted message is written whole to DIR/mail-N.eml (it appears under
that name only complete); a receiver at "refused.example" is refused with
550; every AUTH try is appended to DIR/auth.log as
"user ok|refused tls=0|1". Lines on stdin: "hold" keeps the answer to each
later message back (the message is already written) until "release"; the
end of stdin stops the server."""

import argparse
import asyncio
import os
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Handler:
    def __init__(self, out):
        self.out = out
        self.n = 0
        self.gate = threading.Event()
        self.gate.set()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.endswith("@refused.example"):
            return "550 5.1.1 <%s>: no such mailbox here" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        path = os.path.join(self.out, "mail-%d.eml" % self.n)
        with open(path + ".part", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(path + ".part", path)
        await asyncio.get_running_loop().run_in_executor(None, self.gate.wait)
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
        # A refusal is answered 535 (by default aiosmtpd leaves it unanswered).
        return AuthResult(success=ok, handled=False)

    ctx = None
    if a.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
    port = a.port
    kw = dict(authenticator=authenticator, auth_require_tls=(a.mode == "starttls"), ident="peer ESMTP")
    if a.mode == "starttls":
        kw["tls_context"] = ctx
    handler = Handler(a.dir)
    c = Controller(handler, hostname="127.0.0.1", port=port,
                   ssl_context=ctx if a.mode == "smtps" else None, server_hostname="localhost", **kw)
    c.start()
    print("READY %d" % port, flush=True)
    try:
        for line in sys.stdin:
            if line.strip() == "hold":
                handler.gate.clear()
            elif line.strip() == "release":
                handler.gate.set()
            print("OK", flush=True)
    finally:
        handler.gate.set()
        c.stop()


if __name__ == "__main__":
    main()
