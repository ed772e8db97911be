#!/usr/bin/env python3
"""An independent peer for side-channel frames, on hashlib, python3-cryptography
and python3-snappy.

One request per call of handle(text), fields separated by spaces, '-' for
empty hex:
  decode <minirpc> <integrity> <hmackey> <key> <iv> <frame>
      -> "ok <flags> <object> <sequence> <command> <payload>" with the
         payload decrypted and decompressed, or "bad <why>"
  encode <minirpc> <integrity> <hmackey> <key> <iv> <flags> <object> <sequence>
         <command> <payload>
      -> "<frame>": a MiniRPC frame when MINIRPC is in flags (its type in
         bits 24-31), else a context frame whose payload is the given XDR
         context; SNAPPY and AES in flags compress and encrypt
hmackey is the 64-bit key in decimal; key and iv in hex.
"""
import hashlib
import hmac
import struct

import snappy
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HMAC, MINIRPC, SNAPPY, AES = 0x4, 0x8, 0x800, 0x400000
MARKER = 0xFFFFFF9C


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def header_hash(words, data_hash, key):
    return hashlib.sha256(struct.pack("<6I", *words) + data_hash + struct.pack("<Q", key)).digest()


def cipher(key, iv):
    return Cipher(algorithms.AES(key[:16]), modes.CBC(iv))


def untransform(flags, payload, key, iv):
    if flags & AES:
        if len(payload) % 16:
            raise ValueError("not whole blocks")
        d = cipher(key, iv).decryptor()
        plain = d.update(payload) + d.finalize()
        filler = (flags >> 16) & 0x3F
        payload = plain[: len(plain) - filler]
    if flags & SNAPPY:
        (size,) = struct.unpack(">I", payload[:4])
        payload = snappy.uncompress(payload[4:])
        if len(payload) != size:
            raise ValueError("snappy size")
    return payload


def decode(minirpc, integrity, key_hmac, key, iv, frame):
    pre = b""
    if not minirpc and integrity:
        pre, frame = frame[:128], frame[128:]
    words = struct.unpack(">6I", frame[:24])
    length, version, flags = words[0], words[1], words[2]
    if length != len(frame) or version != 1:
        return "bad length"
    body = frame[24:]
    if not minirpc and integrity:
        data_hash = hashlib.sha256(body).digest()
        if not hmac.compare_digest(data_hash, pre[32:64]):
            return "bad data hash"
        if not hmac.compare_digest(header_hash(words, pre[32:64], key_hmac), pre[:32]):
            return "bad header hash"
        if pre[64:] != bytes(64):
            return "bad preamble"
    if flags & HMAC:
        field, body = body[:32], body[32:]
        if not hmac.compare_digest(header_hash(words, hashlib.sha256(body).digest(), key_hmac), field):
            return "bad hmac"
    elif minirpc and integrity:
        return "bad no hmac"
    payload = untransform(flags, body, key, iv)
    if not flags & MINIRPC:
        if struct.unpack(">I", payload[:4])[0] != MARKER or words[3:] != (0, 0, 0):
            return "bad context"
    return "ok %d %d %d %d %s" % (flags, words[3], words[4], words[5], payload.hex() or "-")


def encode(minirpc, integrity, key_hmac, key, iv, flags, obj, seq, cmd, payload):
    if flags & SNAPPY and len(payload) >= 128:
        payload = struct.pack(">I", len(payload)) + snappy.compress(payload)
    else:
        flags &= ~SNAPPY
    if not payload:
        flags &= ~AES  # no cipher output for nothing
    if flags & AES:
        filler = -len(payload) % 16
        e = cipher(key, iv).encryptor()
        payload = e.update(payload + b"\x5a" * filler) + e.finalize()
        flags |= (filler | 64) << 16
    if not flags & MINIRPC:
        obj = seq = cmd = 0
    hashed = minirpc and integrity
    if hashed:
        flags |= HMAC
    words = (24 + (32 if hashed else 0) + len(payload), 1, flags, obj, seq, cmd)
    header = struct.pack(">6I", *words)
    data_hash = hashlib.sha256(payload).digest()
    if hashed:
        return header + header_hash(words, data_hash, key_hmac) + payload
    if integrity and not minirpc:
        return header_hash(words, data_hash, key_hmac) + data_hash + bytes(64) + header + payload
    return header + payload


def handle(text):
    f = text.split(" ")
    common = (f[1] == "1", f[2] == "1", int(f[3]), unhex(f[4]), unhex(f[5]))
    try:
        if f[0] == "decode":
            return decode(*common, unhex(f[6]))
        return encode(*common, int(f[6]), int(f[7]), int(f[8]), int(f[9]), unhex(f[10])).hex()
    except Exception as e:  # a frame the peer cannot read is an answer too
        return "bad %s" % type(e).__name__
