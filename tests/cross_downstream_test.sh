#!/usr/bin/env bash
# A user's project cross-built with add_subdirectory of this source tree:
# stamped by the target's tool through the emulator; then by a build of
# the tool for this machine named in STAMPTAG_EXECUTABLE; a project that
# finds this machine's install is stamped by its tool directly; and
# without an emulator or STAMPTAG_EXECUTABLE, configuring fails with a
# line that names STAMPTAG_EXECUTABLE. For Windows, parents' own minimal
# MinGW toolchain files (posix and win32 threads, no -static) too.
# usage: cross_downstream_test.sh SOURCE_DIR TOOLCHAIN_FILE WORK_DIR EMULATOR...
# CROSS_TEST_ARGS: further settings for the downstream configure steps.
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 toolchain=$2 work=$3
shift 3
emulator=("$@")
rm -rf "$work"
mkdir -p "$work"
stamp_re='^COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2} 1'
fail() { echo "FAIL: $*"; exit 1; }

configure() {  # name toolchain extra-args...
  local name=$1 chain=$2
  shift 2
  cmake -S "$src/examples/cmake/subdirectory" -B "$work/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$chain" -DSTAMPTAG_SOURCE_DIR="$src" ${CROSS_TEST_ARGS:-} "$@" \
    >"$work/$name.configure.log" 2>&1
}
build_and_check() {  # name
  local name=$1 app out
  cmake --build "$work/$name" --target app >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name: build"; }
  grep -q "^Patching .*app\(\.exe\)\? at offset " "$work/$name.log" || { cat "$work/$name.log"; fail "$name: not stamped"; }
  app=$work/$name/app
  [[ -e $app ]] || app=$app.exe
  out=$("${emulator[@]}" "$app" | tr -d '\r')
  [[ $out =~ $stamp_re ]] || fail "$name: app printed '$out'"
  echo "$name: $out"
}

configure emulated "$toolchain" || { cat "$work/emulated.configure.log"; fail "emulated: configure"; }
build_and_check emulated

cmake -S "$src" -B "$work/native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTAMPTAG_BUILD_TESTS=OFF \
  >"$work/native.log" 2>&1 || { cat "$work/native.log"; fail "native: configure"; }
cmake --build "$work/native" --target stamptag >>"$work/native.log" 2>&1 || { cat "$work/native.log"; fail "native: build"; }
configure host-tool "$toolchain" -DSTAMPTAG_EXECUTABLE="$work/native/stamptag" \
  || { cat "$work/host-tool.configure.log"; fail "host-tool: configure"; }
build_and_check host-tool
[[ ! -e $work/host-tool/stamptag/stamptag && ! -e $work/host-tool/stamptag/stamptag.exe ]] \
  || fail "host-tool: the target's tool was built though STAMPTAG_EXECUTABLE was set"

# A cross build that finds this machine's install of the package, through
# CMAKE_PREFIX_PATH and the documented find_package() line, although the
# toolchain file looks for packages in the target's root only: its tool
# runs as it is, not through the emulator.
cmake --install "$work/native" --prefix "$work/native-prefix" >>"$work/native.log" 2>&1 \
  || { cat "$work/native.log"; fail "native: install"; }
cmake -S "$src/examples/cmake/installed" -B "$work/host-package" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$work/native-prefix" \
  ${CROSS_TEST_ARGS:-} >"$work/host-package.configure.log" 2>&1 \
  || { cat "$work/host-package.configure.log"; fail "host-package: configure"; }
build_and_check host-package
grep -q "^Patching .*app\(\.exe\)\? at offset " "$work/host-package.log" || fail "host-package: not stamped"

# A Windows parent's own minimal toolchain file, of each thread variant,
# without our -static: the tool built in the parent's build must still run,
# so its own link line makes it self-contained.
if [[ $toolchain == *mingw* ]]; then
  for variant in posix win32; do
    name=minimal-$variant
    {
      echo "set(CMAKE_SYSTEM_NAME Windows)"
      echo "set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-$variant)"
      echo "set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-$variant)"
      echo "set(CMAKE_CROSSCOMPILING_EMULATOR ${emulator[*]})"
    } >"$work/$name.cmake"
    configure "$name" "$work/$name.cmake" || { cat "$work/$name.configure.log"; fail "$name: configure"; }
    build_and_check "$name"
    dlls=$("$(dirname "$0")/system_dlls_only.sh" "$work/$name/stamptag/stamptag.exe") || fail "$name: $dlls"
  done
fi

# The same toolchain without its emulator.
printf 'include("%s")\nunset(CMAKE_CROSSCOMPILING_EMULATOR)\n' "$toolchain" >"$work/no-emulator.cmake"
if configure no-emulator "$work/no-emulator.cmake"; then
  cat "$work/no-emulator.configure.log"; fail "no-emulator: configure succeeded"
fi
grep -qx "  cross build without an emulator: set STAMPTAG_EXECUTABLE" "$work/no-emulator.configure.log" \
  || { cat "$work/no-emulator.configure.log"; fail "no-emulator: no line naming STAMPTAG_EXECUTABLE"; }
echo "no emulator, no STAMPTAG_EXECUTABLE: configure fails, naming it"
