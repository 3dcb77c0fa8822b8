#!/usr/bin/env bash
# Formats inside formats, as builds nest them: each file is made by the
# formats' own tools with the placeholder in its innermost file, stamped,
# and then judged at every level by that level's own verifier (unzip -t,
# pngcheck, dfu-suffix -c, dumpimage, mkimage -F and U-Boot itself under
# qemu, cpio's CRC check, cabextract -t, pefile, tar, fw_printenv), each
# level taken out with the tool that made it. What cannot be kept right is refused, unchanged.
# Rows whose tools are missing are skipped, saying why.
# usage: nesting_test.sh SOURCE_DIR TOOL WORK_DIR
set -Eeuo pipefail
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 tool=$2 work=$3
read -r -a run <<<"${CONTAINER_TEST_RUN:-}"
samples=$src/tests/containers
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# shellcheck source=format_lib.sh
source "$src/tests/format_lib.sh"

missing=""
for t in zip unzip pngcheck dfu-suffix mkimage dumpimage dtc cpio gcab cabextract tar mkenvimage fw_printenv \
         gzip xz zstd lz4 7z qemu-system-aarch64; do
  command -v "$t" >/dev/null || missing+=" $t"
done
pe_python=/usr/bin/python3
"$pe_python" -c 'import pefile' 2>/dev/null || missing+=" pefile"
[[ -f /usr/lib/u-boot/qemu_arm64/u-boot.bin ]] || missing+=" u-boot-qemu"
command -v x86_64-w64-mingw32-gcc >/dev/null || missing+=" x86_64-w64-mingw32-gcc"
if [[ -n $missing ]]; then
  echo "skip: nesting rows: not installed:$missing"
  exit 77
fi

# ---- the inner files, each with the placeholder --------------------------
placeholder='COMPILED ON MM/DD/YY - HH:MM'
printf 'head %s tail\n' "$placeholder" >text.txt
# A PNG with the placeholder in a tEXt chunk, and an MNG of the same
# chunks under MNG's signature, ended by MEND.
"$pe_python" - <<'PY'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)
text = chunk(b"tEXt", b"Comment\0built COMPILED ON MM/DD/YY - HH:MM here")
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + text + chunk(b"IDAT", zlib.compress(b"\0\0")) + chunk(b"IEND", b"")
open("image.png", "wb").write(png)
mhdr = struct.pack(">IIIIIII", 1, 1, 1, 0, 0, 0, 1)
open("anim.mng", "wb").write(b"\x8aMNG\r\n\x1a\n" + chunk(b"MHDR", mhdr) + text + chunk(b"MEND", b""))
PY
head -c 3000 /dev/urandom >noise.bin
{ cat noise.bin text.txt noise.bin; } >firmware.bin
cp firmware.bin fw.dfu
dfu-suffix -v 0x1234 -p 0x5678 -a fw.dfu >/dev/null
mkimage -A arm -O linux -T kernel -C none -a 0x8000 -e 0x8000 -n fw -d firmware.bin fw.img >/dev/null
# A FIT made with a fixed timestamp, so that mkimage -F keeps it.
fit() { SOURCE_DATE_EPOCH=1700000000 mkimage -f "$1" "$2" >/dev/null; }
its() {  # payload algo...: a FIT over the payload, embedded
  printf '/dts-v1/;\n/ { description = "nest"; #address-cells = <1>;\n images { one { description = "one"; data = /incbin/("%s"); type = "kernel"; arch = "arm"; os = "linux"; compression = "none"; load = <0x8000>; entry = <0x8000>;\n' "$1"
  local n=1 algo
  for algo in "${@:2}"; do printf '  hash-%d { algo = "%s"; };\n' $n "$algo"; n=$((n + 1)); done
  printf ' }; };\n configurations { default = "c"; c { kernel = "one"; }; }; };\n'
}
its firmware.bin sha256 crc32 >fw.its && fit fw.its fw.itb
mkdir -p crc && cp text.txt crc/ && (cd crc && echo text.txt | cpio -o -H crc --quiet >../members.cpio)
gcab -c files.cab text.txt
x86_64-w64-mingw32-gcc -O2 -o program.exe "$samples/pe_hello.c"

# ---- the judges: each level by its own tool ------------------------------
png_ok() { pngcheck -q "$1" >/dev/null; }
dfu_ok() { dfu-suffix -c "$1" 2>&1 | grep "CRC" >/dev/null; dfu-suffix -c "$1" >/dev/null 2>&1; }
uimage_ok() { dumpimage -l "$1" 2>&1 | grep "^Image Name:" >/dev/null && uboot_ok "$1"; }
# mkimage -F computes every hash of a copy anew: a FIT whose hashes were
# right reads the same in dtc after it (the same timestamp for both).
fit_ok() {
  cp "$1" "$1.again" && SOURCE_DATE_EPOCH=1700000000 mkimage -F "$1.again" >/dev/null &&
    diff <(dtc -q -I dtb -O dts "$1") <(dtc -q -I dtb -O dts "$1.again") >/dev/null && uboot_ok "$1"
}
cpio_ok() { (mkdir -p "$1.d" && cd "$1.d" && cpio -i --only-verify-crc --quiet <"../$1" 2>&1 | { ! grep -q .; }); }
cab_ok() { cabextract -q -t "$1" >/dev/null 2>&1; }
pe_ok() {
  "$pe_python" - "$1" <<'PY'
import pefile, sys
pe = pefile.PE(sys.argv[1], fast_load=True)
sys.exit(0 if pe.OPTIONAL_HEADER.CheckSum != 0 and pe.verify_checksum() else 1)
PY
}
zip_ok() { unzip -tq "$1" >/dev/null 2>&1; }
tar_ok() { tar -tf "$1" >/dev/null 2>&1; }
# What a level holds, taken out by the tool that put it in.
from_zip() { unzip -p "$1" "$2" >"$3"; }
from_cab() { rm -rf "$1.x" && cabextract -q -d "$1.x" -F "$2" "$1" && mv "$1.x/$2" "$3"; }
from_cpio() { cpio -i --quiet --to-stdout "$2" <"$1" >"$3"; }
from_tar() { tar -xOf "$1" "$2" >"$3"; }
from_uimage() { tail -c +65 "$1" >"$3"; }
from_fit() { dumpimage -T flat_dt -p 0 -o "$3" "$1" >/dev/null; }
from_overlay() { tail -c "+$(($(stat -c %s "$2") + 1))" "$1" >"$3"; }

# The nested file FILE, judged level by level: OUTER_JUDGE FILE, then for
# each "extract name judge" triple, the level taken out and judged.
judged() {  # file judge [extract name judge]...
  local file=$1 judge=$2 level=0
  shift 2
  "$judge" "$file" || { echo "$file: $judge fails"; return 1; }
  local current=$file
  while (($# >= 3)); do
    level=$((level + 1))
    "$1" "$current" "$2" "$current.$level" || { echo "$file: $1 $2 fails"; return 1; }
    current=$current.$level
    "$3" "$current" || { echo "$file: level $level ($2): $3 fails"; return 1; }
    shift 3
  done
}

# A row: valid at every level before, stamped, valid at every level after,
# and no placeholder left.
row() {  # what file judge [extract name judge]...
  local what=$1
  shift
  judged "$@" || fail "$what: not valid before the stamp"
  expect_stamp "$1"
  judged "$@" || fail "$what: not valid after the stamp"
  ! LC_ALL=C grep -a -q -F "$placeholder" "$1" || fail "$what: the placeholder is still there"
  echo "$what: stamped, valid at every level"
}

# ---- in a stored ZIP entry ------------------------------------------------
zip_row() {  # what inner judge
  rm -f "in-$2.zip"
  zip -q -0 -X "in-$2.zip" noise.bin "$2"
  row "$1 in a stored ZIP entry" "in-$2.zip" zip_ok from_zip "$2" "$3"
}
zip_row "PNG" image.png png_ok
zip_row "DFU file" fw.dfu dfu_ok
zip_row "uImage" fw.img uimage_ok
zip_row "FIT" fw.itb fit_ok
zip_row "cpio with sums" members.cpio cpio_ok
zip_row "cabinet" files.cab cab_ok
zip_row "PE with a CheckSum" program.exe pe_ok
zip -q -0 -X inner.zip text.txt
zip_row "ZIP archive" inner.zip zip_ok

# ---- in images and archives -----------------------------------------------
its fw.img sha1 >in-fit.its && fit in-fit.its uimage-in.itb
row "uImage as a FIT image" uimage-in.itb fit_ok from_fit 0 uimage_ok
its fw.itb md5 crc16-ccitt >fit-fit.its && fit fit-fit.its fit-in.itb
row "FIT as a FIT image" fit-in.itb fit_ok from_fit 0 fit_ok
for inner in inner.zip image.png program.exe; do
  gcab -c "cab-$inner.cab" noise.bin "$inner"
done
row "ZIP archive as a cabinet's file" cab-inner.zip.cab cab_ok from_cab inner.zip zip_ok
row "PNG as a cabinet's file" cab-image.png.cab cab_ok from_cab image.png png_ok
row "PE as a cabinet's file" cab-program.exe.cab cab_ok from_cab program.exe pe_ok
mkimage -A arm -O linux -T ramdisk -C none -n rd -d members.cpio ramdisk.img >/dev/null
row "cpio ramdisk in a uImage" ramdisk.img uimage_ok from_uimage - cpio_ok
mkdir -p z && cp inner.zip z/ && (cd z && echo inner.zip | cpio -o -H crc --quiet >../zip-in.cpio)
row "ZIP archive as a cpio member" zip-in.cpio cpio_ok from_cpio inner.zip zip_ok
tar -cf zip-in.tar noise.bin inner.zip
row "ZIP archive as a tar member" zip-in.tar tar_ok from_tar inner.zip zip_ok
# A program with a cabinet after it, its CheckSum made over both.
x86_64-w64-mingw32-gcc -O2 -DNO_FIELD -o stub.exe "$samples/pe_hello.c"
pe_sum() {  # file: its CheckSum made anew over its bytes
  "$pe_python" - "$1" <<'PY'
import pefile, sys
pe = pefile.PE(sys.argv[1])
pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
data = pe.write()
open(sys.argv[1], "wb").write(data)
PY
}
cat stub.exe files.cab >cab-after.exe && pe_sum cab-after.exe
from_stub_overlay() { from_overlay "$1" stub.exe "$3"; }
row "cabinet after a PE with a CheckSum" cab-after.exe pe_ok from_stub_overlay - cab_ok
# Three levels: a PNG in a ZIP archive after a program (a self-extractor).
rm -f png.zip && zip -q -0 -X png.zip image.png
cat stub.exe png.zip >sfx.exe && zip -q -A sfx.exe && pe_sum sfx.exe
# (zip -A counts the archive's offsets from the file's start: unzip reads
# the program itself.)
same_file() { cp "$1" "$3"; }
row "PNG in a ZIP archive after a PE with a CheckSum" sfx.exe pe_ok same_file - zip_ok from_zip image.png png_ok

# Real files: a MinGW program built with the header, among 40 of Wine's
# DLLs in a cabinet (gcab), and in a stored release ZIP.
cat >with_header.c <<'C'
#include <stdio.h>
#include <stamptag/build_stamp.h>
STAMPTAG_DEFINE_BUILD_STAMP;
int main(void) { puts(stamptag_build_stamp()); return 0; }
C
x86_64-w64-mingw32-gcc -O2 -I"$src/include" -o release.exe with_header.c
wine_dlls=(/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.dll)
if [[ -e ${wine_dlls[0]} ]]; then
  rm -rf release && mkdir release && cp "${wine_dlls[@]:0:40}" release.exe release/
  (cd release && gcab -c ../release.cab ./*.dll release.exe && zip -q -0 -X ../release.zip release.exe ./*.dll)
  row "a MinGW program among 40 of Wine's DLLs in a cabinet" release.cab cab_ok from_cab release.exe pe_ok
  row "a MinGW program among 40 of Wine's DLLs in a stored ZIP" release.zip zip_ok from_zip release.exe pe_ok
else
  echo "skip: the release rows: no Wine DLLs in /usr/lib/x86_64-linux-gnu/wine (Debian's wine64)"
fi

# ---- formats of their own -------------------------------------------------
# A tar member named by the field: the header's sum.
mkdir -p "named/${placeholder%/*}" && cp noise.bin "named/$placeholder" && cp noise.bin named/ && tar -C named -cf named.tar "$placeholder" noise.bin
row "tar member named by the field" named.tar tar_ok
tar -tf named.tar | grep '^COMPILED ON [0-9][0-9]/' >/dev/null || fail "tar member named by the field: the name is not stamped"
# A U-Boot environment, plain and redundant: its CRC, as fw_printenv reads it.
printf 'bootdelay=3\nversion=%s\n' "$placeholder" >env.txt
for redundant in "" -r; do
  mkenvimage $redundant -s 0x4000 -o "env$redundant.bin" env.txt
  # A redundant environment is read as its two copies: here the one twice.
  printf '%s 0x0 0x4000\n' "$PWD/env$redundant.bin" >"fw_env$redundant.config"
  [[ -n $redundant ]] && printf '%s 0x0 0x4000\n' "$PWD/env$redundant.bin" >>"fw_env$redundant.config"
  env_ok() { fw_printenv -c "$PWD/fw_env${redundant}.config" version 2>/dev/null | grep '^version=COMPILED ON' >/dev/null; }
  row "U-Boot environment ${redundant:-plain}" "env$redundant.bin" env_ok
done
row "MNG, the field in a tEXt chunk" anim.mng png_ok
# A cpio archive with sums after 100 KiB of zeros, as an initramfs may pad.
{ head -c 102400 /dev/zero; cat members.cpio; } >padded.cpio
from_padding() { tail -c +102401 "$1" >"$3"; }
true_ok() { true; }
row "cpio with sums after 100 KiB of zeros" padded.cpio true_ok from_padding - cpio_ok

# A cpio archive with sums after a gzip stream (an initramfs): the walk
# crosses the stream to its trailer.
gzip -c noise.bin >first.gz
cat first.gz members.cpio >after-gzip.cpio
from_after_gzip() { tail -c "+$(($(stat -c %s first.gz) + 1))" "$1" >"$3"; }
first_gzip_ok() { head -c "$(stat -c %s first.gz)" "$1" | gzip -t; }
row "cpio with sums after a gzip stream" after-gzip.cpio first_gzip_ok from_after_gzip - cpio_ok

# gzip: a stored block's bytes (gzip -9 stores what it cannot shrink), and
# a stream stored whole (level 0, as Python's and dpkg-deb's) holding a
# tar archive, whose header sum is kept too.
{ head -c 6000 /dev/urandom; cat text.txt; head -c 3000 /dev/urandom; } >raw.bin
gzip -9 -c raw.bin >stored-block.gz
gzip_ok() { gzip -t "$1" 2>/dev/null; }
row "gzip -9, the field in a stored block" stored-block.gz gzip_ok
head -c 100000 /dev/urandom >prog.bin && cat text.txt >>prog.bin && head -c 100000 /dev/urandom >>prog.bin
# Text around the incompressible bytes: compressed blocks before and
# after the stored one, the data of no format (its last 64 KiB and more
# are looked at for a ZIP's end record).
{ for i in $(seq 3000); do echo "line $i of some text before the bytes"; done; cat prog.bin
  for i in $(seq 3000); do echo "line $i of some text after them"; done; } >text-around.bin
gzip -9 -c text-around.bin >text-around.gz
row "gzip -9 of text around a stored block with the field" text-around.gz gzip_ok
"$pe_python" - <<'PY'
import gzip, os, tarfile
with gzip.open("level0.tar.gz", "wb", compresslevel=0) as g, tarfile.open(fileobj=g, mode="w") as t:
    t.add("noise.bin")
    t.add("named/COMPILED ON MM/DD/YY - HH:MM", arcname="COMPILED ON MM/DD/YY - HH:MM")
PY
from_gzip() { gzip -dc "$1" >"$3"; }
row "tar member named by the field, in a gzip stream stored whole" level0.tar.gz gzip_ok from_gzip - tar_ok
# A Debian package whose control.tar.gz is stored whole (gzip level 0;
# dpkg-deb -z0 would leave it uncompressed), the field in a maintainer
# script: the stream's CRC is kept (md5sums covers only the data).
mkdir -p deb/DEBIAN
printf 'Package: nest\nVersion: 1\nArchitecture: all\nMaintainer: t <t@example.org>\nDescription: t\n t\n' >deb/DEBIAN/control
printf '#!/bin/sh\n# %s\n' "$placeholder" >deb/DEBIAN/postinst && chmod 755 deb/DEBIAN/postinst
dpkg-deb -Znone --root-owner-group -b deb plain.deb >/dev/null
rm -rf debparts && mkdir debparts && (cd debparts && ar x ../plain.deb)
"$pe_python" -c 'import gzip, sys; gzip.open(sys.argv[2], "wb", compresslevel=0).write(open(sys.argv[1], "rb").read())' \
  debparts/control.tar debparts/control.tar.gz
rm -f control0.deb && (cd debparts && ar qc ../control0.deb debian-binary control.tar.gz data.tar)
deb_ok() { dpkg-deb -I "$1" postinst >/dev/null && dpkg-deb --ctrl-tarfile "$1" | tar -t >/dev/null; }
from_ar() { rm -rf "$1.ar" && mkdir "$1.ar" && (cd "$1.ar" && ar x "../$1" "$2") && mv "$1.ar/$2" "$3"; }
row "Debian package, the field in control.tar.gz stored whole" control0.deb deb_ok from_ar control.tar.gz gzip_ok

# A tar header named by the field in a stored block of a stream that is
# only partly stored (levels 9, 0, 9 after full flushes): seen through the
# stored block, its sum kept.
"$pe_python" - <<'PY'
import io, os, struct, tarfile, zlib
p = "COMPILED ON MM/DD/YY - HH:MM"
b = io.BytesIO()
with tarfile.open(fileobj=b, mode="w", format=tarfile.GNU_FORMAT) as t:
    for name, data in [("r1", os.urandom(100000)), ("n-" + p, os.urandom(3000)), ("r2", os.urandom(100000))]:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
d = b.getvalue()
i = d.index(p.encode()) - 2
def part(level, data, flush):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(flush)
body = part(9, d[:i], zlib.Z_FULL_FLUSH) + part(0, d[i:i + 20000], zlib.Z_FULL_FLUSH) + part(9, d[i + 20000:], zlib.Z_FINISH)
open("partly.tar.gz", "wb").write(b"\x1f\x8b\x08\x00\0\0\0\0\x02\x03" + body + struct.pack("<II", zlib.crc32(d), len(d)))
PY
row "tar header in a stored block of a partly stored gzip stream" partly.tar.gz gzip_ok from_gzip - tar_ok
# A self-extractor: a shell script, then a .tar.gz from a line's start.
tar -cf - prog.bin | gzip -9 -n >payload.tgz
{ printf '#!/bin/sh\ntail -c +65 "$0" | gzip -dc | tar x; exit\n'; } >script.head
truncate -s 63 script.head && printf '\n' >>script.head
cat script.head payload.tgz >installer.sh
from_script() { tail -c +65 "$1" >"$3"; }
row "a .tar.gz after a shell script (a self-extractor)" installer.sh true_ok from_script - gzip_ok from_gzip - tar_ok

# A run of gzip members (a writer that compresses in pieces, as BGZF
# does): one stream to tar and cpio, whose archive runs on across them.
"$pe_python" - <<'PY'
import gzip, io, os, tarfile
b = io.BytesIO()
with tarfile.open(fileobj=b, mode="w", format=tarfile.USTAR_FORMAT) as t:
    for name, data in [("one.bin", os.urandom(5000)), ("COMPILED ON MM/DD/YY - HH:MM", b"hello\n")]:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
d = b.getvalue()
open("members.tar.gz", "wb").write(gzip.compress(d[:3000], 0) + gzip.compress(d[3000:], 0))
c = open("members.cpio", "rb").read()
cut = c.index(b"COMPILED") - 40
open("split.cpio.gz", "wb").write(gzip.compress(c[:cut], 0) + gzip.compress(c[cut:], 0))
PY
row "tar header named by the field in a gzip stream's second member" members.tar.gz gzip_ok from_gzip - tar_ok
row "cpio member with sums across two gzip members" split.cpio.gz gzip_ok from_gzip - cpio_ok
# A stream flushed after every record (Z_SYNC_FLUSH): small stored and
# compressed blocks in turn, the field in the last.
# (Seeded bytes: zlib's choice of block, and so whether the field shows,
# is the same every run.)
"$pe_python" - <<'PY'
import random, zlib
r = random.Random(7)
c = zlib.compressobj(6, zlib.DEFLATED, 31)
out = []
for i in range(2000):
    for x in (b"INFO request id=%08d status=ok\n" % i, r.randbytes(60)):
        out += [c.compress(x), c.flush(zlib.Z_SYNC_FLUSH)]
out += [c.compress(r.randbytes(1000) + b"COMPILED ON MM/DD/YY - HH:MM" + r.randbytes(1000)), c.flush()]
assert b"COMPILED ON MM/DD/YY - HH:MM" in b"".join(out)
open("flushed.gz", "wb").write(b"".join(out))
PY
row "gzip stream flushed after every record" flushed.gz gzip_ok

# The field in a gzip header's name, under the header's CRC-16 (FHCRC):
# kept right where it matched the header, refused where it did not.
"$pe_python" - <<'PY'
import struct, zlib
data = b"payload\n" * 100
head = b"\x1f\x8b\x08\x0a\0\0\0\0\0\x03" + b"COMPILED ON MM/DD/YY - HH:MM" + b"\0"
c = zlib.compressobj(9, zlib.DEFLATED, -15)
body = c.compress(data) + c.flush() + struct.pack("<II", zlib.crc32(data), len(data))
for name, crc in (("named.gz", zlib.crc32(head) & 0xffff), ("named-stale.gz", (zlib.crc32(head) + 1) & 0xffff)):
    open(name, "wb").write(head + struct.pack("<H", crc) + body)
PY
row "gzip header named by the field, with its CRC-16" named.gz gzip_ok

# ---- refused, unchanged ---------------------------------------------------
# A signed program in a tarball whose gzip members split it: its
# Authenticode signature still refuses the file.
if command -v osslsigncode >/dev/null && command -v openssl >/dev/null; then
  openssl req -batch -x509 -newkey rsa:2048 -nodes -keyout sign.key -out sign.crt -subj "/CN=stamptag test" \
    -days 2 -addext extendedKeyUsage=codeSigning 2>/dev/null
  osslsigncode sign -certs sign.crt -key sign.key -h sha256 -in program.exe -out signed.exe >/dev/null
  "$pe_python" - <<'PY'
import gzip, io, tarfile
d = open("signed.exe", "rb").read()
b = io.BytesIO()
with tarfile.open(fileobj=b, mode="w", format=tarfile.USTAR_FORMAT) as t:
    info = tarfile.TarInfo("signed.exe")
    info.size = len(d)
    t.addfile(info, io.BytesIO(d))
x = b.getvalue()
cut = x.index(b"COMPILED ON") - 1000
open("signed.tar.gz", "wb").write(gzip.compress(x[:cut], 0) + gzip.compress(x[cut:], 0))
PY
  expect_refused_signed signed.tar.gz "a signed program across two gzip members"
  echo "a signed program in a tarball split across gzip members: refused, unchanged"
else
  echo "skip: the signed-program row: no osslsigncode or openssl"
fi
# Formats inside a gzip stream whose needed bytes it compressed: a cpio
# archive's header sum (gzip -9 stored only the member's bytes), a ZIP
# archive's local header in a tarball (tar czf).
rm -rf cg && mkdir cg && cp prog.bin cg/ && (cd cg && echo prog.bin | cpio -o -H crc --quiet | gzip -9 -n >../members.cpio.gz)
expect_refused_unsupported members.cpio.gz "cpio with sums in gzip -9"
if gzip -t named-stale.gz 2>/dev/null; then fail "a gzip header's stale CRC-16: gzip -t accepts it"; fi
expect_refused_unsupported named-stale.gz "a gzip header named by the field, its CRC-16 stale"
gzip -dc members.cpio.gz >members.out.cpio && cpio_ok members.out.cpio || fail "cpio with sums in gzip -9: no longer valid"
echo "cpio with sums in gzip -9, its header compressed: refused, unchanged, cpio's sums clean"
rm -f tarred.zip && zip -q -0 -X tarred.zip prog.bin && tar -czf zip.tar.gz tarred.zip
expect_refused_unsupported zip.tar.gz "a ZIP archive in a tar.gz"
gzip -t zip.tar.gz && from_tar <(gzip -dc zip.tar.gz) tarred.zip tarred.out.zip && zip_ok tarred.out.zip \
  || fail "a ZIP archive in a tar.gz: no longer valid"
echo "a stored ZIP archive in a tar.gz, its headers compressed: refused, unchanged, unzip -t clean"
# A gzip stream whose later match copies the field's bytes: the copy would
# change too.
"$pe_python" - <<'PY'
import random, zlib
r = random.Random(11)
p = b"COMPILED ON MM/DD/YY - HH:MM"
c = zlib.compressobj(9, zlib.DEFLATED, 31)
out = c.compress(r.randbytes(3000) + p + r.randbytes(3000)) + c.flush(zlib.Z_SYNC_FLUSH)
out += c.compress(b"".join(p + b" again %d\n" % i for i in range(300))) + c.flush()
open("copied.gz", "wb").write(out)
PY
expect_refused_unsupported copied.gz "a gzip stream that copies the field"
gzip -t copied.gz || fail "a gzip stream that copies the field: no longer valid"
echo "a gzip stream whose later match copies the field: refused, unchanged, gzip -t clean"
# Compressors that stored the incompressible bytes as they are: their
# checks cover the field, and are not kept.
for c in "xz -0" "zstd -q -1" "lz4 -q -1"; do
  set -- $c
  $c -c raw.bin >"raw.$1"
  LC_ALL=C grep -a -q -F "$placeholder" "raw.$1" || { echo "skip: $1 compressed the placeholder"; continue; }
  expect_refused_unsupported "raw.$1" "$1 stream"
  $1 -t "raw.$1" 2>/dev/null || fail "$1 stream: no longer valid"
  echo "$1 stream showing the placeholder: refused, unchanged, $1 -t clean"
done
# An RPM package whose payload is stored (w.ufdio): its digests cover the
# field, as rpm -K checks them.
if command -v rpmbuild >/dev/null; then
  mkdir -p rpm/SOURCES
  cp text.txt rpm/SOURCES/
  cat >rpm/nest.rpmbuild <<'RECIPE'
Name: nest
Version: 1
Release: 1
Summary: t
License: MIT
BuildArch: noarch
%define _binary_payload w.ufdio
%description
t
%install
mkdir -p %{buildroot}/usr/share/nest
cp %{_sourcedir}/text.txt %{buildroot}/usr/share/nest/
%files
/usr/share/nest/text.txt
RECIPE
  rpmbuild --quiet --define "_topdir $PWD/rpm" -bb rpm/nest.rpmbuild >/dev/null 2>&1
  cp rpm/RPMS/noarch/nest-1-1.noarch.rpm stored.rpm
  LC_ALL=C grep -a -q -F "$placeholder" stored.rpm || fail "RPM: the payload does not show the placeholder"
  rpm -K --nosignature stored.rpm >/dev/null || fail "RPM: rpm -K fails to begin with"
  expect_refused_unsupported stored.rpm "RPM with a stored payload"
  rpm -K --nosignature stored.rpm >/dev/null || fail "RPM: rpm -K fails after the refusal"
  echo "RPM with a stored payload (w.ufdio): refused, unchanged, rpm -K clean"
else
  echo "skip: the RPM row: no rpmbuild"
fi
# A split archive (zip -s): its first piece, which starts with the
# spanning mark, and its last, whose end record names the disks. (The
# pieces between are bytes of entries with nothing to say what they are.)
head -c 200000 /dev/urandom >big.bin
for where in first last; do
  if [[ $where == first ]]; then cat text.txt big.bin >split.bin; else cat big.bin big.bin text.txt >split.bin; fi
  rm -rf "split-$where" && mkdir "split-$where"
  (cd "split-$where" && zip -q -0 -s 64k split.zip ../split.bin)
  piece=$(cd "split-$where" && LC_ALL=C grep -a -l -F "$placeholder" split.z*)
  [[ $piece == split.z01 && $where == first || $piece == split.zip && $where == last ]] \
    || fail "split archive: the field in $piece, not the $where piece"
  (cd "split-$where" && expect_refused_unsupported "$piece" "the $where piece of a split archive")
  (cd "split-$where" && 7z t split.zip >/dev/null) || fail "the split archive no longer tests clean"
  echo "the $where piece of a split archive ($piece) with the field: refused, unchanged, 7z t clean"
done
