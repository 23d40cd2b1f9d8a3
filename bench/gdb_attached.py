#!/usr/bin/env python3
"""Times a run with a debugger attached: starts norvale-sim with --gdb on a
free port, connects as gdb would (remote protocol over loopback), resumes the
core and waits for the end of the run, then prints the run's user and system
CPU seconds ("user sys").

    bench/gdb_attached.py SIM [norvale-sim options...] IMAGE
"""
import os
import re
import resource
import socket
import subprocess
import sys


def packet(text):
    return b"$" + text.encode() + b"#" + ("%02x" % (sum(text.encode()) & 0xFF)).encode()


def reply(sock, buf):
    """Reads one packet (acknowledging it); returns (payload, rest of buf)."""
    while True:
        m = re.search(rb"\$([^#]*)#..", buf)
        if m:
            sock.sendall(b"+")
            return m.group(1).decode(errors="replace"), buf[m.end():]
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("gdb_attached: the server closed the connection")
        buf += chunk


def main():
    sim, args = sys.argv[1], sys.argv[2:]
    proc = subprocess.Popen([sim, "--gdb", "0", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    port = None
    for line in proc.stderr:
        m = re.search(rb"127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m.group(1))
            break
    if port is None:
        proc.kill()
        raise SystemExit("gdb_attached: no gdb server port in the simulator's output")
    with socket.create_connection(("127.0.0.1", port), timeout=600) as sock:
        buf = b""
        sock.sendall(packet("?"))
        _, buf = reply(sock, buf)
        sock.sendall(packet("c"))
        stop, buf = reply(sock, buf)
        while stop.startswith("O"):  # console output relayed to the debugger
            stop, buf = reply(sock, buf)
        if stop[:1] in ("S", "T"):
            sock.sendall(packet("k"))
    proc.stderr.read()
    proc.wait()
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print("%.4f %.4f" % (usage.ru_utime, usage.ru_stime))


if __name__ == "__main__":
    main()
