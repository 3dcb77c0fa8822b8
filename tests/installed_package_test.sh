#!/usr/bin/env bash
# The packages as users install them: the .deb installed with apt, and the
# .rpm with rpm, each into /usr of a throwaway root (bubblewrap, with
# overlays over /usr, /etc and /var that vanish with it: nothing lands on
# this machine). There, every consumer recipe runs as written against
# /usr, each program including libc headers: CMake native and cross
# (ARM64, MinGW-w64), clang-cl, firmware with CMake and with make and
# pkg-config, Meson (pkg-config, and the subproject preferred over the
# package), Make, Automake, libtool and SCons; with the .deb, the whole
# suite of BUILD_DIR too. Then the package is removed, and none of its
# files may be left.
# usage: installed_package_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
# Exits 77 (skipped), saying why, where it cannot make such a root.
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# ---- inside the throwaway root: KIND (deb or rpm) ------------------------
if [[ ${1:-} == --inside ]]; then
  kind=$2 src=$3 build=$4 work=$5
  cd "$work/release"
  # A stamptag package installed on this machine goes first, in this root
  # only.
  if dpkg-query -W -f='${db:Status-Status}' stamptag 2>/dev/null | grep -x installed >/dev/null; then
    dpkg --purge stamptag >/dev/null 2>&1 || fail "$kind: cannot set aside the machine's stamptag package"
    echo "$kind: the machine's own stamptag package purged in this root"
  fi
  if rpm -q stamptag >/dev/null 2>&1; then
    rpm -e --nodeps stamptag >/dev/null 2>&1 || fail "$kind: cannot set aside the machine's stamptag rpm"
  fi
  [[ ! -e /usr/bin/stamptag ]] || fail "$kind: a /usr/bin/stamptag that no package installed is in the way"
  find /usr /etc -xdev -type d | sort >"$work/$kind-dirs-before"
  arch=$(dpkg --print-architecture)
  # docs/installing.md's commands, as written (the x86-64 names there).
  if [[ $kind == deb ]]; then
    case $arch in
      amd64) apt install ./build/stamptag_1.4.2_amd64.deb ;;
      *) apt install "./build/stamptag_1.4.2_$arch.deb" ;;
    esac </dev/null >"$work/deb-install.log" 2>&1 || { cat "$work/deb-install.log"; fail "deb: apt install"; }
    dpkg-query -W -f='${db:Status-Status}' stamptag | grep -x installed >/dev/null || fail "deb: not installed"
    dpkg -L stamptag | sort >"$work/deb-files"
  else
    rpm_arch=$(ls build/stamptag-1.4.2-1.*.rpm | sed 's/.*-1\.\(.*\)\.rpm$/\1/')
    case $rpm_arch in
      x86_64) rpm -i --nodeps ./build/stamptag-1.4.2-1.x86_64.rpm ;;
      *) rpm -i --nodeps "./build/stamptag-1.4.2-1.$rpm_arch.rpm" ;;
    esac >"$work/rpm-install.log" 2>&1 || { cat "$work/rpm-install.log"; fail "rpm: rpm -i"; }
    rpm -q stamptag >/dev/null || fail "rpm: not installed"
    rpm -ql stamptag | sort >"$work/rpm-files"
  fi
  [[ $(command -v stamptag) == /usr/bin/stamptag ]] || fail "$kind: stamptag on PATH is '$(command -v stamptag)'"
  [[ $(stamptag) == "USAGE: STAMPTAG filename" ]] || fail "$kind: the installed tool does not run"
  grep -qx /usr/include/stamptag-1/stamptag/build_stamp.h "$work/$kind-files" || fail "$kind: no private include root"
  echo "$kind: installed into /usr, $(wc -l <"$work/$kind-files") paths"

  export STAMPTAG_TEST_INSTALLED=/usr
  unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH
  # What pkg-config and the CMake target give a consumer holds the header
  # and nothing else of /usr.
  for flag in $(pkg-config --cflags stamptag); do
    dir=${flag#-I}
    [[ $(cd "$dir" && find . -mindepth 1 | sort | tr '\n' ' ') == "./stamptag ./stamptag/build_stamp.h " ]] \
      || fail "$kind: pkg-config's $flag holds more than the header"
  done
  grep -q 'INTERFACE_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include/stamptag-1"' /usr/lib/cmake/stamptag/stamptagTargets.cmake \
    || fail "$kind: the CMake target's include directory is not the private root"
  echo "$kind: pkg-config and the CMake target give /usr/include/stamptag-1, which holds the header alone"

  rows=(consumers downstream make)
  [[ $kind == deb ]] && rows+=(meson automake libtool scons)
  for row in "${rows[@]}"; do
    case $row in
      consumers) command=("$src/tests/consumers_test.sh" "$src" "$work/$kind-$row") ;;
      downstream) command=("$src/tests/downstream_test.sh" "$src" "$build" "$work/$kind-$row") ;;
      *) command=("$src/tests/recipes/${row}_test.sh" "$src" "$build" "$work/$kind-$row") ;;
    esac
    status=0
    "${command[@]}" >"$work/$kind-$row.log" 2>&1 || status=$?
    if ((status == 77)); then
      echo "$kind, $row: skipped: $(grep -h '^SKIP' "$work/$kind-$row.log")"
    elif ((status != 0)); then
      cat "$work/$kind-$row.log"
      fail "$kind, $row: against the installed package"
    else
      echo "$kind, $row: passed against /usr ($(grep -c '' "$work/$kind-$row.log") lines)"
      grep -h '^skip' "$work/$kind-$row.log" || true
    fi
  done
  unset STAMPTAG_TEST_INSTALLED

  if [[ $kind == deb ]]; then
    # The project's own suite, with the package installed.
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" \
      >"$work/deb-suite.log" 2>&1 || { cat "$work/deb-suite.log"; fail "deb: the suite with the package installed"; }
    echo "deb: the suite passes with the package installed: $(grep 'tests passed' "$work/deb-suite.log")"
  fi

  # Removal, as docs/installing.md says; nothing of the package is left.
  if [[ $kind == deb ]]; then
    # apt asks before it removes: the answer a user gives.
    apt remove stamptag <<<y >"$work/deb-remove.log" 2>&1 || { cat "$work/deb-remove.log"; fail "deb: apt remove"; }
  else
    rpm -e stamptag >"$work/rpm-remove.log" 2>&1 || { cat "$work/rpm-remove.log"; fail "rpm: rpm -e"; }
  fi
  while read -r path; do
    [[ -n $path && -e $path ]] || continue
    [[ -d $path ]] && grep -qxF "$path" "$work/$kind-dirs-before" && continue
    fail "$kind: $path is left after the removal"
  done <"$work/$kind-files"
  left=$(find /usr /etc -xdev -name '*stamptag*' | sed -n 1,10p)
  [[ -z $left ]] || fail "$kind: left after the removal: $left"
  echo "$kind: removed; none of its files left"
  exit 0
fi

# ---- outside: the packages, then one throwaway root for each -------------
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd) work=$3
had_tool=0
[[ -e /usr/bin/stamptag ]] && had_tool=1
rm -rf "$work"
mkdir -p "$work/release/build"
work=$(cd "$work" && pwd)
command -v bwrap >/dev/null || skip "no bwrap here (Debian's bubblewrap)"
[[ $(id -u) == 0 ]] || skip "not root: apt and rpm install into the throwaway root as root"
for t in apt dpkg rpm rpmbuild cpack; do
  command -v $t >/dev/null || skip "no $t here"
done
sandbox=(bwrap --bind / / --dev /dev --proc /proc --die-with-parent)
# FUSE for the suite's bindfs rows, where this machine has it.
[[ -c /dev/fuse ]] && sandbox+=(--dev-bind /dev/fuse /dev/fuse)
for d in /usr /etc /var; do
  sandbox+=(--overlay-src "$d" --tmp-overlay "$d")
done
"${sandbox[@]}" true 2>"$work/bwrap.log" || skip "bwrap cannot make an overlay root here: $(cat "$work/bwrap.log")"

(cd "$work/release/build" && cpack -G "DEB;RPM" --config "$build/CPackConfig.cmake" >cpack.log 2>&1) \
  || { cat "$work/release/build/cpack.log"; fail "cpack"; }
ls "$work/release/build"/stamptag_1.4.2_*.deb "$work/release/build"/stamptag-1.4.2-1.*.rpm >/dev/null \
  || fail "cpack made no .deb or no .rpm"
for kind in deb rpm; do
  "${sandbox[@]}" -- "$self" --inside $kind "$src" "$build" "$work"
done
((had_tool)) || [[ ! -e /usr/bin/stamptag ]] || fail "/usr/bin/stamptag is on this machine now: the throwaway root leaked"
echo "installed packages: all passed"
