#!/usr/bin/env python3
"""Time to first byte of random 1 MiB range requests on one kept-alive TLS connection.

usage: server_range_ttfb.py <port> <path> <file size> [<count>]
Prints "p50_ms p90_ms" of the time from sending a request to receiving the first response byte.
"""
import random
import socket
import ssl
import statistics
import sys
import time

port, path, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
count = int(sys.argv[4]) if len(sys.argv) > 4 else 300
span = 1024 * 1024

context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
rng = random.Random(1)
samples = []
buffer = b""
for _ in range(count):
    first = rng.randrange(0, size - span)
    request = (f"GET {path} HTTP/1.1\r\nHost: localhost\r\n"
               f"Range: bytes={first}-{first + span - 1}\r\n\r\n").encode()
    start = time.perf_counter()
    sock.sendall(request)
    buffer = sock.recv(262144)
    samples.append(time.perf_counter() - start)
    while b"\r\n\r\n" not in buffer:
        buffer += sock.recv(262144)
    head, body = buffer.split(b"\r\n\r\n", 1)
    length = int([l.split(b":", 1)[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    remaining = length - len(body)
    while remaining > 0:
        remaining -= len(sock.recv(min(remaining, 262144)))
samples.sort()
print(f"{statistics.median(samples) * 1000:.3f} {samples[int(len(samples) * 0.9)] * 1000:.3f}")
