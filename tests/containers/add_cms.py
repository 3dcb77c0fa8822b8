#!/usr/bin/python3
"""add_cms.py IN OUT: OUT is the thin 64-bit little-endian Mach-O IN, ad hoc
signed, with a CMS blob that has content added to its signature, as a
signer's certificate would put there. The signature grows; the load
commands (LC_CODE_SIGNATURE, __LINKEDIT) say so, and the code page hashes
are computed again for the changed first page. A sample for refusals: no
key signs anything here."""
import hashlib, struct, sys

HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}
d = bytearray(open(sys.argv[1], "rb").read())
assert struct.unpack_from("<I", d, 0)[0] == 0xfeedfacf, "thin 64-bit little-endian only"
at, code_sig, linkedit = 32, None, None
for _ in range(struct.unpack_from("<I", d, 16)[0]):
    cmd, size = struct.unpack_from("<II", d, at)
    if cmd == 0x1d:
        code_sig = at
    if cmd == 0x19 and d[at + 8:at + 24].rstrip(b"\0") == b"__LINKEDIT":
        linkedit = at
    at += size
dataoff, datasize = struct.unpack_from("<II", d, code_sig + 8)
sig = d[dataoff:dataoff + datasize]
count = struct.unpack_from(">I", sig, 8)[0]
blobs = []
for i in range(count):
    kind, off = struct.unpack_from(">II", sig, 12 + 8 * i)
    length = struct.unpack_from(">I", sig, off + 4)[0]
    blobs.append((kind, bytes(sig[off:off + length])))
content = bytes.fromhex("3080060960864801650304020101") + b"\0" * 18
blobs.append((0x10000, struct.pack(">II", 0xfade0b01, 8 + len(content)) + content))
header = 12 + 8 * len(blobs)
index, body = b"", b""
for kind, blob in blobs:
    index += struct.pack(">II", kind, header + len(body))
    body += blob
superblob = struct.pack(">III", 0xfade0cc0, header + len(body), len(blobs)) + index + body
new_size = (len(superblob) + 15) & ~15
struct.pack_into("<I", d, code_sig + 12, new_size)
fileoff, = struct.unpack_from("<Q", d, linkedit + 40)
struct.pack_into("<Q", d, linkedit + 48, dataoff + new_size - fileoff)
vmsize, = struct.unpack_from("<Q", d, linkedit + 32)
if vmsize < dataoff + new_size - fileoff:
    struct.pack_into("<Q", d, linkedit + 32, (dataoff + new_size - fileoff + 0x3fff) & ~0x3fff)
del d[dataoff:]
# The code directories' page hashes, for the first page's new load commands.
superblob = bytearray(superblob)
for kind, _ in blobs:
    if kind != 0 and not 0x1000 <= kind <= 0x1004:
        continue
    off = struct.unpack_from(">I", superblob, 12 + 8 * [k for k, _ in blobs].index(kind) + 4)[0]
    hash_offset, = struct.unpack_from(">I", superblob, off + 16)
    slots, limit = struct.unpack_from(">II", superblob, off + 28)
    hash_size, hash_type, _, page_log2 = superblob[off + 36:off + 40]
    name, size = HASHES[hash_type]
    page = 1 << page_log2
    for p in range(slots):
        digest = hashlib.new(name, d[p * page:min((p + 1) * page, limit)]).digest()[:size]
        superblob[off + hash_offset + p * size:off + hash_offset + (p + 1) * size] = digest
d += superblob + b"\0" * (new_size - len(superblob))
open(sys.argv[2], "wb").write(d)
