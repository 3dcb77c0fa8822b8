#!/usr/bin/env bash
# Builds the Debian package from a configured build tree and checks what
# it holds: a stripped tool, the header, CMake and pkg-config files, the
# man page and changelog gzipped without name or time stamp, a copyright
# file, and the control fields, the architecture the tool was built for,
# and that lintian finds no error or warning. Then the .rpm, where rpmbuild
# is found: the same files, RPM's name for the architecture, the libc the
# tool needs, reproducible under SOURCE_DATE_EPOCH, and clean under
# rpmlint.
# usage: package_test.sh BUILD_DIR WORK_DIR [CONFIG]
# PACKAGE_TEST_RUN: the emulator that runs a cross build's packaged tool.
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
build=$1 work=$2 config=${3:-Release}
read -r -a run <<<"${PACKAGE_TEST_RUN:-}"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

(cd "$work" && cpack -G DEB -C "$config" --config "$build/CPackConfig.cmake" >cpack.log 2>&1) \
  || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/stamptag_1.4.2_*.deb)
# A link is listed as NAME -> TARGET.
dpkg-deb -c "$deb" | awk '{ print ($(NF-1) == "->") ? $(NF-2) : $NF }' >"$work/contents"
for f in ./usr/bin/stamptag ./usr/include/stamptag/build_stamp.h ./usr/include/stamptag-1/stamptag/build_stamp.h \
         ./usr/lib/cmake/stamptag/stamptagConfig.cmake ./usr/lib/cmake/stamptag/stamptagConfigVersion.cmake \
         ./usr/lib/cmake/stamptag/stamptagTargets.cmake ./usr/share/pkgconfig/stamptag.pc ./usr/share/stamptag/stamptag-stamp.py \
         ./usr/share/man/man1/stamptag.1.gz ./usr/share/doc/stamptag/copyright \
         ./usr/share/doc/stamptag/changelog.gz ./usr/share/doc/stamptag/README.md \
         ./usr/share/doc/stamptag/CHANGELOG.md ./usr/share/doc/stamptag/docs/troubleshooting.md; do
  grep -qxF "$f" "$work/contents" || fail "package lacks $f"
done
# Every page of docs/, as the README's links reach them.
for page in "$(dirname "$0")"/../docs/*.md; do
  grep -qxF "./usr/share/doc/stamptag/docs/$(basename "$page")" "$work/contents" || fail "package lacks docs/$(basename "$page")"
done
# The helper's interpreter is recommended, and the version is the
# changelog's top release.
[[ $(dpkg-deb -f "$deb" Recommends) == python3 ]] || fail "the .deb does not recommend python3: $(dpkg-deb -f "$deb" Recommends)"
released=$(sed -n 's/^## \[\([0-9][0-9.]*\)\] - .*/\1/p' "$(dirname "$0")/../CHANGELOG.md" | sed -n 1p)
[[ $(dpkg-deb -f "$deb" Version) == "$released" ]] || fail "the .deb's version is not the changelog's $released"
echo "package: carries README, CHANGELOG and docs/; recommends python3; version $released as the changelog's"
! grep -q 'stamptag\.1$' "$work/contents" || fail "uncompressed man page in the package"
# The stamping helper is data, run through python3 by whoever needs it.
dpkg-deb -c "$deb" | grep '^-rw-r--r-- .*/usr/share/stamptag/stamptag-stamp\.py$' >/dev/null \
  || fail "the stamping helper is not a plain 0644 file"

dpkg-deb -x "$deb" "$work/root"
source_dir=$(dirname "$0")/..
# One header: what the prefix's include directory holds links to the
# private root's, which holds nothing else.
[[ $(readlink "$work/root/usr/include/stamptag/build_stamp.h") == ../stamptag-1/stamptag/build_stamp.h ]] \
  || fail "/usr/include/stamptag/build_stamp.h is not a link to the private root's header"
cmp "$work/root/usr/include/stamptag/build_stamp.h" "$source_dir/include/stamptag/build_stamp.h" || fail "the header differs"
[[ $(cd "$work/root/usr/include/stamptag-1" && find . | sort | tr '\n' ' ') == ". ./stamptag ./stamptag/build_stamp.h " ]] \
  || fail "the private include root holds more than the header"
# The installed documentation reads where it is installed: every relative
# link resolves there, and the examples the guides name are beside them.
python3 - "$work/root/usr/share/doc/stamptag" <<'PY' || fail "the installed documentation"
import os, re, sys
doc = sys.argv[1]
bad = []
for root, _, files in os.walk(doc):
    for f in files:
        if not f.endswith(".md"):
            continue
        page = os.path.join(root, f)
        for target in re.findall(r"\]\(([^)\s]+)\)", open(page).read()):
            if re.match(r"[a-z]+:", target) or target.startswith("#"):
                continue
            if not os.path.exists(os.path.normpath(os.path.join(root, target.partition("#")[0]))):
                bad.append(f"{os.path.relpath(page, doc)}: {target}")
        for named in re.findall(r"`(examples/[^`\s]+)`", open(page).read()):
            if not os.path.exists(os.path.join(doc, named.rstrip("/"))):
                bad.append(f"{os.path.relpath(page, doc)}: names {named}, not installed")
for b in bad:
    print("FAIL: installed docs:", b)
sys.exit(1 if bad else 0)
PY
gzip -dc "$work/root/usr/share/man/man1/stamptag.1.gz" | grep '^\.IR /usr/share/doc/stamptag/ \.$' >/dev/null \
  || fail "the manual page does not name /usr/share/doc/stamptag/"
echo "package: the installed docs' links resolve there, with the examples they name; the man page names its doc directory"
readelf -S "$work/root/usr/bin/stamptag" | grep '\.symtab' >/dev/null && fail "tool not stripped"
# Hardened as Debian's own programs are; a Debug build has no optimiser,
# so no fortified functions.
if [[ $config == Debug ]]; then
  HARDENING_NO_FORTIFY=1 "$(dirname "$0")/hardening_check.sh" "packaged tool (Debug)" "$work/root/usr/bin/stamptag"
else
  "$(dirname "$0")/hardening_check.sh" "packaged tool" "$work/root/usr/bin/stamptag"
fi
readelf -S "$work/root/usr/bin/stamptag" | grep '\.comment' >/dev/null && fail "tool keeps its .comment section"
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
# The architecture, from the tool itself: its ELF machine and byte order.
tool_bin=$work/root/usr/bin/stamptag
header=$(readelf -h "$tool_bin")
machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
case $machine in
  *X86-64*) expected_arch=amd64 rpm_arch=x86_64 ;;
  AArch64) expected_arch=arm64 rpm_arch=aarch64 ;;
  "Intel 80386") expected_arch=i386 rpm_arch=i686 ;;
  ARM) expected_arch=armhf rpm_arch=armv7hl ;;
  "IBM S/390") expected_arch=s390x rpm_arch=s390x ;;
  PowerPC64) [[ $header == *"little endian"* ]] || fail "a big-endian PowerPC64 tool"
             expected_arch=ppc64el rpm_arch=ppc64le ;;
  RISC-V) expected_arch=riscv64 rpm_arch=riscv64 ;;
  *) fail "no Debian architecture known for the machine '$machine'" ;;
esac
# A 32-bit tool must read the clock with a 64-bit time_t, or it fails from
# 2038 on.
if [[ $header == *"Class:"*"ELF32"* ]]; then
  syms=$(readelf --dyn-syms -W "$tool_bin")
  grep -q ' __clock_gettime64@' <<<"$syms" && grep -q ' __localtime64_r@' <<<"$syms" \
    || fail "the 32-bit tool does not bind __clock_gettime64 and __localtime64_r"
  ! grep -qE ' (time|clock_gettime|localtime_r)@' <<<"$syms" || fail "the 32-bit tool binds a 32-bit time function"
  echo "32-bit tool: binds __clock_gettime64 and __localtime64_r"
fi
[[ $(dpkg-deb -f "$deb" Architecture) == "$expected_arch" ]] || fail "Architecture is not $expected_arch"
[[ $(basename "$deb") == "stamptag_1.4.2_$expected_arch.deb" ]] || fail "package file is $(basename "$deb")"
"${run[@]}" "$work/root/usr/bin/stamptag" | grep -x "USAGE: STAMPTAG filename" >/dev/null || fail "packaged tool does not run"
# Debian's own checker; its informational tags are shown, not failed on.
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log"; fail "lintian"; }
[[ -s $work/lintian.log ]] && cat "$work/lintian.log"
echo "package: $(basename "$deb") checked"

if ! grep -q '^set(CPACK_GENERATOR ".*RPM' "$build/CPackConfig.cmake"; then
  echo "no rpmbuild when the build was configured: no .rpm to check"
  exit 0
fi
# Twice, a second apart, for reproducibility; under SOURCE_DATE_EPOCH, as
# a distribution builds.
for n in 1 2; do
  [[ $n == 1 ]] || sleep 1.1
  mkdir -p "$work/rpm$n"
  (cd "$work/rpm$n" && SOURCE_DATE_EPOCH=1700000000 cpack -G RPM -C "$config" \
     --config "$build/CPackConfig.cmake" >cpack.log 2>&1) || { cat "$work/rpm$n/cpack.log"; fail "cpack -G RPM"; }
done
rpm=$(ls "$work"/rpm1/stamptag-1.4.2-*.rpm)
[[ $(basename "$rpm") == "stamptag-1.4.2-1.$rpm_arch.rpm" ]] || fail "rpm file is $(basename "$rpm")"
[[ $(rpm -qp --qf '%{ARCH}' "$rpm") == "$rpm_arch" ]] || fail "rpm architecture is not $rpm_arch"
cmp "$rpm" "$work/rpm2/$(basename "$rpm")" || fail "two .rpm builds under SOURCE_DATE_EPOCH differ"
# The same files as the .deb (its listing above, where a directory ends in
# /); the .rpm also lists the directories it owns, each one the .deb's.
rpm -qlp "$rpm" | sort >"$work/rpm-paths"
sed 's|^\.||; s|/$||' "$work/contents" | sort >"$work/deb-paths"
grep -v '/$' "$work/contents" | sed 's|^\.||' | sort >"$work/deb-files"
only_rpm=$(comm -13 "$work/deb-paths" "$work/rpm-paths")
[[ -z $only_rpm ]] || fail "only the .rpm holds $only_rpm"
missing=$(comm -23 "$work/deb-files" "$work/rpm-paths")
[[ -z $missing ]] || fail "the .rpm lacks $missing"
# The helper's interpreter is recommended here too.
rpm -qp --recommends "$rpm" | grep -x python3 >/dev/null || fail "the .rpm does not recommend python3: $(rpm -qp --recommends "$rpm")"
# The libc requirement: the newest glibc symbol version the tool uses.
bits=""
if [[ $header == *ELF64* ]]; then bits="(64bit)"; fi
rpm -qp --requires "$rpm" >"$work/rpm-requires"
grep -qxF "libc.so.6(GLIBC_$needed)$bits" "$work/rpm-requires" \
  || { cat "$work/rpm-requires"; fail "the .rpm does not require libc.so.6(GLIBC_$needed)$bits"; }
rpmlint -c "$source/cmake/rpmlint.toml" "$rpm" >"$work/rpmlint.log" 2>&1 || { cat "$work/rpmlint.log"; fail "rpmlint"; }
grep -q " 0 errors, 0 warnings" "$work/rpmlint.log" || { cat "$work/rpmlint.log"; fail "rpmlint"; }
echo "package: $(basename "$rpm") checked: the .deb's files, requires libc.so.6(GLIBC_$needed)$bits, reproducible, rpmlint-clean"
