#!/usr/bin/env python3
"""Debian's HAProxy in front of two `board serve --proxy-protocol` servers
(round robin, send-proxy-v2) at their telnet, SSH and web doors: 100 telnet,
10 SSH (Debian's OpenSSH client, each from a loopback address and with a user
name of its own) and 30 web callers at once, each gets its own right answer,
every call's log line carries that caller's own address, and each door's
calls are shared about half and half. A telnet, an SSH and a web connection
straight to a server, without a PROXY header, are each closed and logged as
refused.
    haproxy_test.py BOARD_PROGRAM MODULE_FILE"""
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BOARD, MODULE = sys.argv[1], sys.argv[2]
CALLERS = 100
WEB_CALLERS = 30
SSH_CALLERS = 10
WAIT_S = 60
# The answer each caller gives, and the keys that give it: Enter takes the default Ja.
ANSWERS = [("j", b"\r"), ("n", b"\x1b[C\r"), ("c", b"\x1b[C\x1b[C\r")]


def start_server(host_key):
    """Starts a server on free ports with the SSH host key file `host_key` (made
    when missing); returns the process and its telnet, web and SSH ports."""
    server = subprocess.Popen([BOARD, "serve", MODULE, "--listen", "127.0.0.1:0", "--web", "127.0.0.1:0",
                               "--ssh", "127.0.0.1:0", "--ssh-host-key", host_key, "--proxy-protocol",
                               "--nodes", str(CALLERS + WEB_CALLERS + SSH_CALLERS), "--per-peer", "0"],
                              stdout=subprocess.PIPE, text=True)
    lines = [server.stdout.readline().strip() for _ in range(4)]
    telnet = re.match(r"\S+Z listening on 127\.0\.0\.1:(\d+)$", lines[0])
    ssh = re.match(r"\S+Z listening on 127\.0\.0\.1:(\d+) \(ssh\)$", lines[1])
    web = re.match(r"\S+Z listening on 127\.0\.0\.1:(\d+) \(web\)$", lines[2])
    if not telnet or not ssh or not web or " ssh host key " not in lines[3]:
        sys.exit("FAIL: a server did not start: " + " / ".join(lines))
    return server, int(telnet.group(1)), int(web.group(1)), int(ssh.group(1))


def free_port():
    """A loopback port nobody listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_until(connection, pattern, deadline):
    """Reads until the bytes received match `pattern`; returns them (None on time-out or hang-up)."""
    received = b""
    while not re.search(pattern, received):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([connection], [], [], left)[0]:
            return None
        chunk = connection.recv(4096)
        if not chunk:
            return None
        received += chunk
    return received


def call(port, index, results):
    """One caller: waits for the bar, gives its answer, reads it back."""
    answer, keys = ANSWERS[index % len(ANSWERS)]
    deadline = time.monotonic() + WAIT_S
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as connection:
            address = "127.0.0.1:%d" % connection.getsockname()[1]
            if read_until(connection, rb"(?s)Your choice:.*ein.*ont", deadline) is None:
                results[index] = (address, answer, "no bar")
                return
            connection.sendall(keys)
            shown = read_until(connection, rb"Your answer: [a-z]", deadline)
            got = re.search(rb"Your answer: ([a-z])", shown).group(1).decode() if shown else "none"
            results[index] = (address, answer, got)
    except OSError as error:
        results[index] = ("?", answer, str(error))


def web_frame(opcode, payload):
    """A page's frame: masked, as a browser sends it."""
    mask = bytes(random.randrange(256) for _ in range(4))
    return (bytes([0x80 | opcode, 0x80 | len(payload)]) + mask +
            bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload)))


def web_read_until(connection, pattern, deadline, pending):
    """Reads the server's frames until their bytes match `pattern`; returns
    those bytes (None on time-out or hang-up). `pending` keeps a frame cut short."""
    shown = b""
    while not re.search(pattern, shown):
        while len(pending) >= 2:
            size, start = pending[1] & 0x7F, 2
            if size == 126:
                size, start = int.from_bytes(pending[2:4], "big"), 4
            elif size == 127:
                size, start = int.from_bytes(pending[2:10], "big"), 10
            if len(pending) < start + size:
                break
            if pending[0] & 0x0F == 2:
                shown += pending[start:start + size]
            del pending[:start + size]
        if re.search(pattern, shown):
            break
        chunk = read_until(connection, rb"(?s).", deadline)
        if chunk is None:
            return None
        pending += chunk
    return shown


def web_call(port, index, results):
    """One web caller: opens the WebSocket, tells its size, waits for the bar, gives its answer, reads it back."""
    answer, keys = ANSWERS[index % len(ANSWERS)]
    deadline = time.monotonic() + WAIT_S
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as connection:
            address = "127.0.0.1:%d" % connection.getsockname()[1]
            connection.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n" % port).encode())
            head = read_until(connection, rb"\r\n\r\n", deadline)
            if head is None or not head.startswith(b"HTTP/1.1 101"):
                results[index] = (address, answer, "no WebSocket")
                return
            pending = bytearray(head[head.index(b"\r\n\r\n") + 4:])
            connection.sendall(web_frame(1, b'{"cols":80,"rows":24}'))
            if web_read_until(connection, rb"(?s)Your choice:.*ein.*ont", deadline, pending) is None:
                results[index] = (address, answer, "no bar")
                return
            connection.sendall(web_frame(2, keys))
            shown = web_read_until(connection, rb"Your answer: [a-z]", deadline, pending)
            got = re.search(rb"Your answer: ([a-z])", shown).group(1).decode() if shown else "none"
            results[index] = (address, answer, got)
    except OSError as error:
        results[index] = ("?", answer, str(error))


def ssh_command(port, source, user):
    """Debian's OpenSSH client calling 127.0.0.1:`port` from the address `source` as `user`:
    a terminal asked for, no questions, no host key kept, no escape character."""
    return ["ssh", "-tt", "-e", "none", "-F", "/dev/null", "-p", str(port), "-b", source,
            "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=%d" % WAIT_S,
            "%s@127.0.0.1" % user]


def ssh_source(index):
    """The loopback address SSH caller `index` calls from, its own."""
    return "127.0.1.%d" % (index + 1)


def ssh_read_until(client, pattern, deadline, received):
    """Reads the client's output into `received` until it matches `pattern`; false on time-out or its end."""
    while not re.search(pattern, received):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([client.stdout], [], [], left)[0]:
            return False
        chunk = os.read(client.stdout.fileno(), 4096)
        if not chunk:
            return False
        received += chunk
    return True


def ssh_call(port, index, results):
    """One SSH caller: waits for the bar, gives its answer, reads it back."""
    answer, keys = ANSWERS[index % len(ANSWERS)]
    deadline = time.monotonic() + WAIT_S
    client = subprocess.Popen(ssh_command(port, ssh_source(index), "caller%d" % index),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=dict(os.environ, TERM="xterm"))
    try:
        received = bytearray()
        if not ssh_read_until(client, rb"(?s)Your choice:.*ein.*ont", deadline, received):
            results[index] = (index, answer, "no bar")
            return
        client.stdin.write(keys)
        client.stdin.flush()
        if not ssh_read_until(client, rb"Your answer: [a-z]", deadline, received):
            results[index] = (index, answer, "none")
            return
        results[index] = (index, answer, re.search(rb"Your answer: ([a-z])", received).group(1).decode())
    except OSError as error:
        results[index] = (index, answer, str(error))
    finally:
        client.kill()
        client.communicate()


def closed_without_header(port):
    """True when the server closes a connection that starts with plain bytes, sending nothing back."""
    # From an address of its own, so that its log line can never share a caller's peer.
    with socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.2", 0)) as straight:
        straight.sendall(b"hello\r\n")
        straight.settimeout(10)
        try:
            return straight.recv(4096) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def ssh_closed_without_header(port):
    """True when the server closes an SSH client's connection that starts with its
    version line, not a PROXY header, before any handshake."""
    # From an address of its own, as the plain connection above; a command, not a
    # shell, so that a server that let it in would end it at once.
    try:
        client = subprocess.run(ssh_command(port, "127.0.0.3", "straight") + ["true"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=WAIT_S)
    except subprocess.TimeoutExpired:
        return False
    return client.returncode == 255 and "kex_exchange_identification" in client.stderr


def main():
    work = tempfile.mkdtemp()
    # One host key for both servers, as callers behind one address expect; the first makes it.
    host_key = os.path.join(work, "host_key")
    servers = [start_server(host_key), start_server(host_key)]
    front, web_front, ssh_front = free_port(), free_port(), free_port()
    config = os.path.join(work, "haproxy.cfg")
    with open(config, "w") as out:
        out.write("global\n    maxconn 1000\n"
                  "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 60s\n    timeout server 60s\n")
        for door, port, place in (("nodes", front, 1), ("pages", web_front, 2), ("shells", ssh_front, 3)):
            out.write("frontend %s\n    bind 127.0.0.1:%d\n    default_backend %s\n"
                      "backend %s\n    balance roundrobin\n" % (door, port, door, door))
            for name, server in zip("ab", servers):
                out.write("    server %s 127.0.0.1:%d send-proxy-v2\n" % (name, server[place]))
    proxy = subprocess.Popen(["haproxy", "-db", "-f", config])
    failures = []
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", front), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        # The probe above reached a server as a caller that hung up at once; its log line is skipped below.
        results = [None] * CALLERS
        web_results = [None] * WEB_CALLERS
        ssh_results = [None] * SSH_CALLERS
        threads = [threading.Thread(target=call, args=(front, i, results)) for i in range(CALLERS)]
        threads += [threading.Thread(target=web_call, args=(web_front, i, web_results)) for i in range(WEB_CALLERS)]
        threads += [threading.Thread(target=ssh_call, args=(ssh_front, i, ssh_results)) for i in range(SSH_CALLERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for address, wanted, got in results + web_results:
            if got != wanted:
                failures.append("caller %s wanted %s, got %s" % (address, wanted, got))
        for index, wanted, got in ssh_results:
            if got != wanted:
                failures.append("SSH caller %s wanted %s, got %s" % (ssh_source(index), wanted, got))

        if not closed_without_header(servers[0][1]):
            failures.append("a connection without a PROXY header was not closed")
        if not closed_without_header(servers[0][2]):
            failures.append("a web connection without a PROXY header was not closed")
        if not ssh_closed_without_header(servers[0][3]):
            failures.append("an SSH connection without a PROXY header was not closed")

        logs = []
        for server in servers:
            server[0].send_signal(signal.SIGTERM)
            logs.append(server[0].communicate(timeout=30)[0].splitlines())
        lines = logs[0] + logs[1]
        for address, wanted, _ in results:
            # Each caller's own address on its started line and its call line.
            mine = [line for line in lines if " peer=%s " % address in line]
            started = [line for line in mine if line.endswith(" event=started")]
            ended = [line for line in mine if line not in started]
            if len(started) != 1 or len(ended) != 1 or " answer=%s " % wanted not in ended[0]:
                failures.append("caller %s: log lines %s" % (address, mine))
        for address, wanted, _ in web_results:
            # A web caller's started line goes on with its terminal and size.
            mine = [line for line in lines if " peer=%s via=web " % address in line]
            started = [line for line in mine if " event=started " in line]
            ended = [line for line in mine if line not in started]
            if len(started) != 1 or len(ended) != 1 or " answer=%s " % wanted not in ended[0]:
                failures.append("web caller %s: log lines %s" % (address, mine))
        for index, wanted, _ in ssh_results:
            # An SSH caller's started line ends with its user name; its peer is its own address.
            started = [line for line in lines if line.endswith(" user=caller%d" % index)]
            peer = re.search(r" peer=(\S+) via=ssh event=started ", started[0]) if len(started) == 1 else None
            ended = [line for line in lines if peer and " peer=%s via=ssh " % peer.group(1) in line
                     and line not in started]
            if (not peer or not peer.group(1).startswith(ssh_source(index) + ":") or len(ended) != 1 or
                    " answer=%s " % wanted not in ended[0]):
                failures.append("SSH caller %s: log lines %s" % (ssh_source(index), started + ended))
        for door, via, count in (("telnet", "", CALLERS), ("web", "via=web ", WEB_CALLERS),
                                 ("SSH", "via=ssh ", SSH_CALLERS)):
            for index, log in enumerate(logs):
                answered = [line for line in log if " answer=" in line and
                            (via in line if via else " via=" not in line)]
                if not count // 2 - count // 10 - 1 <= len(answered) <= count // 2 + count // 10 + 1:
                    failures.append("server %d took %d %s calls of %d, not about half" %
                                    (index, len(answered), door, count))
        if not any('ended=refused reason="no PROXY header"' in line and " via=" not in line for line in logs[0]):
            failures.append("the connection without a PROXY header is not logged as refused for it")
        if not any('via=web ended=refused reason="no PROXY header"' in line for line in logs[0]):
            failures.append("the web connection without a PROXY header is not logged as refused for it")
        if not any(' peer=127.0.0.3:' in line and 'via=ssh ended=refused reason="no PROXY header"' in line
                   for line in logs[0]):
            failures.append("the SSH connection without a PROXY header is not logged as refused for it")
    finally:
        proxy.terminate()
        proxy.wait(timeout=10)
        for server in servers:
            if server[0].poll() is None:
                server[0].kill()
    for failure in failures[:20]:
        print("FAIL:", failure)
    print("haproxy: %d telnet, %d SSH and %d web callers through two servers, %d failures" %
          (CALLERS, SSH_CALLERS, WEB_CALLERS, len(failures)))
    return 1 if failures else 0


sys.exit(main())
