#!/usr/bin/env python3
"""An independent peer for the main-channel wire format, on Python's xdrlib.

  xdr_peer.py decode IN OUT   IN holds a frame (24-byte header + context);
                              OUT gets its description (format below)
  xdr_peer.py encode IN OUT   IN holds a description; OUT gets the frame

Description, one item per line (values without spaces; '-' is the empty
name; blobs in hex, '-' when empty; floats as '%.17g'):
  frame <capability> <scOptions>
  type <n>
  header <vt> <value>
  command <vt> <value>
  param <name> <vt> <value>
  rc <n>
  ret <name> <vt> <value>
  abort <aborted> <abortFlag> <abortError>

A missing xdrlib fails the run: the peer is part of the set-up.
"""
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import xdrlib

MARKER = 0xFFFFFF9C


def unpack_value(u, vt):
    if vt in (2, 3, 16):
        return str(u.unpack_int())
    if vt in (18, 19):
        return str(u.unpack_uint())
    if vt == 4:
        return "%.17g" % u.unpack_float()
    if vt == 5:
        return "%.17g" % u.unpack_double()
    if vt == 20:
        return str(u.unpack_hyper())
    if vt == 21:
        return str(u.unpack_uhyper())
    if vt == 30:
        return u.unpack_string().decode("latin-1")
    if vt == 65:
        data = u.unpack_opaque()
        return data.hex() if data else "-"
    raise ValueError("unknown type %d" % vt)


def pack_value(p, vt, text):
    if vt in (2, 3, 16):
        p.pack_int(int(text))
    elif vt in (18, 19):
        p.pack_uint(int(text))
    elif vt == 4:
        p.pack_float(float(text))
    elif vt == 5:
        p.pack_double(float(text))
    elif vt == 20:
        p.pack_hyper(int(text))
    elif vt == 21:
        p.pack_uhyper(int(text))
    elif vt == 30:
        p.pack_string(text.encode("latin-1"))
    elif vt == 65:
        p.pack_opaque(b"" if text == "-" else bytes.fromhex(text))
    else:
        raise ValueError("unknown type %d" % vt)


def unpack_variant(u):
    vt = u.unpack_uint()  # the type code travels as an unsigned short
    return vt, unpack_value(u, vt)


def decode(data):
    u = xdrlib.Unpacker(data)
    total, cap, zero1, sc, zero2, zero3 = (u.unpack_uint() for _ in range(6))
    assert total == len(data), (total, len(data))
    assert zero1 == zero2 == zero3 == 0
    out = ["frame %d %d" % (cap, sc)]
    assert u.unpack_uint() == MARKER
    out.append("type %d" % u.unpack_uint())
    for _ in range(u.unpack_int()):
        out.append("header %d %s" % unpack_variant(u))
    out.append("command %d %s" % unpack_variant(u))
    for kind in ("param", None, "ret"):
        if kind is None:
            out.append("rc %d" % u.unpack_uint())
            continue
        for _ in range(u.unpack_int()):
            name_vt, name = unpack_variant(u)
            assert name_vt == 30
            vt, value = unpack_variant(u)
            out.append("%s %s %d %s" % (kind, name or "-", vt, value))
    out.append("abort %d %d %d" % (u.unpack_int(), u.unpack_int(), u.unpack_uint()))
    u.done()
    return "\n".join(out) + "\n"


def encode(text):
    lines = [line.split(" ") for line in text.splitlines() if line]
    by_kind = {}
    for fields in lines:
        by_kind.setdefault(fields[0], []).append(fields[1:])
    p = xdrlib.Packer()
    p.pack_uint(MARKER)
    p.pack_uint(int(by_kind["type"][0][0]))
    headers = by_kind.get("header", [])
    p.pack_uint(len(headers))
    for vt, value in headers:
        p.pack_uint(int(vt))
        pack_value(p, int(vt), value)
    vt, value = by_kind["command"][0]
    p.pack_uint(int(vt))
    pack_value(p, int(vt), value)
    for kind in ("param", None, "ret"):
        if kind is None:
            p.pack_uint(int(by_kind["rc"][0][0]))
            continue
        entries = by_kind.get(kind, [])
        p.pack_uint(len(entries))
        for name, vt, value in entries:
            p.pack_uint(30)
            p.pack_string(b"" if name == "-" else name.encode("latin-1"))
            p.pack_uint(int(vt))
            pack_value(p, int(vt), value)
    if "abort" in by_kind:
        aborted, flag, error = by_kind["abort"][0]
        p.pack_int(int(aborted))
        p.pack_int(int(flag))
        p.pack_uint(int(error))
    payload = p.get_buffer()
    cap, sc = by_kind["frame"][0]
    h = xdrlib.Packer()
    for word in (24 + len(payload), int(cap), 0, int(sc), 0, 0):
        h.pack_uint(word)
    return h.get_buffer() + payload


def main():
    mode, source, target = sys.argv[1:4]
    if mode == "decode":
        with open(source, "rb") as f:
            result = decode(f.read()).encode()
    else:
        with open(source, "r") as f:
            result = encode(f.read())
    with open(target, "wb") as f:
        f.write(result)


if __name__ == "__main__":
    main()
