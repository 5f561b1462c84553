#!/usr/bin/env python3
"""A scripted SMTP peer for one connection on 127.0.0.1 and a free port (printed first).

argv: scenario.json commands.log data.eml. The scenario holds "greeting" and "replies": a
command word (EHLO, MAIL, RCPT, ...) mapped to its reply or a list taken in turn; "DATA_END"
answers the message. A reply "SILENT" sends nothing more; "TRICKLE:ms:text" sends text a
byte at a time, ms milliseconds apart. Every command line is logged, the message as received
(still dot-stuffed) is written to data.eml.
"""
import json
import socket
import sys
import time

scenario = json.load(open(sys.argv[1]))
log = open(sys.argv[2], 'wb', buffering=0)
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(1)
print(server.getsockname()[1], flush=True)
conn, _ = server.accept()
defaults = {'EHLO': '250-peer\r\n250 AUTH LOGIN\r\n', 'HELO': '250 peer\r\n',
            'MAIL': '250 ok\r\n', 'RCPT': '250 ok\r\n', 'DATA': '354 go\r\n',
            'DATA_END': '250 queued\r\n', 'QUIT': '221 bye\r\n', 'AUTH': '334 VXNlcm5hbWU6\r\n'}
replies = dict(defaults, **scenario.get('replies', {}))


def send(word):
    reply = replies.get(word, '500 what\r\n')
    if isinstance(reply, list):
        reply = reply.pop(0) if len(reply) > 1 else reply[0]
    if reply == 'SILENT':
        while True:
            time.sleep(60)
    send_text(reply)


def send_text(reply):
    if not reply.startswith('TRICKLE:'):
        conn.sendall(reply.encode('latin-1'))
        return
    _, ms, text = reply.split(':', 2)
    for byte in text.encode('latin-1'):
        try:
            conn.sendall(bytes([byte]))
        except OSError:
            sys.exit(0)
        time.sleep(int(ms) / 1000)


send_text(scenario.get('greeting', '220 peer ready\r\n'))
buffer = b''
auth_lines = 0
while True:
    data = conn.recv(65536)
    if not data:
        break
    buffer += data
    while b'\r\n' in buffer:
        line, buffer = buffer.split(b'\r\n', 1)
        log.write(line + b'\n')
        word = line.split(b' ')[0].decode('latin-1').upper()
        if auth_lines:
            auth_lines -= 1
            conn.sendall(b'334 UGFzc3dvcmQ6\r\n' if auth_lines else b'235 ok\r\n')
            continue
        if word == 'AUTH':
            auth_lines = 2
        send(word)
        if word == 'QUIT':
            conn.close()
            sys.exit(0)
        if word == 'DATA' and replies['DATA'].startswith('354'):
            while b'\r\n.\r\n' not in buffer:
                more = conn.recv(65536)
                if not more:
                    sys.exit(0)
                buffer += more
            message, buffer = buffer.split(b'\r\n.\r\n', 1)
            open(sys.argv[3], 'wb').write(message + b'\r\n')
            send('DATA_END')
