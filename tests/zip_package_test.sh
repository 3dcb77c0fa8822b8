#!/usr/bin/env bash
# Builds the Windows zip from a configured build tree and checks it: one
# top-level folder holding the tool, the header, the CMake and pkg-config
# files, the stamping helper, the man page and the docs; a tool that needs
# no MinGW DLL; and the packaged tool, run through the emulator, stamps a
# file.
# usage: zip_package_test.sh BUILD_DIR WORK_DIR CONFIG EMULATOR...
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
build=$1 work=$2 config=$3
shift 3
emulator=("$@")
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

(cd "$work" && cpack -G ZIP -C "$config" --config "$build/CPackConfig.cmake" >cpack.log 2>&1) \
  || { cat "$work/cpack.log"; fail "cpack"; }
zip=$work/stamptag-1.4.2-win64.zip
[[ -f $zip ]] || { ls "$work"; fail "no stamptag-1.4.2-win64.zip"; }
(cd "$work" && cmake -E tar tf "$zip") >"$work/contents"
# One top-level folder, so that unzipping spills nothing beside it.
top=stamptag-1.4.2-win64
[[ -z $(grep -v "^$top/" "$work/contents" || true) ]] || { cat "$work/contents"; fail "zip has files outside $top/"; }
for f in bin/stamptag.exe include/stamptag/build_stamp.h lib/cmake/stamptag/stamptagConfig.cmake \
         lib/cmake/stamptag/stamptagConfigVersion.cmake lib/cmake/stamptag/StamptagStamp.cmake \
         share/pkgconfig/stamptag.pc share/stamptag/stamptag-stamp.py \
         share/man/man1/stamptag.1 share/doc/stamptag/copyright share/doc/stamptag/changelog; do
  grep -qxF "$top/$f" "$work/contents" || { cat "$work/contents"; fail "zip lacks $f"; }
done
mkdir -p "$work/root"
(cd "$work/root" && cmake -E tar xf "$zip")
root=$work/root/$top
# pkg-config names the tool as it is on Windows.
grep -qx 'stamptag=${bindir}/stamptag.exe' "$root/share/pkgconfig/stamptag.pc" \
  || { cat "$root/share/pkgconfig/stamptag.pc"; fail "stamptag.pc does not name stamptag.exe"; }
exe=$root/bin/stamptag.exe
# Only the system's own DLLs: libstdc++, libgcc and winpthread are inside.
dlls=$("$(dirname "$0")/system_dlls_only.sh" "$exe") || fail "$dlls"
placeholder='COMPILED ON MM/DD/YY - HH:MM'
printf 'head %s tail' "$placeholder" >"$work/target.bin"
out=$("${emulator[@]}" "$exe" "$work/target.bin")
expected=$(printf 'Scanning %s...\r\nPatching %s at offset 5\r' "$work/target.bin" "$work/target.bin")
[[ $out == "$expected" ]] || fail "packaged tool printed '$out'"
grep -qE '^head COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2} tail$' "$work/target.bin" \
  || fail "packaged tool did not stamp: $(cat "$work/target.bin")"
echo "zip: $(basename "$zip") checked (DLLs: $dlls)"
