#!/usr/bin/env bash
# Stamped programs stay valid, as tools that no one here wrote check them:
#   PE (MinGW-w64, x86-64 and i686): pefile finds the CheckSum valid after
#   a stamp, and only the field's 28 bytes and the CheckSum's 4 changed; a
#   CheckSum of 0 stays 0; a few hundred stamps at an even and an odd
#   offset each check out; a program signed with osslsigncode is refused,
#   byte-identical, and still verifies.
#   Mach-O (clang-19 and lld, no SDK): after a stamp every page hash is
#   what llvm-objcopy-19 writes when it signs the stamped file again; an
#   unsigned x86_64 slice changes in the field only; a universal file takes
#   one run per slice and ends valid in each; a CMS-signed one is refused.
#   Linux kernel modules signed by sign-file: refused, byte-identical, the
#   signature verifying (openssl cms).
#   ZIP (zip, unzip): stored entries stamped with their CRCs updated, plain,
#   with a data descriptor, ZIP64, after a self-extractor's stub, unzip -t
#   clean; a field in a deflated entry refused; JARs (jar, jarsigner):
#   unsigned stamped, signed refused and still verifying.
#   Firmware: a DFU file's suffix CRC (dfu-suffix -c), a U-Boot legacy
#   image's data and header CRCs (dumpimage); a compressed uImage refused.
# Each part is skipped, saying why, when its tools are missing.
# usage: containers_test.sh SOURCE_DIR TOOL WORK_DIR
# CONTAINER_TEST_RUN: what runs TOOL (wine-run for the Windows tool);
# CONTAINER_TEST_STAMPS: how many SOURCE_DATE_EPOCH values per offset (300).
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 tool=$2 work=$3
read -r -a run <<<"${CONTAINER_TEST_RUN:-}"
stamps=${CONTAINER_TEST_STAMPS:-300}
samples=$src/tests/containers
rm -rf "$work"
mkdir -p "$work"
cd "$work"
ran=0

# shellcheck source=format_lib.sh
source "$src/tests/format_lib.sh"
# U-Boot under qemu judges the firmware images too, where it runs here.
uboot_here=0
[[ -f /usr/lib/u-boot/qemu_arm64/u-boot.bin ]] && command -v qemu-system-aarch64 >/dev/null && uboot_here=1

# ---- PE ------------------------------------------------------------------
pe_python=/usr/bin/python3
pe_why=""
[[ -x $pe_python ]] && "$pe_python" -c 'import pefile' 2>/dev/null || pe_why="no pefile for /usr/bin/python3 (Debian's python3-pefile)"
command -v osslsigncode >/dev/null || pe_why+=" no osslsigncode"
command -v openssl >/dev/null || pe_why+=" no openssl"
if [[ -n $pe_why ]]; then
  echo "skip: PE rows: $pe_why"
else
  pe_check() {  # files...: each one's CheckSum, and whether pefile finds it valid
    "$pe_python" - "$@" <<'PY'
import pefile, sys
for name in sys.argv[1:]:
    pe = pefile.PE(name, fast_load=True)
    print(name, hex(pe.OPTIONAL_HEADER.CheckSum), pe.verify_checksum())
PY
  }
  for compiler in x86_64-w64-mingw32-gcc i686-w64-mingw32-gcc; do
    if ! command -v $compiler >/dev/null; then
      echo "skip: PE rows with $compiler: not installed"
      continue
    fi
    arch=${compiler%%-*}
    for parity in even odd; do
      exe=$arch-$parity.exe
      flags=(-O2)
      [[ $parity == odd ]] && flags+=(-DODD)
      $compiler "${flags[@]}" -o "$exe" "$samples/pe_hello.c"
      at=$(field_of "$exe")
      [[ $parity == even && $((at % 2)) == 0 || $parity == odd && $((at % 2)) == 1 ]] \
        || fail "$exe: field at $at, not $parity"
      [[ $(pe_check "$exe") == "$exe "0x*" True" && $(pe_check "$exe") != *" 0x0 "* ]] \
        || fail "$exe: the linker wrote no valid CheckSum: $(pe_check "$exe")"
      # One stamp: the CheckSum checks out; the field and the CheckSum alone changed.
      cp "$exe" one.exe
      expect_stamp one.exe
      [[ $(pe_check one.exe) == *" True" ]] || fail "$exe: after a stamp, $(pe_check one.exe)"
      checksum_at=$("$pe_python" -c 'import pefile, sys; print(pefile.PE(sys.argv[1], fast_load=True).OPTIONAL_HEADER.get_file_offset() + 64)' "$exe")
      outside=$(differing "$exe" one.exe | awk -v f="$at" -v c="$checksum_at" '!($1 >= f && $1 < f + 28) && !($1 >= c && $1 < c + 4)' | wc -l)
      [[ $outside == 0 ]] || fail "$exe: $outside bytes changed outside the field and the CheckSum"
      # Many stamps, each a fresh copy: the ones'-complement sum's edge cases.
      names=()
      for ((i = 0; i < stamps; ++i)); do
        cp "$exe" "s$i.exe"
        epoch=$(( (i * 7919 * 86400 + i * 3607) % 4102444800 ))
        expect_stamp "s$i.exe" SOURCE_DATE_EPOCH=$epoch
        names+=("s$i.exe")
      done
      bad=$(pe_check "${names[@]}" | grep -cv ' True$' || true)
      [[ $bad == 0 ]] || fail "$exe: $bad of $stamps stamps left an invalid CheckSum"
      rm -f s*.exe
      echo "$exe: field at $at; one stamp and $stamps more: every CheckSum valid (pefile)"
    done
    # A CheckSum of 0 stays 0.
    "$pe_python" -c 'import pefile, sys; p = pefile.PE(sys.argv[1]); p.OPTIONAL_HEADER.CheckSum = 0; p.write(sys.argv[2])' \
      "$arch-even.exe" zero.exe
    cp zero.exe zero-before.exe
    expect_stamp zero.exe
    [[ $(pe_check zero.exe) == "zero.exe 0x0 "* ]] || fail "zero CheckSum: $(pe_check zero.exe)"
    [[ $(differing zero-before.exe zero.exe | wc -l) -le 28 ]] || fail "zero CheckSum: more than the field changed"
    echo "$arch: a CheckSum of 0 stays 0"
    # Signed: refused, nothing written, the signature still verifies.
    if [[ ! -f cert.pem ]]; then
      openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 \
        -subj "/CN=stamptag test" -addext "keyUsage=critical,digitalSignature" \
        -addext "extendedKeyUsage=codeSigning" >openssl.log 2>&1 || { cat openssl.log; fail "openssl req"; }
    fi
    osslsigncode sign -certs cert.pem -key key.pem -h sha256 -n stamptag-test \
      -in "$arch-even.exe" -out signed.exe >sign.log 2>&1 || { cat sign.log; fail "osslsigncode sign"; }
    osslsigncode verify -CAfile cert.pem -in signed.exe >verify.log 2>&1 || { cat verify.log; fail "signed: does not verify before the stamp"; }
    expect_refused_signed signed.exe signed
    osslsigncode verify -CAfile cert.pem -in signed.exe >verify.log 2>&1 || { cat verify.log; fail "signed: no longer verifies"; }
    echo "$arch: an Authenticode-signed program is refused, unchanged, and still verifies (osslsigncode)"
    ran=1
  done
fi

# ---- Mach-O --------------------------------------------------------------
macho_why=""
for t in clang-19 llvm-objcopy-19 llvm-lipo-19 ld64.lld-19 python3; do
  command -v $t >/dev/null || macho_why+=" no $t"
done
if [[ -n $macho_why ]]; then
  echo "skip: Mach-O rows:$macho_why (Debian's clang-19, lld-19, llvm-19)"
else
  # A sample, passed once through llvm-objcopy, which signs it as it signs
  # any file: normalised to the oracle's own layout, and named "s" in a
  # directory of its own, as the signature's identifier is the file's name.
  macho() {  # target name [-D...] [linker flags]: makes norm-NAME/s
    local target=$1 name=$2
    shift 2
    clang-19 --target="$target" -fuse-ld=lld -nostdlib "$@" "$samples/macho_hello.c" \
      "$samples/libSystem.tbd" -o "raw-$name"
    mkdir -p "norm-$name"
    llvm-objcopy-19 "raw-$name" "norm-$name/s"
  }
  # The oracle: llvm-objcopy signs the stamped file anew; the file must come
  # out byte-identical, page hashes and all.
  expect_objcopy_agrees() {  # dir/name (stamped; objcopy names the signature by basename)
    mkdir -p oracle
    llvm-objcopy-19 "$1" "oracle/${1##*/}"
    cmp "$1" "oracle/${1##*/}" || fail "$1: llvm-objcopy's signature differs from the stamped file's"
  }
  for case in "plain:" "straddle:-DSTRADDLE" "last:-DLAST"; do
    name=${case%%:*} flag=${case#*:}
    macho arm64-apple-macos11 "arm64-$name" $flag
    mkdir -p "st-$name"
    cp "norm-arm64-$name/s" "st-$name/s"
    at=$(field_of "st-$name/s")
    expect_stamp "st-$name/s" SOURCE_DATE_EPOCH=1700000000
    expect_objcopy_agrees "st-$name/s"
    echo "arm64, field at $at ($name): every page hash as llvm-objcopy-19 signs it"
  done
  # An unsigned x86_64 program changes in the field only.
  macho x86_64-apple-macos11 x86-unsigned
  cp norm-x86-unsigned/s x86.bin
  expect_stamp x86.bin
  changed=$(differing norm-x86-unsigned/s x86.bin)
  at=$(field_of norm-x86-unsigned/s)
  [[ -n $changed ]] && ! awk -v f="$at" '$1 < f || $1 >= f + 28 { bad = 1 } END { exit !bad }' <<<"$changed" \
    || fail "unsigned x86_64: bytes outside the field changed"
  echo "x86_64, unsigned: only the field changed"
  # A universal file: one run per slice, each slice valid after.
  macho x86_64-apple-macos11 x86-signed -Wl,-adhoc_codesign
  llvm-lipo-19 -create norm-x86-signed/s norm-arm64-plain/s -output raw-fat
  mkdir -p fat
  llvm-objcopy-19 raw-fat fat/s
  expect_stamp fat/s SOURCE_DATE_EPOCH=1700000000
  expect_stamp fat/s SOURCE_DATE_EPOCH=1700000000
  out=$(stamp fat/s)
  [[ $out == *"Could not find target in fat/s" ]] || fail "universal: a third run printed '$out'"
  expect_objcopy_agrees fat/s
  echo "universal (x86_64 + arm64): two runs, both slices stamped and valid"
  # CMS-signed: refused, unchanged.
  python3 "$samples/add_cms.py" norm-arm64-plain/s cms.bin
  expect_refused_signed cms.bin CMS-signed
  echo "arm64 with a CMS signature: refused, unchanged"
  ran=1
fi

# ---- Linux kernel module, signed by the kernel's own sign-file ---------
sign_file=/usr/lib/linux-kbuild-6.1/scripts/sign-file
if [[ ! -x $sign_file ]] || ! command -v openssl >/dev/null || ! command -v gcc >/dev/null; then
  echo "skip: kernel module rows: no $sign_file (Debian's linux-kbuild-6.1), openssl or gcc"
else
  printf 'const char field[] = "COMPILED ON MM/DD/YY - HH:MM";\n' >module.c
  gcc -c -o module.ko module.c
  openssl req -new -x509 -nodes -newkey rsa:2048 -keyout module-key.pem -out module-cert.pem \
    -days 2 -subj /CN=stamptag-test >/dev/null 2>&1
  "$sign_file" sha256 module-key.pem module-cert.pem module.ko
  # The signature as the kernel checks it: the PKCS#7 blob before the
  # 12-byte info and the marker, over every byte before the blob.
  module_verifies() {  # file
    python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
marker = b"~Module signature appended~\n"
assert data.endswith(marker)
info = data[-len(marker) - 12:-len(marker)]
sig_len = struct.unpack(">I", info[8:12])[0]
end = len(data) - len(marker) - 12
open("module.sig", "wb").write(data[end - sig_len:end])
open("module.content", "wb").write(data[:end - sig_len])
PY
    openssl cms -verify -binary -inform DER -in module.sig -content module.content \
      -certfile module-cert.pem -CAfile module-cert.pem -purpose any -out /dev/null >/dev/null 2>&1
  }
  module_verifies module.ko || fail "kernel module: sign-file's signature does not verify to begin with"
  expect_refused_signed module.ko "signed kernel module"
  module_verifies module.ko || fail "kernel module: the signature no longer verifies"
  echo "signed kernel module (sign-file): refused, unchanged, the signature verifies (openssl)"
  ran=1
fi

# ---- ZIP, JAR: unzip -t and jarsigner judge -----------------------------
if ! command -v zip >/dev/null || ! command -v unzip >/dev/null; then
  echo "skip: ZIP rows: no zip or unzip"
else
  mkdir -p zipdir
  printf 'head COMPILED ON MM/DD/YY - HH:MM tail\n' >zipdir/field.txt
  head -c 3000 /dev/urandom >zipdir/noise.bin
  # The stamped archive tests clean, and unzipped, holds the stamp.
  expect_zip_stamped() {  # archive what
    cp "$1" "$1.before"
    expect_stamp "$1"
    unzip -tq "$1" >unzip.log 2>&1 || { cat unzip.log; fail "$2: unzip -t after the stamp"; }
    unzip -p "$1" field.txt | LC_ALL=C grep -q -E 'head COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2} tail' \
      || fail "$2: the entry does not read as stamped"
  }
  (cd zipdir && zip -q -0 ../stored.zip noise.bin field.txt)
  expect_zip_stamped stored.zip "stored entry"
  (cd zipdir && zip -q -0 -fd ../descriptor.zip noise.bin field.txt)
  expect_zip_stamped descriptor.zip "stored entry with a data descriptor"
  (cd zipdir && zip -q -0 -fz ../zip64.zip noise.bin field.txt)
  expect_zip_stamped zip64.zip "ZIP64"
  # ZIP64 with both sizes in the central extra field, as Python's zipfile
  # writes entries past 4 GiB (its limit lowered here, so that a small
  # deflated entry before the field's carries them, and they differ).
  /usr/bin/python3 - <<'PY'
import zipfile
zipfile.ZIP64_LIMIT = 1000
with zipfile.ZipFile("both64.zip", "w") as z:
    z.writestr("zeros.bin", bytes(100000), compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("field.txt", b"x" * 2000 + b"head COMPILED ON MM/DD/YY - HH:MM tail\n")
PY
  expect_zip_stamped both64.zip "ZIP64, both sizes in the central extra field"
  # A self-extractor: a stub before the archive, its offsets adjusted.
  head -c 5000 /dev/urandom >sfx.zip
  cat stored.zip.before >>sfx.zip
  zip -q -A sfx.zip
  expect_zip_stamped sfx.zip "after a stub (zip -A)"
  # ZIP64 after a stub that cat put in front, the offsets not adjusted:
  # unzip warns of the prepended bytes and reads on; so does the tool.
  head -c 5000 /dev/urandom >cat64.zip
  cat zip64.zip.before >>cat64.zip
  expect_stamp cat64.zip
  unzip -tq cat64.zip >unzip.log 2>&1 || true
  grep -q "No errors detected in compressed data" unzip.log && ! grep -q "bad CRC" unzip.log \
    || { cat unzip.log; fail "ZIP64 after a stub by cat: unzip -t finds a bad CRC"; }
  # In a compressed entry's data (incompressible bytes around it, which
  # deflate stores as they are): refused, unchanged.
  head -c 20000 /dev/urandom >zipdir/field.txt
  printf 'COMPILED ON MM/DD/YY - HH:MM' >>zipdir/field.txt
  head -c 20000 /dev/urandom >>zipdir/field.txt
  (cd zipdir && zip -q -6 ../deflated.zip field.txt)
  if LC_ALL=C grep -a -q -F 'COMPILED ON MM/DD/YY - HH:MM' deflated.zip; then
    expect_refused_unsupported deflated.zip "deflated entry"
    unzip -tq deflated.zip >/dev/null || fail "deflated entry: unzip -t fails"
    echo "a field in a deflated entry: refused, unchanged"
  fi
  echo "ZIP: stored entries (plain, with a data descriptor, ZIP64, after a stub) stamped, unzip -t clean"
  if command -v jar >/dev/null && command -v jarsigner >/dev/null && command -v keytool >/dev/null; then
    printf 'head COMPILED ON MM/DD/YY - HH:MM tail\n' >zipdir/field.txt
    (cd zipdir && jar --create --file ../app.jar --no-compress field.txt)
    cp app.jar unsigned.jar
    expect_zip_stamped unsigned.jar "unsigned JAR"
    keytool -genkeypair -keystore jar.p12 -storetype PKCS12 -storepass stamptag -alias k -keyalg RSA \
      -keysize 2048 -dname CN=stamptag-test -validity 2 >/dev/null 2>&1
    jarsigner -keystore jar.p12 -storepass stamptag app.jar k >/dev/null 2>&1
    jarsigner -verify app.jar | grep "jar verified" >/dev/null || fail "signed JAR: does not verify to begin with"
    expect_refused_signed app.jar "signed JAR"
    jarsigner -verify app.jar | grep "jar verified" >/dev/null || fail "signed JAR: no longer verifies"
    # Its signature files renamed in another case: Java still finds them,
    # and the signature still covers the field.
    for renamed in lower mixed; do
      /usr/bin/python3 - app.jar "$renamed.jar" "$renamed" <<'PY'
import sys, zipfile
source, target, how = sys.argv[1:]
with zipfile.ZipFile(source) as a, zipfile.ZipFile(target, "w") as b:
    for info in a.infolist():
        name = info.filename
        if name.upper().startswith("META-INF/K."):
            name = name.lower() if how == "lower" else "META-INF/K." + name.rsplit(".", 1)[1].capitalize()
        out = zipfile.ZipInfo(name, info.date_time)
        out.compress_type = info.compress_type
        b.writestr(out, a.read(info.filename))
PY
      jarsigner -verify "$renamed.jar" | grep "jar verified" >/dev/null || fail "JAR with $renamed-case signature files: does not verify to begin with"
      expect_refused_signed "$renamed.jar" "JAR with $renamed-case signature files"
      jarsigner -verify "$renamed.jar" | grep "jar verified" >/dev/null || fail "JAR with $renamed-case signature files: no longer verifies"
    done
    echo "JAR: unsigned and stored, stamped, unzip -t clean; signed (jarsigner), its signature files named in any case, refused, unchanged, still verifies"
  else
    echo "skip: JAR rows: no jar, jarsigner or keytool (openjdk-17-jdk-headless)"
  fi
  # APKs as apksigner signs them: with the APK Signing Block (v2 and v3
  # schemes), and with the v1 scheme alone (JAR signature files).
  if command -v apksigner >/dev/null && command -v keytool >/dev/null; then
    printf 'head COMPILED ON MM/DD/YY - HH:MM tail\n' >zipdir/field.txt
    printf 'manifest' >zipdir/AndroidManifest.xml
    (cd zipdir && zip -q -0 ../app.apk AndroidManifest.xml field.txt)
    [[ -f jar.p12 ]] || keytool -genkeypair -keystore jar.p12 -storetype PKCS12 -storepass stamptag -alias k \
      -keyalg RSA -keysize 2048 -dname CN=stamptag-test -validity 2 >/dev/null 2>&1
    cp app.apk unsigned.apk
    expect_zip_stamped unsigned.apk "unsigned APK"
    for scheme in "block:" "v1:--v2-signing-enabled false --v3-signing-enabled false"; do
      name=${scheme%%:*}
      # shellcheck disable=SC2086 # the flags are words
      apksigner sign --ks jar.p12 --ks-pass pass:stamptag --min-sdk-version 24 ${scheme#*:} \
        --out "apk-$name.apk" app.apk
      apksigner verify --min-sdk-version 24 "apk-$name.apk" || fail "APK ($name): does not verify to begin with"
      expect_refused_signed "apk-$name.apk" "signed APK ($name)"
      apksigner verify --min-sdk-version 24 "apk-$name.apk" || fail "APK ($name): no longer verifies"
    done
    echo "APK: unsigned, stamped, unzip -t clean; signed by apksigner (Signing Block; v1 alone), refused, unchanged, still verifies"
  else
    echo "skip: APK rows: no apksigner (Debian's apksigner) or keytool"
  fi
  ran=1
fi

# ---- firmware: DFU suffix (dfu-suffix), U-Boot legacy image (mkimage) --
head -c 3000 /dev/urandom >fw.bin
printf 'COMPILED ON MM/DD/YY - HH:MM' >>fw.bin
head -c 1000 /dev/urandom >>fw.bin
if command -v dfu-suffix >/dev/null; then
  cp fw.bin fw.dfu
  dfu-suffix -v 0x1234 -p 0x5678 -a fw.dfu >/dev/null
  dfu-suffix -c fw.dfu >/dev/null || fail "DFU: dfu-suffix finds its own suffix bad"
  expect_stamp fw.dfu
  dfu-suffix -c fw.dfu >dfu.log 2>&1 || { cat dfu.log; fail "DFU: the suffix CRC does not match after the stamp"; }
  echo "DFU file: stamped, dfu-suffix -c finds the suffix CRC valid"
  # A DFU suffix after a ZIP archive: the ZIP's CRCs and the suffix's CRC.
  if [[ -f stored.zip.before ]]; then
    cp stored.zip.before zipped.dfu
    dfu-suffix -v 0x1234 -p 0x5678 -a zipped.dfu >/dev/null
    expect_stamp zipped.dfu
    dfu-suffix -c zipped.dfu >dfu.log 2>&1 || { cat dfu.log; fail "DFU after a ZIP: the suffix CRC does not match"; }
    unzip -tq zipped.dfu >unzip.log 2>&1 || true
    grep -q "No errors detected in compressed data" unzip.log && ! grep -q "bad CRC" unzip.log \
      || { cat unzip.log; fail "DFU after a ZIP: the ZIP's CRC is stale"; }
    echo "DFU suffix after a ZIP archive: stamped, dfu-suffix -c and unzip -t both content"
  fi
  ran=1
else
  echo "skip: DFU rows: no dfu-suffix (Debian's dfu-util)"
fi
if command -v mkimage >/dev/null && command -v dumpimage >/dev/null; then
  # dumpimage lists a legacy image as such only when both CRCs check out.
  # And U-Boot, where it runs under qemu here.
  uimage_valid() { dumpimage -l "$1" 2>&1 | grep "^Image Name:" >/dev/null && { ((uboot_here == 0)) || uboot_ok "$1"; }; }
  mkimage -A arm -O linux -T kernel -C none -a 0x8000 -e 0x8000 -n fw -d fw.bin data.img >/dev/null
  mkimage -A arm -O linux -T kernel -C none -a 0x8000 -e 0x8000 -n 'COMPILED ON MM/DD/YY - HH:MM' \
    -d fw.bin name.img >/dev/null
  for img in data.img name.img; do
    uimage_valid "$img" || fail "uImage $img: not valid to begin with"
    expect_stamp "$img"
    uimage_valid "$img" || { dumpimage -l "$img"; fail "uImage $img: a CRC does not check out after the stamp"; }
  done
  [[ $(dumpimage -l name.img | sed -n 's/^Image Name: *//p') =~ ^COMPILED\ ON\ [0-9]{2}/ ]] || fail "uImage name: not stamped"
  # The edges: a name of the header's whole 32 bytes ending in the field
  # (the header's CRC kept right), and the field just past the payload's
  # end, in what follows the image (no CRC covers it): both stamped.
  head -c 4096 /dev/urandom | tr -d 'CO' >plain-fw.bin
  mkimage -A arm -O linux -T kernel -C none -a 0x8000 -e 0x8000 -n 'v1: COMPILED ON MM/DD/YY - HH:MM' \
    -d plain-fw.bin full-name.img >/dev/null
  [[ $(field_of full-name.img) == 36 ]] || fail "uImage: the 32-byte name does not end the header"
  uimage_valid full-name.img || fail "uImage full-name.img: not valid to begin with"
  expect_stamp full-name.img
  uimage_valid full-name.img || { dumpimage -l full-name.img; fail "uImage full-name.img: a CRC does not check out after the stamp"; }
  # (dumpimage takes no image with bytes after it: the image itself is
  # judged, cut from the file.)
  mkimage -A arm -O linux -T kernel -C none -a 0x8000 -e 0x8000 -n fw -d plain-fw.bin trailing.img >/dev/null
  image_size=$(stat -c %s trailing.img)
  printf 'COMPILED ON MM/DD/YY - HH:MM' >>trailing.img
  expect_stamp trailing.img
  head -c "$image_size" trailing.img >trailing-image.img
  uimage_valid trailing-image.img || { dumpimage -l trailing-image.img; fail "uImage with a field after it: the image no longer checks out"; }
  [[ $(tail -c 28 trailing.img) =~ ^COMPILED\ ON\ [0-9]{2}/ ]] || fail "uImage with a field after it: not stamped"
  # A compressed payload: refused, unchanged.
  gzip -9nc fw.bin >fw.gz
  cat fw.bin >>fw.gz  # the placeholder where the tool finds it, in the payload
  mkimage -A arm -O linux -T kernel -C gzip -a 0x8000 -e 0x8000 -n fw -d fw.gz gz.img >/dev/null
  expect_refused_unsupported gz.img "uImage, gzip"
  echo "U-Boot legacy images: a field in the payload, in the name, in a 32-byte name that ends the header and just past the payload stamped, both CRCs valid (dumpimage); a compressed payload refused"
  ran=1
else
  echo "skip: uImage rows: no mkimage or dumpimage (Debian's u-boot-tools)"
fi
# ---- U-Boot FIT images: mkimage remakes the stamped file byte for byte --
if command -v mkimage >/dev/null && command -v dumpimage >/dev/null && command -v dtc >/dev/null &&
  command -v openssl >/dev/null; then
  fit_its() {  # description payload algorithm...: an .its over the payload
    printf '/dts-v1/;\n/ {\n  description = "%s";\n  #address-cells = <1>;\n' "$1"
    printf '  images {\n    kernel-1 {\n      data = /incbin/("%s");\n' "$2"
    printf '      type = "kernel"; arch = "arm"; os = "linux"; compression = "none";\n'
    printf '      load = <0x8000>; entry = <0x8000>;\n'
    shift 2
    local n=1
    for algo in "$@"; do
      printf '      hash-%d { algo = "%s"; };\n' $n "$algo"
      n=$((n + 1))
    done
    printf '    };\n  };\n  configurations {\n    default = "conf-1";\n    conf-1 { kernel = "kernel-1"; };\n  };\n};\n'
  }
  algos=(crc32 crc16-ccitt md5 sha1 sha256 sha384 sha512)
  # The oracle: mkimage makes the FIT anew from the stamped payload (as
  # dumpimage extracts it), at the same time; it must come out
  # byte-identical, every hash computed by mkimage.
  for layout in "embedded:" "external:-E" "at a position:-E -p 0x2000"; do
    name=${layout%%:*} flags=${layout#*:}
    fit_its fit fw.bin "${algos[@]}" >fit.its
    # shellcheck disable=SC2086 # the flags are words
    SOURCE_DATE_EPOCH=1700000000 mkimage $flags -f fit.its fit.itb >/dev/null
    expect_stamp fit.itb SOURCE_DATE_EPOCH=1700000000
    dumpimage -T flat_dt -p 0 -o payload.bin fit.itb >/dev/null
    fit_its fit payload.bin "${algos[@]}" >again.its
    # shellcheck disable=SC2086
    SOURCE_DATE_EPOCH=1700000000 mkimage $flags -f again.its again.itb >/dev/null
    cmp fit.itb again.itb || fail "FIT, $name data: mkimage's hashes of the stamped payload differ"
    ((uboot_here == 0)) || uboot_ok fit.itb || fail "FIT, $name data: U-Boot finds a hash wrong"
    LC_ALL=C grep -a -q -F 'COMPILED ON MM/DD/YY - HH:MM' fit.itb && fail "FIT $name: the placeholder is left"
    echo "FIT, $name data: stamped; every hash (${algos[*]}) as mkimage makes it, byte for byte"
  done
  # In the tree, not a payload: no hash covers it, and mkimage -F, which
  # computes every hash of a copy anew, changes nothing that dtc reads.
  fit_its 'COMPILED ON MM/DD/YY - HH:MM' fw.bin sha256 >tree.its
  mkimage -f tree.its tree.itb >/dev/null
  expect_stamp tree.itb
  expect_stamp tree.itb
  cp tree.itb tree.rehashed
  mkimage -F tree.rehashed >/dev/null || fail "FIT, description: mkimage -F fails"
  diff <(dtc -q -I dtb -O dts tree.itb) <(dtc -q -I dtb -O dts tree.rehashed) >/dev/null \
    || fail "FIT, description and payload: mkimage -F computes another hash"
  echo "FIT: the description, then the payload, stamped; mkimage -F computes the same tree"
  # Signed (mkimage -k -K -r): refused, unchanged.
  mkdir -p fitkeys
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out fitkeys/dev.key 2>/dev/null
  openssl req -batch -new -x509 -key fitkeys/dev.key -out fitkeys/dev.crt -subj /CN=dev 2>/dev/null
  sed -e 's/hash-1 { algo = "sha256"; };/hash-1 { algo = "sha256"; };\n      signature-1 { algo = "sha256,rsa2048"; key-name-hint = "dev"; };/' \
    -e 's/conf-1 { kernel = "kernel-1"; };/conf-1 { kernel = "kernel-1"; signature-1 { algo = "sha256,rsa2048"; key-name-hint = "dev"; sign-images = "kernel"; }; };/' \
    <(fit_its fit fw.bin sha256) >signed.its
  printf '/dts-v1/; / { };\n' | dtc -q -O dtb -o pub.dtb -
  mkimage -f signed.its -k fitkeys -K pub.dtb -r signed.itb >/dev/null
  expect_refused_signed signed.itb "signed FIT"
  echo "FIT with signature nodes (mkimage -k -r): refused, unchanged"
  ran=1
else
  echo "skip: FIT rows: no mkimage (u-boot-tools), dtc (device-tree-compiler) or openssl"
fi

# ---- cabinet files: cabextract -t and osslsigncode judge ----------------
if command -v gcab >/dev/null && command -v cabextract >/dev/null; then
  mkdir -p cabdir
  head -c 40000 /dev/urandom >cabdir/noise.bin
  # The field in the folder's third 32 KiB data block, in a second file;
  # a file that spans blocks has a block header between its pieces.
  { head -c 30000 /dev/urandom; printf 'COMPILED ON MM/DD/YY - HH:MM'; head -c 5000 /dev/urandom; } >cabdir/field.bin
  (cd cabdir && gcab -c ../plain.cab noise.bin field.bin)
  cabextract -t plain.cab >/dev/null || fail "cabinet: cabextract -t fails to begin with"
  expect_stamp plain.cab
  cabextract -t plain.cab >cab.log 2>&1 || { cat cab.log; fail "cabinet: cabextract -t fails after the stamp"; }
  cabextract -q -p -F field.bin plain.cab | LC_ALL=C grep -a -q -E 'COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}' \
    || fail "cabinet: the file does not read as stamped"
  echo "cabinet (gcab), the field in a data block: stamped, its checksum valid (cabextract -t)"
  # Compressed (MSZIP): refused, unchanged, when the placeholder shows.
  { head -c 20000 /dev/urandom; printf 'COMPILED ON MM/DD/YY - HH:MM'; head -c 20000 /dev/urandom; } >cabdir/field.bin
  (cd cabdir && gcab -c -z ../zipped.cab field.bin)
  if LC_ALL=C grep -a -q -F 'COMPILED ON MM/DD/YY - HH:MM' zipped.cab; then
    expect_refused_unsupported zipped.cab "MSZIP cabinet"
    echo "cabinet, MSZIP: refused, unchanged"
  fi
  if command -v osslsigncode >/dev/null && command -v openssl >/dev/null; then
    (cd cabdir && gcab -c ../unsigned.cab field.bin)
    openssl req -batch -x509 -newkey rsa:2048 -nodes -keyout cab.key -out cab.crt -subj "/CN=stamptag test" \
      -days 2 -addext extendedKeyUsage=codeSigning 2>/dev/null
    osslsigncode sign -certs cab.crt -key cab.key -h sha256 -in unsigned.cab -out signed.cab >/dev/null
    osslsigncode verify -CAfile cab.crt -in signed.cab >/dev/null 2>&1 || fail "signed cabinet: does not verify to begin with"
    expect_refused_signed signed.cab "signed cabinet"
    osslsigncode verify -CAfile cab.crt -in signed.cab >/dev/null 2>&1 || fail "signed cabinet: no longer verifies"
    echo "cabinet signed by osslsigncode: refused, unchanged, still verifies"
  fi
  ran=1
else
  echo "skip: cabinet rows: no gcab or cabextract"
fi
# ---- PNG (pngcheck), cpio with sums (GNU cpio), Debian packages ---------
if command -v pngcheck >/dev/null && command -v python3 >/dev/null; then
  # A PNG whose tEXt chunk holds the placeholder, its CRCs right.
  python3 - <<'PY'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
raw = b"".join(b"\0" + bytes(range(16 * 3)) for _ in range(16))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
png += chunk(b"tEXt", b"Comment\0built COMPILED ON MM/DD/YY - HH:MM here") + chunk(b"IDAT", zlib.compress(raw))
open("image.png", "wb").write(png + chunk(b"IEND", b""))
PY
  pngcheck -q image.png >/dev/null || fail "PNG: pngcheck fails to begin with"
  expect_stamp image.png
  pngcheck image.png >png.log 2>&1 || { cat png.log; fail "PNG: pngcheck fails after the stamp"; }
  echo "PNG, the field in a tEXt chunk: stamped, its CRC valid (pngcheck)"
  ran=1
else
  echo "skip: PNG rows: no pngcheck"
fi
if cpio --version 2>/dev/null | grep GNU >/dev/null; then
  mkdir -p cpiodir
  printf 'head COMPILED ON MM/DD/YY - HH:MM tail\n' >cpiodir/field.txt
  head -c 3000 /dev/urandom >cpiodir/noise.bin
  (cd cpiodir && printf 'noise.bin\nfield.txt\n' | cpio -o -H crc --quiet >../sums.cpio)
  (cd cpiodir && printf 'noise.bin\nfield.txt\n' | cpio -o -H newc --quiet >../newc.cpio)
  for archive in sums.cpio newc.cpio; do
    expect_stamp "$archive"
    cpio -i --only-verify-crc --quiet <"$archive" >cpio.log 2>&1
    grep -q "checksum error" cpio.log && { cat cpio.log; fail "cpio $archive: a checksum error after the stamp"; }
    (mkdir -p "out-$archive" && cd "out-$archive" && cpio -i --quiet <"../$archive" field.txt)
    LC_ALL=C grep -q -E 'COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}' "out-$archive/field.txt" \
      || fail "cpio $archive: the member does not read as stamped"
  done
  echo "cpio: with sums (-H crc) stamped, no checksum error (cpio --only-verify-crc); newc stamped plain"
  ran=1
fi
if command -v dpkg-deb >/dev/null; then
  mkdir -p debroot/DEBIAN debroot/usr/bin
  printf 'Package: stamped\nVersion: 1\nArchitecture: all\nMaintainer: t <t@example.org>\nDescription: t\n' \
    >debroot/DEBIAN/control
  printf 'head COMPILED ON MM/DD/YY - HH:MM tail\n' >debroot/usr/bin/app
  (cd debroot && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
  dpkg-deb -Znone --root-owner-group --build debroot package.deb >/dev/null
  expect_refused_unsupported package.deb "Debian package"
  echo "Debian package, the field in data.tar (md5sums covers it): refused, unchanged"
  ran=1
fi
# ---- two formats over one field: both kept right, or refused ---------------
if command -v zip >/dev/null && command -v unzip >/dev/null; then
  mkdir -p layer
  printf 'head COMPILED ON MM/DD/YY - HH:MM tail\n' >layer/f.txt
  (cd layer && zip -q -0 ../inner.zip f.txt)
  # A self-extractor: a MinGW program, a stored ZIP after it, its CheckSum
  # made over the whole file; stamped, pefile and unzip -t both content.
  if [[ -z $pe_why ]] && command -v x86_64-w64-mingw32-gcc >/dev/null; then
    x86_64-w64-mingw32-gcc -O2 -DNO_FIELD -o stub.exe "$samples/pe_hello.c"
    cat stub.exe inner.zip >sfx.exe
    zip -q -A sfx.exe
    "$pe_python" - sfx.exe <<'PY'
import pefile, sys
pe = pefile.PE(sys.argv[1])
pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
data = pe.write()
open(sys.argv[1], "wb").write(data)
PY
    [[ $(pe_check sfx.exe) == *" True" ]] || fail "self-extractor: no valid CheckSum to begin with"
    expect_stamp sfx.exe
    [[ $(pe_check sfx.exe) == *" True" ]] || fail "self-extractor: the CheckSum does not check out after the stamp"
    unzip -tq sfx.exe >/dev/null 2>&1 || fail "self-extractor: unzip -t fails after the stamp"
    echo "self-extractor (MinGW program, stored ZIP after it): stamped, pefile's CheckSum and unzip -t both valid"
  fi
  if command -v mkimage >/dev/null; then
    mkimage -A arm -O linux -T kernel -C none -a 0x8000 -e 0x8000 -n fw -d inner.zip zipped.img >/dev/null
    expect_stamp zipped.img
    dumpimage -l zipped.img | grep "^Image Name:" >/dev/null || fail "a ZIP as a uImage's payload: no longer valid"
    tail -c +65 zipped.img >zipped-payload.zip
    unzip -tq zipped-payload.zip >/dev/null || fail "a ZIP as a uImage's payload: unzip -t fails after the stamp"
    echo "a stored ZIP as a uImage's payload: stamped, both CRCs valid (dumpimage), unzip -t clean"
    if command -v dtc >/dev/null && command -v gzip >/dev/null; then
      # A compressed FIT image whose stream shows the placeholder (stored
      # by gzip, the bytes incompressible).
      { head -c 3000 /dev/urandom; printf 'COMPILED ON MM/DD/YY - HH:MM'; head -c 3000 /dev/urandom; } | gzip -1 >fw.gz
      if LC_ALL=C grep -a -q -F 'COMPILED ON MM/DD/YY - HH:MM' fw.gz; then
        fit_its fit fw.gz sha256 | sed 's/compression = "none"/compression = "gzip"/' >gz.its
        mkimage -f gz.its gz.itb >/dev/null
        expect_refused_unsupported gz.itb "a gzip FIT image"
        echo "a FIT image compressed with gzip: refused, unchanged"
      fi
    fi
  fi
  ran=1
fi
if cpio --version 2>/dev/null | grep GNU >/dev/null; then
  # Archives end to end, as an initramfs is: the field in the second,
  # with sums, after one without.
  mkdir -p cat1 cat2
  head -c 3000 /dev/urandom >cat1/n
  printf 'head COMPILED ON MM/DD/YY - HH:MM tail\n' >cat2/field.txt
  (cd cat1 && printf 'n\n' | cpio -o -H newc --quiet >../first.cpio)
  (cd cat2 && printf 'field.txt\n' | cpio -o -H crc --quiet >../second.cpio)
  cat first.cpio second.cpio >joined.cpio
  expect_stamp joined.cpio
  tail -c +$(($(stat -c %s first.cpio) + 1)) joined.cpio | cpio -i --only-verify-crc --quiet >cpio.log 2>&1
  grep -q "checksum error" cpio.log && { cat cpio.log; fail "cpio archives end to end: the second's sum is stale"; }
  echo "cpio archives end to end: the field in the second, its sum valid (cpio --only-verify-crc)"
fi
((ran)) || { echo "SKIP: no container tools here"; exit 77; }
