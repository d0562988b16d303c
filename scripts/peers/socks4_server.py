#!/usr/bin/env python3
"""A small SOCKS 4 / 4a server for the transport tests (Debian's SOCKS servers
lack 4a). It grants a CONNECT only when the request carries the expected user
id, resolves 4a host names itself, and then relays bytes both ways.
Usage: socks4_server.py PORT USERID (listens on 127.0.0.1)."""
import socket
import sys
import threading


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def recv_cstring(conn, limit=1024):
    data = b""
    while True:
        c = recv_exact(conn, 1)
        if c == b"\0":
            return data
        data += c
        if len(data) > limit:
            raise ValueError("string too long")


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, userid):
    try:
        head = recv_exact(conn, 8)
        version, command = head[0], head[1]
        port = int.from_bytes(head[2:4], "big")
        ip = head[4:8]
        user = recv_cstring(conn)
        host = socket.inet_ntoa(ip)
        if ip[:3] == b"\0\0\0" and ip[3] != 0:
            host = recv_cstring(conn).decode()
        if version != 4 or command != 1 or user.decode() != userid:
            conn.sendall(b"\x00\x5b" + b"\0" * 6)
            conn.close()
            return
        try:
            target = socket.create_connection((host, port), timeout=5)
            target.settimeout(None)
        except OSError:
            conn.sendall(b"\x00\x5b" + b"\0" * 6)
            conn.close()
            return
        conn.sendall(b"\x00\x5a" + head[2:4] + b"\0\0\0\0")
        threading.Thread(target=pipe, args=(target, conn), daemon=True).start()
        pipe(conn, target)
    except (OSError, ValueError, ConnectionError):
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(sys.argv[1])))
    srv.listen(64)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, sys.argv[2]), daemon=True).start()


if __name__ == "__main__":
    main()
