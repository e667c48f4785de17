"""The pending-handshake flood of scripts/load-test.

Usage: handshake-flood.py PORT DAEMON_PID COUNT HOLD CA_FILE

Opens COUNT connections to the TLS listener on 127.0.0.1:PORT, each sending 11 bytes of a
ClientHello and nothing more, and holds them HOLD seconds from the start, then closes them.
Meanwhile it watches the daemon's descriptor count (the first cut: the count falling 100 below
its peak) and tries a valid TLS client, a 64-byte round trip against an echo backend, every
50 ms until one is served. Prints one line; its last word is how long after the first cut the
valid client was served ("-" if it never was, or nothing was cut).
"""
import os
import resource
import socket
import ssl
import sys
import time

port, daemon, count, hold, ca = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                 float(sys.argv[4]), sys.argv[5])
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 200, count + 200))
HELLO = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"
context = ssl.create_default_context(cafile=ca)


def descriptors():
    return len(os.listdir(f"/proc/{daemon}/fd"))


def valid_round_trip():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"v" * 64)
                got = b""
                while len(got) < 64:
                    part = tls.recv(64 - len(got))
                    if not part:
                        return False
                    got += part
                return got == b"v" * 64
    except OSError:
        return False


def figure(value):
    return "-" if value is None else f"{value:.2f}"


start = time.monotonic()
conns = []
for _ in range(count):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.sendall(HELLO)
    conns.append(s)
opened = time.monotonic() - start
peak, cut, served, attempts = descriptors(), None, None, 0
while time.monotonic() - start < hold:
    n = descriptors()
    peak = max(peak, n)
    if cut is None and n < peak - 100:
        cut = time.monotonic() - start
    if served is None:
        attempts += 1
        if valid_round_trip():
            served = time.monotonic() - start
    time.sleep(0.05)
for s in conns:
    s.close()
late = served - cut if served is not None and cut is not None else None
print(f"opened {count} in {opened:.1f} s; peak {peak} descriptors; first cut at {figure(cut)} s;"
      f" valid client served at {figure(served)} s after {attempts} attempts; late {figure(late)}")
