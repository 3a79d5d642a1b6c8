#!/usr/bin/env python3
"""Debian's HAProxy in front of two `board serve --proxy-protocol` servers
(round robin, send-proxy-v2) at their telnet and their web doors: 100 telnet
and 30 web callers at once, each gets its own right answer, and every call's
log line carries that caller's own address. A connection straight to a
server, without a PROXY header, is closed.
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
WAIT_S = 60
# The answer each caller gives, and the keys that give it: Enter takes the default Ja.
ANSWERS = [("j", b"\r"), ("n", b"\x1b[C\r"), ("c", b"\x1b[C\x1b[C\r")]


def start_server():
    """Starts a server on free ports; returns the process, its telnet port and its web port."""
    server = subprocess.Popen([BOARD, "serve", MODULE, "--listen", "127.0.0.1:0", "--web", "127.0.0.1:0",
                               "--proxy-protocol", "--nodes", str(CALLERS + WEB_CALLERS), "--per-peer", "0"],
                              stdout=subprocess.PIPE, text=True)
    lines = [server.stdout.readline().strip() for _ in range(2)]
    telnet = re.match(r"\S+Z listening on 127\.0\.0\.1:(\d+)$", lines[0])
    web = re.match(r"\S+Z listening on 127\.0\.0\.1:(\d+) \(web\)$", lines[1])
    if not telnet or not web:
        sys.exit("FAIL: a server did not start: " + " / ".join(lines))
    return server, int(telnet.group(1)), int(web.group(1))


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


def main():
    work = tempfile.mkdtemp()
    servers = [start_server(), start_server()]
    front, web_front = free_port(), free_port()
    config = os.path.join(work, "haproxy.cfg")
    with open(config, "w") as out:
        out.write("global\n    maxconn 1000\n"
                  "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 60s\n    timeout server 60s\n"
                  "frontend board\n    bind 127.0.0.1:%d\n    default_backend nodes\n"
                  "backend nodes\n    balance roundrobin\n" % front)
        for name, (_, port, _) in zip("ab", servers):
            out.write("    server %s 127.0.0.1:%d send-proxy-v2\n" % (name, port))
        out.write("frontend web\n    bind 127.0.0.1:%d\n    default_backend pages\n"
                  "backend pages\n    balance roundrobin\n" % web_front)
        for name, (_, _, port) in zip("ab", servers):
            out.write("    server %s 127.0.0.1:%d send-proxy-v2\n" % (name, port))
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
        threads = [threading.Thread(target=call, args=(front, i, results)) for i in range(CALLERS)]
        threads += [threading.Thread(target=web_call, args=(web_front, i, web_results)) for i in range(WEB_CALLERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for address, wanted, got in results + web_results:
            if got != wanted:
                failures.append("caller %s wanted %s, got %s" % (address, wanted, got))

        if not closed_without_header(servers[0][1]):
            failures.append("a connection without a PROXY header was not closed")
        if not closed_without_header(servers[0][2]):
            failures.append("a web connection without a PROXY header was not closed")

        logs = []
        for server, _, _ in servers:
            server.send_signal(signal.SIGTERM)
            logs.append(server.communicate(timeout=30)[0].splitlines())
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
        for index, log in enumerate(logs):
            answered = [line for line in log if " answer=" in line]
            if not (CALLERS + WEB_CALLERS) // 2 - 5 <= len(answered) <= (CALLERS + WEB_CALLERS) // 2 + 5:
                failures.append("server %d took %d calls, not about half" % (index, len(answered)))
        if not any('ended=refused reason="no PROXY header"' in line and " via=" not in line for line in logs[0]):
            failures.append("the connection without a PROXY header is not logged as refused for it")
        if not any('via=web ended=refused reason="no PROXY header"' in line for line in logs[0]):
            failures.append("the web connection without a PROXY header is not logged as refused for it")
    finally:
        proxy.terminate()
        proxy.wait(timeout=10)
        for server, _, _ in servers:
            if server.poll() is None:
                server.kill()
    for failure in failures[:20]:
        print("FAIL:", failure)
    print("haproxy: %d telnet and %d web callers through two servers, %d failures" %
          (CALLERS, WEB_CALLERS, len(failures)))
    return 1 if failures else 0


sys.exit(main())
