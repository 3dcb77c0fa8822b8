#!/usr/bin/env bash
# Makes a file of about 64 KiB of each container format the tool keeps
# valid, each with the placeholder where its fix-up is needed, in DIR, with
# the tools that make them in builds; a format whose tool is missing is
# left out, and said so.
#   bench/format_samples.sh SOURCE_DIR DIR
set -euo pipefail
src=$1 dir=$2
mkdir -p "$dir"
cd "$dir"
rm -rf ./*
field='COMPILED ON MM/DD/YY - HH:MM'
missing=()
# The payload: 64 KiB of pseudo-random bytes with the placeholder at 40000.
payload() {
  head -c 40000 /dev/urandom
  printf '%s' "$field"
  head -c $((65536 - 40000 - 28)) /dev/urandom
}
payload >payload.bin
# A plain file: the same bytes under no format.
cp payload.bin plain.bin

if command -v zip >/dev/null; then
  mkdir -p z && cp payload.bin z/payload.bin && (cd z && zip -q -0 ../stored.zip payload.bin)
else missing+=(zip); fi
if command -v dfu-suffix >/dev/null; then
  cp payload.bin suffixed.dfu && dfu-suffix -v 0x1234 -p 0x5678 -a suffixed.dfu >/dev/null
else missing+=(dfu-suffix); fi
if command -v mkimage >/dev/null; then
  mkimage -A arm -O linux -T kernel -C none -a 0x8000 -e 0x8000 -n fw -d payload.bin legacy.uimage >/dev/null
  if command -v dtc >/dev/null; then
    cat >fit.its <<'ITS'
/dts-v1/;
/ {
  description = "bench";
  #address-cells = <1>;
  images {
    kernel-1 {
      data = /incbin/("payload.bin");
      type = "kernel"; arch = "arm"; os = "linux"; compression = "none";
      load = <0x8000>; entry = <0x8000>;
      hash-1 { algo = "crc32"; };
      hash-2 { algo = "sha256"; };
    };
  };
  configurations { default = "conf-1"; conf-1 { kernel = "kernel-1"; }; };
};
ITS
    mkimage -f fit.its image.fit >/dev/null
  else missing+=(dtc); fi
else missing+=(mkimage); fi
if command -v gcab >/dev/null; then
  mkdir -p c && cp payload.bin c/payload.bin && (cd c && gcab -c ../archive.cab payload.bin)
else missing+=(gcab); fi
if command -v cpio >/dev/null; then
  printf 'payload.bin\n' | cpio -o -H crc --quiet >sums.cpio
else missing+=(cpio); fi
python3 - <<'PY'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
text = open("payload.bin", "rb").read()
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
png += chunk(b"tEXt", b"Comment\0" + text) + chunk(b"IDAT", zlib.compress(b"\0\0")) + chunk(b"IEND", b"")
open("image.png", "wb").write(png)
PY
if command -v clang-19 >/dev/null && command -v ld64.lld-19 >/dev/null; then
  head -c $((60 * 1024)) /dev/urandom >pad.bin
  clang-19 --target=arm64-apple-macos11 -fuse-ld=lld -nostdlib "$src/tests/containers/macho_hello.c" \
    "$src/tests/containers/libSystem.tbd" -Wl,-sectcreate,__DATA,__pad,pad.bin -o adhoc.macho
else missing+=(clang-19); fi
rm -rf z c pad.bin fit.its payload.bin
if ((${#missing[@]})); then
  echo "format samples: left out for want of ${missing[*]}" >&2
fi
