#!/usr/bin/env python3
"""An SMTP server (python3-aiosmtpd) on 127.0.0.1 and a free port (printed first).

argv: scenario.json events.log data.eml. The scenario holds "mode" ("starttls": STARTTLS
required and AUTH only after it; "implicit": TLS from the first byte; "plain": no TLS at all),
"cert" and "key" (PEM files), "refuse" (an address answered with 550). Logged, one a line:
"AUTH <user> <password> tls=<0|1>", "MAIL <sender>", "RCPT <address>", "DATA <bytes>". The
last message is written to data.eml as received (aiosmtpd un-stuffs it).
"""
import asyncio
import json
import logging
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# A refused handshake is one of the cases, not news: no tracebacks on the test's output.
logging.disable(logging.CRITICAL)
scenario = json.load(open(sys.argv[1]))
log = open(sys.argv[2], 'w', buffering=1)
mode = scenario.get('mode', 'starttls')


def encrypted(server):
    return server._tls_protocol is not None or \
        server.transport.get_extra_info('sslcontext') is not None


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        log.write('AUTH %s %s tls=%d\n' % (auth_data.login.decode('latin-1'),
                                           auth_data.password.decode('latin-1'),
                                           1 if encrypted(server) else 0))
    return AuthResult(success=True)


class Handler:
    async def handle_MAIL(self, server, session, envelope, address, options):
        log.write('MAIL %s\n' % address)
        envelope.mail_from = address
        return '250 OK'

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address == scenario.get('refuse'):
            log.write('REFUSED %s\n' % address)
            return '550 5.1.1 no such user'
        log.write('RCPT %s\n' % address)
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content
        open(sys.argv[3], 'wb').write(data)
        log.write('DATA %d\n' % len(data))
        return '250 queued'


def context():
    c = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    c.load_cert_chain(scenario['cert'], scenario['key'])
    return c


async def main():
    loop = asyncio.get_running_loop()
    kwargs = {'authenticator': authenticator, 'decode_data': False}
    if mode == 'starttls':
        kwargs.update(tls_context=context(), require_starttls=True, auth_require_tls=True)
    else:
        kwargs.update(auth_require_tls=False)
    server = await loop.create_server(
        lambda: SMTP(Handler(), **kwargs), '127.0.0.1', 0,
        ssl=context() if mode == 'implicit' else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
