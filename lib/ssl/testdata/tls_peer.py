"""TLS peers for the TLS socket tests, on Python's ssl module.

  client-echo PORT COUNT     connect (no verification), send COUNT random bytes
                             in 64 KiB steps, read each step back; prints OK
                             when every byte came back in order
  server-echo CERT KEY       serve one client: send back every byte it sends
                             until it closes
  server-close-notify CERT KEY
                             serve one client: send 1000 bytes, then the
                             close_notify, then wait to be killed
  server-reset CERT KEY      serve one client: after the handshake reset the
                             connection (SO_LINGER 0)
A server prints "PORT <n>" once it listens on 127.0.0.1.
"""
import os
import socket
import ssl
import struct
import sys
import time


def server(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    return conn, ctx.wrap_socket(conn, server_side=True)


def main():
    mode = sys.argv[1]
    if mode == "client-echo":
        port, count = int(sys.argv[2]), int(sys.argv[3])
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
        data = os.urandom(count)
        step = 65536
        for at in range(0, count, step):
            chunk = data[at:at + step]
            s.sendall(chunk)
            back = b""
            while len(back) < len(chunk):
                got = s.recv(len(chunk) - len(back))
                if not got:
                    print("EOF after %d" % (at + len(back)), flush=True)
                    return 1
                back += got
            if back != chunk:
                print("MISMATCH at %d" % at, flush=True)
                return 1
        s.unwrap()
        print("OK", flush=True)
        return 0
    if mode == "server-echo":
        conn, s = server(sys.argv[2], sys.argv[3])
        while True:
            data = s.recv(65536)
            if not data:
                break
            s.sendall(data)
        time.sleep(60)
        return 0
    if mode == "server-close-notify":
        conn, s = server(sys.argv[2], sys.argv[3])
        s.sendall(b"x" * 1000)
        s.unwrap()
        time.sleep(60)
        return 0
    if mode == "server-reset":
        conn, s = server(sys.argv[2], sys.argv[3])
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        time.sleep(60)
        return 0
    print("unknown mode", flush=True)
    return 2


if __name__ == "__main__":
    sys.exit(main())
