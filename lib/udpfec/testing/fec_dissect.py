"""An independent reader and writer of FEC datagrams, written from the
datagram tables with struct, hmac and hashlib only.

Datagram: 16-byte mac, 28-byte header of seven big-endian 32-bit words,
payload. Word 1: seq(22) count(10); word 2: ack(22) wnd(10); word 4:
reserved(2) flags(4) heldRows(10) ackDelayMs(16); word 5: inSync(1)
codingMode(2) reserved(3) rcvCount(16) unaOffset(10).
"""
import hashlib
import hmac
import struct

FIELDS = [
    # name, word, shift, width
    ("tag", 0, 0, 32),
    ("seq", 1, 10, 22),
    ("count", 1, 0, 10),
    ("ack", 2, 10, 22),
    ("wnd", 2, 0, 10),
    ("pktNum", 3, 0, 32),
    ("flags", 4, 26, 4),
    ("heldRows", 4, 16, 10),
    ("ackDelayMs", 4, 0, 16),
    ("inSync", 5, 31, 1),
    ("codingMode", 5, 29, 2),
    ("rcvCount", 5, 10, 16),
    ("unaOffset", 5, 0, 10),
    ("echoPktNum", 6, 0, 32),
]
NAMES = [f[0] for f in FIELDS]
DIGESTS = ["sha1", "sha224", "sha256", "sha384", "sha512"]
FLAGS = {1: "SYN", 2: "ACK", 4: "RST", 8: "FIN"}


def unpack_header(data):
    words = struct.unpack(">7I", data[:28])
    return {name: (words[w] >> shift) & ((1 << width) - 1) for name, w, shift, width in FIELDS}


def pack_header(fields, reserved=False):
    words = [0] * 7
    for name, w, shift, width in FIELDS:
        words[w] |= (fields.get(name, 0) & ((1 << width) - 1)) << shift
    if reserved:
        words[4] |= 0xC0000000
        words[5] |= 0x1C000000
    return struct.pack(">7I", *words)


def chunk_length(row):
    (word,) = struct.unpack(">I", row[:4])
    return word >> 21


def chunk_header(length):
    return struct.pack(">I", (length << 21) | (1 << 20))


def mac(key, algo, header, payload=b""):
    if not key:
        return bytes(16)
    return hmac.new(key, header + payload, getattr(hashlib, DIGESTS[algo])).digest()[:16]


def dissect(datagram):
    """One line per datagram: the header fields, flag names and payload size."""
    h = unpack_header(datagram[16:44])
    flags = "|".join(n for bit, n in FLAGS.items() if h["flags"] & bit) or "-"
    return "%s %s payload=%d" % (
        " ".join("%s=%d" % (n, h[n]) for n in NAMES), flags, len(datagram) - 44)
