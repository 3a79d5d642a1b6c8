#!/usr/bin/env python3
"""Debian's HAProxy in front of two `board serve --proxy-protocol` servers
(round robin, send-proxy-v2): 100 callers at once, each gets its own right
answer, and every call's log line carries that caller's own address. A
connection straight to a server, without a PROXY header, is closed.
    haproxy_test.py BOARD_PROGRAM MODULE_FILE"""
import os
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
WAIT_S = 60
# The answer each caller gives, and the keys that give it: Enter takes the default Ja.
ANSWERS = [("j", b"\r"), ("n", b"\x1b[C\r"), ("c", b"\x1b[C\x1b[C\r")]


def start_server():
    """Starts a server on a free port; returns the process and its port."""
    server = subprocess.Popen([BOARD, "serve", MODULE, "--listen", "127.0.0.1:0", "--proxy-protocol",
                               "--nodes", str(CALLERS), "--per-peer", "0"], stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    match = re.match(r"\S+Z listening on 127\.0\.0\.1:(\d+)$", line.strip())
    if not match:
        sys.exit("FAIL: a server did not start: " + line)
    return server, int(match.group(1))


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
    front = free_port()
    config = os.path.join(work, "haproxy.cfg")
    with open(config, "w") as out:
        out.write("global\n    maxconn 1000\n"
                  "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 60s\n    timeout server 60s\n"
                  "frontend board\n    bind 127.0.0.1:%d\n    default_backend nodes\n"
                  "backend nodes\n    balance roundrobin\n" % front)
        for name, (_, port) in zip("ab", servers):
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
        threads = [threading.Thread(target=call, args=(front, i, results)) for i in range(CALLERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for address, wanted, got in results:
            if got != wanted:
                failures.append("caller %s wanted %s, got %s" % (address, wanted, got))

        if not closed_without_header(servers[0][1]):
            failures.append("a connection without a PROXY header was not closed")

        logs = []
        for server, _ in servers:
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
        for index, log in enumerate(logs):
            answered = [line for line in log if " answer=" in line]
            if not CALLERS // 2 - 5 <= len(answered) <= CALLERS // 2 + 5:
                failures.append("server %d took %d calls, not about half" % (index, len(answered)))
        if not any('ended=refused reason="no PROXY header"' in line for line in logs[0]):
            failures.append("the connection without a PROXY header is not logged as refused for it")
    finally:
        proxy.terminate()
        proxy.wait(timeout=10)
        for server, _ in servers:
            if server.poll() is None:
                server.kill()
    for failure in failures[:20]:
        print("FAIL:", failure)
    print("haproxy: %d callers through two servers, %d failures" % (CALLERS, len(failures)))
    return 1 if failures else 0


sys.exit(main())
