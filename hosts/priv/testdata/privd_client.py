# A side-channel client of kyx-privd, on Python's socket module:
#   privd_client.py PORT AUTH_ID_HEX PAYLOAD_HEX
# Connects, sends the auth id and the payload at once, and prints
# "ack <hex of what came back after the acknowledgement>" when the 8 bytes
# came back, else "noack <hex of what came>".
import socket
import sys

port = int(sys.argv[1])
auth = bytes.fromhex(sys.argv[2])
payload = bytes.fromhex(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port), timeout=20)
s.sendall(auth + payload)
got = b""
try:
    while True:
        data = s.recv(65536)
        if not data:
            break
        got += data
except OSError:
    pass
if got[:8] == auth and len(auth) == 8:
    print("ack " + got[8:].hex())
else:
    print("noack " + got.hex())
sys.stdout.flush()
