#!/usr/bin/env python3
"""A scripted POP3 peer for one connection on 127.0.0.1 and a free port (printed first).

argv: scenario.json commands.log. The scenario holds "greeting" and "replies": a command
word mapped to its reply, or to a list of replies taken in turn. A reply "SILENT" sends
nothing more; "CLOSE" closes the connection; "FLOOD" sends a line without end;
"TRICKLE:n:ms:text" sends text n bytes at a time, ms milliseconds apart. Every line received
is appended to the log. Unknown commands get "-ERR".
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


def send(reply):
    if reply == 'SILENT':
        while True:
            time.sleep(60)
    if reply == 'CLOSE':
        conn.close()
        sys.exit(0)
    if reply == 'FLOOD':
        try:
            while True:
                conn.sendall(b'x' * 65536)
        except OSError:
            sys.exit(0)
    if reply.startswith('TRICKLE:'):
        _, chunk, ms, text = reply.split(':', 3)
        data = text.encode('latin-1')
        for at in range(0, len(data), int(chunk)):
            try:
                conn.sendall(data[at:at + int(chunk)])
            except OSError:
                sys.exit(0)
            time.sleep(int(ms) / 1000)
        return
    conn.sendall(reply.encode('latin-1'))


send(scenario['greeting'])
replies = scenario.get('replies', {})
buffer = b''
while True:
    data = conn.recv(4096)
    if not data:
        break
    buffer += data
    while b'\r\n' in buffer:
        line, buffer = buffer.split(b'\r\n', 1)
        log.write(line + b'\n')
        word = line.split(b' ')[0].decode('latin-1').upper()
        reply = replies.get(word, '-ERR unknown\r\n')
        if isinstance(reply, list):
            reply = reply.pop(0) if len(reply) > 1 else reply[0]
        send(reply)
        if word == 'QUIT':
            conn.close()
            sys.exit(0)
