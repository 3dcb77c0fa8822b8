#!/usr/bin/env bash
# Builds the Debian package from a configured build tree and checks what
# it holds: a stripped tool, the header, CMake and pkg-config files, the
# man page and changelog gzipped without name or time stamp, a copyright
# file, and the control fields; and that lintian finds no error or warning.
# usage: package_test.sh BUILD_DIR WORK_DIR [CONFIG]
# PACKAGE_TEST_RUN: the emulator that runs a cross build's packaged tool.
set -euo pipefail
build=$1 work=$2 config=${3:-Release}
read -r -a run <<<"${PACKAGE_TEST_RUN:-}"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

(cd "$work" && cpack -G DEB -C "$config" --config "$build/CPackConfig.cmake" >cpack.log 2>&1) \
  || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/stamptag_1.0.0_*.deb)
dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
for f in ./usr/bin/stamptag ./usr/include/stamptag/build_stamp.h \
         ./usr/lib/cmake/stamptag/stamptagConfig.cmake ./usr/lib/cmake/stamptag/stamptagConfigVersion.cmake \
         ./usr/lib/cmake/stamptag/stamptagTargets.cmake ./usr/share/pkgconfig/stamptag.pc ./usr/share/stamptag/stamptag-stamp.py \
         ./usr/share/man/man1/stamptag.1.gz ./usr/share/doc/stamptag/copyright \
         ./usr/share/doc/stamptag/changelog.gz; do
  grep -qxF "$f" "$work/contents" || fail "package lacks $f"
done
! grep -q 'stamptag\.1$' "$work/contents" || fail "uncompressed man page in the package"
# The stamping helper is data, run through python3 by whoever needs it.
dpkg-deb -c "$deb" | grep -q '^-rw-r--r-- .*/usr/share/stamptag/stamptag-stamp\.py$' \
  || fail "the stamping helper is not a plain 0644 file"

dpkg-deb -x "$deb" "$work/root"
readelf -S "$work/root/usr/bin/stamptag" | grep -q '\.symtab' && fail "tool not stripped"
readelf -S "$work/root/usr/bin/stamptag" | grep -q '\.comment' && fail "tool keeps its .comment section"
# gzip header: byte 3 holds the flags (FNAME = 8), bytes 4-7 the time.
source=$(dirname "$0")/..
for page in usr/share/man/man1/stamptag.1.gz:man/stamptag.1 usr/share/doc/stamptag/changelog.gz:cmake/changelog; do
  packed=$work/root/${page%%:*}
  header=$(od -An -tx1 -N8 "$packed" | tr -d ' \n')
  [[ ${header:0:6} == 1f8b08 ]] || fail "$packed is not gzip: $header"
  (( (0x${header:6:2} & 8) == 0 )) || fail "$packed keeps a file name"
  [[ ${header:8:8} == 00000000 ]] || fail "$packed keeps a time stamp"
  gzip -dc "$packed" | cmp - "$source/${page#*:}" || fail "$packed differs from ${page#*:}"
done

for field in Package Version Maintainer Description Depends; do
  value=$(dpkg-deb -f "$deb" "$field")
  [[ -n $value ]] || fail "control field $field is empty"
done
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "Depends lacks libc6"
# The libc the package asks for must be at least the newest symbol version
# the tool uses.
needed=$(readelf -V "$work/root/usr/bin/stamptag" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
declared=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")
[[ -n $declared && $(printf '%s\n%s\n' "$needed" "$declared" | sort -V | tail -n 1) == "$declared" ]] \
  || fail "Depends '$depends' is older than the GLIBC_$needed the tool needs"
expected_arch=${PACKAGE_TEST_ARCH:-$(dpkg --print-architecture)}
[[ $(dpkg-deb -f "$deb" Architecture) == "$expected_arch" ]] || fail "Architecture is not $expected_arch"
[[ $(basename "$deb") == "stamptag_1.0.0_$expected_arch.deb" ]] || fail "package file is $(basename "$deb")"
"${run[@]}" "$work/root/usr/bin/stamptag" | grep -qx "USAGE: STAMPTAG filename" || fail "packaged tool does not run"
# Debian's own checker; its informational tags are shown, not failed on.
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log"; fail "lintian"; }
[[ -s $work/lintian.log ]] && cat "$work/lintian.log"
echo "package: $(basename "$deb") checked"
