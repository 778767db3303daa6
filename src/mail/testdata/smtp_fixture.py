#!/usr/bin/python3
"""SMTP servers for the mail tests, on free loopback ports, built on aiosmtpd.

Listeners (their ports are printed as one JSON line on standard output):
  starttls   STARTTLS offered, AUTH PLAIN after it
  tls        TLS from the first byte, AUTH PLAIN
  plain      no STARTTLS; AUTH PLAIN offered in the clear
  helo       EHLO refused (HELO only, so no extensions)
  no8bit     EHLO without 8BITMIME
  authreq    STARTTLS, and MAIL refused until AUTH
  wrongname  TLS from the first byte with a certificate for another name
  v6         on ::1, STARTTLS offered

Behaviour by envelope address (local part):
  MAIL FROM refuse-mail-CODE@...   MAIL answered CODE
  RCPT TO   refuse-CODE@...        that RCPT answered CODE
  RCPT TO   refuse-first-CODE@...  that RCPT answered CODE the first time, accepted after
  RCPT TO   refuse-data-CODE@...   DATA answered CODE
  RCPT TO   refuse-end-CODE@...    the end of data answered CODE (message not kept)
  RCPT TO   hold-SECONDS@...       the message is kept, then its final answer held

Each accepted message is written to DIR as N.eml (the bytes received, dots
unstuffed) and N.json (envelope: mail_from, mail_options, rcpt_tos, tls,
auth), the JSON last and by rename, so a reader that sees it sees both.
"""

import argparse
import asyncio
import json
import os
import re
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def code_of(pattern, addresses):
    for a in addresses:
        m = re.match(pattern, a.lower())
        if m:
            return int(m.group(1))
    return None


class Handler:
    def __init__(self, out, counter, refuse_ehlo=False, no_8bit=False):
        self.refused_once = set()
        self.out = out
        self.counter = counter
        self.refuse_ehlo = refuse_ehlo
        self.no_8bit = no_8bit

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        if self.refuse_ehlo:
            return ["502 5.5.2 EHLO not understood here"]
        session.host_name = hostname
        if self.no_8bit:
            responses = [r for r in responses if "8BITMIME" not in r]
            # The last line must stay the closing one.
            if responses and responses[-1].startswith("250-"):
                responses[-1] = "250 " + responses[-1][4:]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        code = code_of(r"refuse-mail-(\d{3})@", [address])
        if code:
            return f"{code} 5.7.1 sender {address} refused"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        code = code_of(r"refuse-first-(\d{3})@", [address])
        if code and address.lower() not in self.refused_once:
            self.refused_once.add(address.lower())
            return f"{code} 4.2.1 recipient {address} refused this once"
        code = code_of(r"refuse-(\d{3})@", [address])
        if code:
            return f"{code} 5.1.1 recipient {address} refused"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        code = code_of(r"refuse-end-(\d{3})@", envelope.rcpt_tos)
        if code:
            return f"{code} 5.6.0 message refused"
        self.counter[0] += 1
        n = self.counter[0]
        base = os.path.join(self.out, "%06d" % n)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        meta = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "auth": bool(session.authenticated),
        }
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".json.tmp", base + ".json")
        hold = code_of(r"hold-(\d+)@", envelope.rcpt_tos)
        if hold:
            await asyncio.sleep(hold)
        return "250 2.0.0 OK: queued"


class FixtureSMTP(SMTP):
    async def smtp_DATA(self, arg):
        if self.envelope is not None:
            code = code_of(r"refuse-data-(\d{3})@", self.envelope.rcpt_tos)
            if code:
                await self.push(f"{code} 5.3.0 no data accepted")
                return
        await super().smtp_DATA(arg)


def main():
    # aiosmtpd warns of its own deprecations on every AUTH.
    warnings.filterwarnings("ignore")
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--wrong-cert", required=True)
    p.add_argument("--wrong-key", required=True)
    p.add_argument("--user", default="mailer")
    p.add_argument("--password", default="secret")
    a = p.parse_args()

    def context(cert, key):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)
        return ctx

    good = context(a.cert, a.key)
    wrong = context(a.wrong_cert, a.wrong_key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == a.user.encode()
              and auth_data.password == a.password.encode())
        return AuthResult(success=ok, handled=False)

    counter = [0]
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory(handler=None, **kw):
        h = handler or Handler(a.dir, counter)
        return lambda: FixtureSMTP(h, hostname="fixture.test", authenticator=authenticator,
                                   loop=loop, **kw)

    plan = [
        ("starttls", "127.0.0.1", factory(tls_context=good), None),
        # aiosmtpd counts only STARTTLS as TLS for AUTH; this one is TLS throughout.
        ("tls", "127.0.0.1", factory(auth_require_tls=False), good),
        ("plain", "127.0.0.1", factory(auth_require_tls=False), None),
        ("helo", "127.0.0.1", factory(Handler(a.dir, counter, refuse_ehlo=True)), None),
        ("no8bit", "127.0.0.1", factory(Handler(a.dir, counter, no_8bit=True)), None),
        ("authreq", "127.0.0.1", factory(tls_context=good, auth_required=True), None),
        ("wrongname", "127.0.0.1", factory(), wrong),
        ("v6", "::1", factory(tls_context=good), None),
    ]
    ports = {}
    for name, host, make, ctx in plan:
        try:
            server = loop.run_until_complete(loop.create_server(make, host, 0, ssl=ctx))
        except OSError:
            ports[name] = 0  # no IPv6 loopback here
            continue
        ports[name] = server.sockets[0].getsockname()[1]
    print(json.dumps(ports), flush=True)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    # The test's end closes our standard input: stop with it.
    loop.add_reader(sys.stdin.fileno(), lambda: loop.stop() if not sys.stdin.buffer.read1(4096) else None)
    loop.run_forever()


if __name__ == "__main__":
    main()
