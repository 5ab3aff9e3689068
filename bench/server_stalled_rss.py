#!/usr/bin/env python3
"""Resident memory of a server process while clients stall on large responses, and after they
close: does the memory held for stalled writers come back?

usage: server_stalled_rss.py <server pid> <port> <path of a large file> [<clients>]
Prints "idle_kb stalled_kb after_close_kb" (VmRSS of the server process).
"""
import socket
import ssl
import sys
import time

pid, port, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
clients = int(sys.argv[4]) if len(sys.argv) > 4 else 100


def rss_kb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
    return 0


context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
idle = rss_kb()
held = []
for _ in range(clients):
    s = context.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    # A small receive window: the server's writes back up at once.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    held.append(s)
time.sleep(3)
stalled = rss_kb()
for s in held:
    s.close()
time.sleep(4)
print(idle, stalled, rss_kb())
