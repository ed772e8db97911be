"""A TCP peer for the socket tests, in a process of its own.

tcp_peer.py MODE [--v6] [--count N] [--rcvbuf N]
Listens on a free loopback port, prints it, and serves every connection in a
thread of its own:
  echo    sends back what it receives
  sink    reads and discards
  silent  accepts and never reads
  reset   resets the connection (SO_LINGER 0) after reading N bytes
  close   closes after reading N bytes
  send    sends N bytes (0, 1, 2, ...) and closes
With --cert and --key every connection is TLS first (Python's ssl module, as
the server); closing then sends the close_notify first.
Ends when its standard input closes.
"""
import argparse
import socket
import ssl
import struct
import sys
import threading


def serve(c, mode, count, tls):
    try:
        if tls is not None:
            c = tls.wrap_socket(c, server_side=True)
        if mode == "echo":
            while True:
                d = c.recv(1 << 20)
                if not d:
                    break
                c.sendall(d)
        elif mode == "sink":
            while c.recv(1 << 20):
                pass
        elif mode == "silent":
            threading.Event().wait()
        elif mode in ("reset", "close"):
            got = 0
            while got < count:
                d = c.recv(count - got)
                if not d:
                    break
                got += len(d)
            if mode == "reset":
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif mode == "send":
            c.sendall(bytes(i % 256 for i in range(count)))
        if tls is not None:
            c.settimeout(5)
            c = c.unwrap()
    except (OSError, ValueError):
        pass
    c.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("--v6", action="store_true")
    p.add_argument("--count", type=int, default=0)
    p.add_argument("--rcvbuf", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    tls = None
    if a.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(a.cert, a.key)
    s = socket.socket(socket.AF_INET6 if a.v6 else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if a.rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, a.rcvbuf)
    s.bind(("::1" if a.v6 else "127.0.0.1", 0))
    s.listen(64)
    print(s.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            c, _ = s.accept()
            threading.Thread(target=serve, args=(c, a.mode, a.count, tls), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


main()
