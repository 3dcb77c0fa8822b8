#!/usr/bin/env bash
# Makes a file of each format the tool keeps valid, about SIZE bytes
# (65536 unless given), each with the placeholder where its fix-up is
# needed, in DIR, with the tools that make them in builds; a format whose
# tool is missing is left out, and said so. Past 16 MiB, the formats that
# cannot be so large (a U-Boot environment) and the Mach-O sample are
# left out.
#   bench/format_samples.sh SOURCE_DIR DIR [SIZE]
set -euo pipefail
src=$1 dir=$2 size=${3:-65536}
mkdir -p "$dir"
cd "$dir"
rm -rf ./*
field='COMPILED ON MM/DD/YY - HH:MM'
missing=()
# The payload: SIZE pseudo-random bytes with the placeholder at 61% of
# them (40000 of 64 KiB).
at=$((size * 40000 / 65536))
payload() {
  head -c "$at" /dev/urandom
  printf '%s' "$field"
  head -c $((size - at - 28)) /dev/urandom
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
    # The CRCs alone, which need no pass over the payload.
    sed -e 's/hash-1 { algo = "crc32"; };/hash-1 { algo = "crc16-ccitt"; };/' -e 's/hash-2 { algo = "sha256"; };/hash-2 { algo = "crc32"; };/' \
      fit.its >crcs.its
    mkimage -f crcs.its crcs.fit >/dev/null
    rm -f crcs.its
  else missing+=(dtc); fi
else missing+=(mkimage); fi
if command -v gcab >/dev/null; then
  mkdir -p c && cp payload.bin c/payload.bin && (cd c && gcab -c ../archive.cab payload.bin)
else missing+=(gcab); fi
if command -v cpio >/dev/null; then
  printf 'payload.bin\n' | cpio -o -H crc --quiet >sums.cpio
else missing+=(cpio); fi
# gzip stores the incompressible payload in stored blocks.
gzip -9 -c payload.bin >stored.gz
# A tar archive whose second member is named by the field, after a member
# of random bytes: the walk crosses the first to the second's header.
mkdir -p t/"${field%/*}" && head -c $((size - 2048)) /dev/urandom >t/filler.bin && : >t/"$field"
tar -C t -cf archive.tar filler.bin "$field"
rm -rf t
if ((size <= 16 * 1024 * 1024)) && command -v mkenvimage >/dev/null; then
  { printf 'version=%s\n' "$field"; head -c $((size / 2)) /dev/zero | tr '\0' 'a' | fold -w 60 | sed 's/^/v=/'; } >env.txt
  mkenvimage -s $((size + size / 2 + 4096)) -o uboot.env env.txt && rm env.txt
fi
python3 - <<'PY'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
text = open("payload.bin", "rb").read()
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
png += chunk(b"tEXt", b"Comment\0" + text) + chunk(b"IDAT", zlib.compress(b"\0\0")) + chunk(b"IEND", b"")
open("image.png", "wb").write(png)
PY
# A PNG stored in a ZIP archive: two formats' fix-ups.
if command -v zip >/dev/null; then
  mkdir -p n && cp image.png n/ && (cd n && zip -q -0 ../png-in.zip image.png) && rm -rf n
fi
if ((size > 16 * 1024 * 1024)); then
  :
elif command -v clang-19 >/dev/null && command -v ld64.lld-19 >/dev/null; then
  head -c $((60 * 1024)) /dev/urandom >pad.bin
  clang-19 --target=arm64-apple-macos11 -fuse-ld=lld -nostdlib "$src/tests/containers/macho_hello.c" \
    "$src/tests/containers/libSystem.tbd" -Wl,-sectcreate,__DATA,__pad,pad.bin -o adhoc.macho
else missing+=(clang-19); fi
rm -rf z c pad.bin fit.its payload.bin
if ((${#missing[@]})); then
  echo "format samples: left out for want of ${missing[*]}" >&2
fi
