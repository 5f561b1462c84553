#!/usr/bin/env python3
"""dovecot's POP3 server in the foreground on 127.0.0.1 and a free port (printed first).

argv: scenario.json log data (data unused). The scenario holds "folder" (an empty folder for
the configuration, the run files, the log and the mail), "cert" and "key" (PEM files),
"user", "password" and "tls" ("stls": STLS offered and required before a login;
"implicit": pop3s). The throwaway configuration runs as the caller's user with chroots off;
the mail is the maildir <folder>/home/Maildir, which the test fills. SIGTERM ends dovecot.
"""
import grp
import json
import os
import pwd
import signal
import socket
import subprocess
import sys
import time

scenario = json.load(open(sys.argv[1]))
folder = scenario['folder']
home = os.path.join(folder, 'home')
for sub in ('new', 'cur', 'tmp'):
    os.makedirs(os.path.join(home, 'Maildir', sub), exist_ok=True)
# dovecot runs no login process as root: run as root, it takes the unprivileged users its
# package made, which then own the mail; otherwise the caller's user is every user.
if os.getuid() == 0:
    internal = pwd.getpwnam('dovecot')
    user, login_user = 'dovecot', 'dovenull'
    group = grp.getgrgid(internal.pw_gid).gr_name
    uid, gid = internal.pw_uid, internal.pw_gid
    os.chmod(folder, 0o755)
    for root, dirs, _ in os.walk(home):
        os.chown(root, uid, gid)
else:
    user = login_user = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    uid, gid = os.getuid(), os.getgid()
os.makedirs(os.path.join(folder, 'run'), exist_ok=True)
os.makedirs(os.path.join(folder, 'state'), exist_ok=True)
with open(os.path.join(folder, 'passwd'), 'w') as f:
    f.write('%s:{PLAIN}%s\n' % (scenario['user'], scenario['password']))

probe = socket.socket()
probe.bind(('127.0.0.1', 0))
port = probe.getsockname()[1]
probe.close()
implicit = scenario.get('tls') == 'implicit'

config = f"""
base_dir = {folder}/run
state_dir = {folder}/state
log_path = {folder}/dovecot.log
info_log_path = {folder}/dovecot.log
protocols = pop3
listen = 127.0.0.1
default_internal_user = {user}
default_internal_group = {group}
default_login_user = {login_user}
first_valid_uid = {uid}
first_valid_gid = {gid}
ssl = required
ssl_cert = <{scenario['cert']}
ssl_key = <{scenario['key']}
disable_plaintext_auth = yes
auth_mechanisms = plain
auth_failure_delay = 0
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {folder}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={home}
}}
mail_location = maildir:{home}/Maildir
pop3_uidl_format = %08Xu%08Xv
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {0 if implicit else port}
  }}
  inet_listener pop3s {{
    address = 127.0.0.1
    port = {port if implicit else 0}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
service stats {{
  unix_listener stats-reader {{
    user = {user}
  }}
  unix_listener stats-writer {{
    user = {user}
  }}
}}
"""
conf = os.path.join(folder, 'dovecot.conf')
with open(conf, 'w') as f:
    f.write(config)

# Its own process group, so that its children go with it: dovecot's master lingers for
# seconds after SIGTERM, and a throwaway server's group is killed 0.2 s after it.
dovecot = subprocess.Popen(['/usr/sbin/dovecot', '-F', '-c', conf], start_new_session=True)
stopping = []


def stop(*_):
    os.killpg(dovecot.pid, signal.SIGTERM)
    stopping.append(time.monotonic())


signal.signal(signal.SIGTERM, stop)
deadline = time.monotonic() + 20
while time.monotonic() < deadline and dovecot.poll() is None:
    try:
        socket.create_connection(('127.0.0.1', port), 1).close()
        break
    except OSError:
        time.sleep(0.05)
print(port if dovecot.poll() is None else 0, flush=True)
while dovecot.poll() is None:
    if stopping and time.monotonic() > stopping[0] + 0.2:
        os.killpg(dovecot.pid, signal.SIGKILL)
    time.sleep(0.05)
