#!/usr/bin/env bash
# Users who cross-build against this machine's install of the package,
# with toolchain files that look for packages in the target's root only,
# each program including libc headers, which must be the target's:
#   CMake: examples/cmake/installed for ARM64 (run under qemu-user) and
#   for Windows with MinGW-w64 (run under Wine);
#   firmware (arm-none-eabi-gcc, Cortex-M3 for qemu's lm3s6965evb): the
#   examples/firmware recipe with CMake and with make and pkg-config, run
#   under qemu; the flash image holds the stamp; the field is read-only;
#   an unread field survives --gc-sections and -flto, in C and C++, with no
#   warning under -Wall -Wextra -Werror;
#   MSVC's ABI (clang-cl and lld-link against Wine's headers and import
#   libraries): the examples/clang-cl recipe, run under Wine, in C and C++;
#   an unread field survives /Gy /Gw /OPT:REF /OPT:ICF, once.
# Each part is skipped, saying why, when its tools are missing.
# usage: consumers_test.sh SOURCE_DIR WORK_DIR
# STAMPTAG_TEST_INSTALLED=PREFIX: the .deb or .rpm installed there (in a
# throwaway root) is the package, rather than an install of SOURCE_DIR into
# a private prefix.
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$(cd "$1" && pwd) work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
placeholder='COMPILED ON MM/DD/YY - HH:MM'
stamp_re='COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}'
fail() { echo "FAIL: $*"; exit 1; }
count() { { LC_ALL=C grep -a -o -F "$placeholder" "$1" || true; } | wc -l; }
ran=0

# The package for this machine, installed as a user would.
if [[ -n ${STAMPTAG_TEST_INSTALLED:-} ]]; then
  prefix=$STAMPTAG_TEST_INSTALLED
  unset PKG_CONFIG_PATH
  echo "the package installed in $prefix"
else
  cmake -S "$src" -B "$work/native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTAMPTAG_BUILD_TESTS=OFF \
    >"$work/native.log" 2>&1 || { cat "$work/native.log"; fail "native: configure"; }
  cmake --build "$work/native" >>"$work/native.log" 2>&1 || { cat "$work/native.log"; fail "native: build"; }
  prefix=$work/prefix
  cmake --install "$work/native" --prefix "$prefix" >>"$work/native.log" 2>&1 || { cat "$work/native.log"; fail "native: install"; }
  export PKG_CONFIG_PATH=$prefix/share/pkgconfig
fi

# ---- CMake, cross --------------------------------------------------------
# The find_package() recipe, with this project's toolchain files, whose
# package lookup is the target's root only.
cross_rows=(
  # name | toolchain file | compiler | how to run the program
  "aarch64|aarch64-linux-gnu.cmake|aarch64-linux-gnu-gcc|qemu-aarch64 -L /usr/aarch64-linux-gnu"
  "mingw|x86_64-w64-mingw32.cmake|x86_64-w64-mingw32-gcc-posix|$src/cmake/toolchains/wine-run $work/wineprefix"
)
for row in "${cross_rows[@]}"; do
  IFS='|' read -r name chain compiler runner <<<"$row"
  read -r -a runner <<<"$runner"
  if ! command -v "$compiler" >/dev/null || ! command -v "${runner[0]}" >/dev/null; then
    echo "skip: CMake cross row $name: no $compiler or ${runner[0]}"
    continue
  fi
  cmake -S "$src/examples/cmake/installed" -B "$work/cross-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/$chain" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/cross-$name.log" 2>&1 || { cat "$work/cross-$name.log"; fail "CMake cross $name: configure"; }
  cmake --build "$work/cross-$name" >>"$work/cross-$name.log" 2>&1 || { cat "$work/cross-$name.log"; fail "CMake cross $name: build"; }
  grep -q "^Patching .*app\(\.exe\)\? at offset " "$work/cross-$name.log" || { cat "$work/cross-$name.log"; fail "CMake cross $name: not stamped"; }
  app=$work/cross-$name/app
  [[ -e $app ]] || app=$app.exe
  out=$("${runner[@]}" "$app" | tr -d '\r')
  [[ $out =~ ^$stamp_re\ 1$ ]] || fail "CMake cross $name: app printed '$out'"
  echo "CMake cross $name: app, with <stdio.h>, prints '$out'"
  ran=1
done

# ---- firmware ------------------------------------------------------------
fw_why=""
for t in arm-none-eabi-gcc arm-none-eabi-objcopy arm-none-eabi-readelf qemu-system-arm pkg-config python3; do
  command -v $t >/dev/null || fw_why+=" no $t"
done
if [[ -n $fw_why ]]; then
  echo "skip: firmware rows:$fw_why (Debian's gcc-arm-none-eabi, libnewlib-arm-none-eabi, qemu-system-arm)"
else
  # The flags of the ELF section that holds the stamp.
  section_flags() {  # elf
    local at name type address off size rest es flags
    at=$(LC_ALL=C grep -a -b -o -E "$stamp_re" "$1" | sed -n 1p | cut -d: -f1)
    while read -r name type address off size es flags rest; do
      [[ $off =~ ^[0-9a-f]+$ && $size =~ ^[0-9a-f]+$ ]] || continue
      if ((at >= 16#$off && at < 16#$off + 16#$size)); then echo "$name $flags"; return; fi
    done < <(arm-none-eabi-readelf -S -W "$1" | sed -n 's/^ *\[ *[0-9]*\] *//p')
  }
  run_firmware() {  # elf: what it prints under qemu (semihosting writes to stderr)
    qemu-system-arm -M lm3s6965evb -nographic -semihosting -kernel "$1" 2>&1 | grep -a -E "$stamp_re" || true
  }
  check_firmware() {  # what elf bin
    local out
    out=$(run_firmware "$2")
    [[ $out =~ ^$stamp_re$ ]] || fail "$1: under qemu printed '$out'"
    [[ $(count "$2") == 0 ]] || fail "$1: the ELF still holds the placeholder"
    LC_ALL=C grep -a -q -F "$out" "$3" || fail "$1: the flash image does not hold the stamp '$out'"
    flags=$(section_flags "$2")
    [[ -n $flags && $flags != *W* ]] || fail "$1: the field's section is not read-only: $flags"
    echo "$1: prints '$out' under qemu; the flash image holds it; section ${flags}"
  }
  # CMake, the recipe as written, under its toolchain file.
  cp -r "$src/examples/firmware" "$work/fw-cmake"
  cmake -S "$work/fw-cmake" -B "$work/fw-cmake/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/fw-cmake/arm-none-eabi.cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/fw-cmake.log" 2>&1 || { cat "$work/fw-cmake.log"; fail "firmware, CMake: configure"; }
  cmake --build "$work/fw-cmake/build" >>"$work/fw-cmake.log" 2>&1 || { cat "$work/fw-cmake.log"; fail "firmware, CMake: build"; }
  grep -q "^Patching .*fw.elf at offset " "$work/fw-cmake.log" || { cat "$work/fw-cmake.log"; fail "firmware, CMake: not stamped"; }
  check_firmware "firmware, CMake" "$work/fw-cmake/build/fw.elf" "$work/fw-cmake/build/fw.bin"
  # make and pkg-config, as written; first linked without the stamp step,
  # which must leave the placeholder once.
  cp -r "$src/examples/firmware" "$work/fw-make"
  make -C "$work/fw-make" fw.elf STAMPTAG_STAMP=true >"$work/fw-make.log" 2>&1 || { cat "$work/fw-make.log"; fail "firmware, make: unstamped link"; }
  [[ $(count "$work/fw-make/fw.elf") == 1 ]] || fail "firmware, make: $(count "$work/fw-make/fw.elf") placeholders before the stamp"
  rm -f "$work/fw-make/fw.elf"
  make -C "$work/fw-make" >"$work/fw-make.log" 2>&1 || { cat "$work/fw-make.log"; fail "firmware, make: build"; }
  check_firmware "firmware, make" "$work/fw-make/fw.elf" "$work/fw-make/fw.bin"
  # Intel HEX spells the text in hex digits: nothing for the tool to find.
  arm-none-eabi-objcopy -O ihex "$work/fw-make/fw.elf" "$work/fw.hex"
  out=$("$prefix/bin/stamptag" "$work/fw.hex")
  [[ $out == "Scanning $work/fw.hex..."$'\n'"Could not find target in $work/fw.hex" ]] || fail "hex: printed '$out'"
  echo "firmware, Intel HEX: the tool finds no target, as the docs say"
  # An unread field: the header alone does not keep it through
  # --gc-sections here (GCC ignores `retain`); the package's link option
  # does, in C and C++, through LTO too, without a warning.
  printf '#include <stamptag/build_stamp.h>\nSTAMPTAG_DEFINE_BUILD_STAMP;\nint main(void) { return 0; }\n' >"$work/unread.c"
  cp "$work/unread.c" "$work/unread.cpp"
  read -r -a cflags <<<"$(pkg-config --cflags stamptag)"
  arm=(-mcpu=cortex-m3 -mthumb -Wall -Wextra -Werror "${cflags[@]}")
  link=(-nostartfiles -T "$src/examples/firmware/link.ld" -Wl,--gc-sections "$src/examples/firmware/startup.c")
  for source in unread.c unread.cpp; do
    lang=(-x c -std=c99)
    [[ $source == *.cpp ]] && lang=(-x c++ -std=c++17 -fno-exceptions -fno-rtti)
    for opt in "-Os -ffunction-sections -fdata-sections" "-Os -flto -ffunction-sections -fdata-sections"; do
      # shellcheck disable=SC2086
      arm-none-eabi-gcc "${arm[@]}" $opt "${lang[@]}" -c "$work/$source" -o "$work/unread.o" 2>"$work/warn.log" \
        || { cat "$work/warn.log"; fail "$source $opt: does not compile cleanly"; }
      # shellcheck disable=SC2086
      arm-none-eabi-gcc "${arm[@]}" $opt "${link[@]}" "$work/unread.o" $(pkg-config --libs stamptag) -o "$work/unread.elf"
      [[ $(count "$work/unread.elf") == 1 ]] || fail "$source $opt: $(count "$work/unread.elf") placeholders with the package's link option"
      # shellcheck disable=SC2086
      arm-none-eabi-gcc "${arm[@]}" $opt "${link[@]}" "$work/unread.o" -o "$work/bare.elf"
      echo "$source ($opt): kept once; $(count "$work/bare.elf") without the package's link option"
    done
  done
  ran=1
fi

# ---- MSVC's ABI: clang-cl --------------------------------------------------
cl_why=""
for t in clang-cl-19 lld-link-19 llvm-readobj-19; do
  command -v $t >/dev/null || cl_why+=" no $t"
done
wine_libs=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
[[ -f $wine_libs/libucrtbase.a && -d /usr/include/wine/wine/msvcrt ]] || cl_why+=" no Wine headers and import libraries (libwine-dev)"
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || cl_why+=" no wine64"
# Without address randomization, as docs/msvc.md runs it: Debian's wine64
# otherwise fails one start in a few thousand.
fixed=()
if setarch -R true 2>/dev/null; then fixed=(setarch -R); fi
if [[ -n $cl_why ]]; then
  echo "skip: clang-cl rows:$cl_why"
elif [[ ! -d $src/examples/clang-cl ]]; then
  echo "skip: clang-cl rows: no examples/clang-cl recipe"
else
  export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
  cp -r "$src/examples/clang-cl" "$work/cl-cmake"
  cmake -S "$work/cl-cmake" -B "$work/cl-cmake/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$work/cl-cmake/clang-cl.cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/cl-cmake.log" 2>&1 || { cat "$work/cl-cmake.log"; fail "clang-cl: configure"; }
  cmake --build "$work/cl-cmake/build" >>"$work/cl-cmake.log" 2>&1 || { cat "$work/cl-cmake.log"; fail "clang-cl: build"; }
  for app in app app_cpp; do
    grep -q "^Patching .*$app.exe at offset " "$work/cl-cmake.log" || { cat "$work/cl-cmake.log"; fail "clang-cl: $app not stamped"; }
    out=$("${fixed[@]}" "$wine" "$work/cl-cmake/build/$app.exe" | tr -d '\r')
    [[ $out =~ ^$stamp_re\ 1$ ]] || fail "clang-cl: $app.exe printed '$out'"
    exports=$(llvm-readobj-19 --coff-exports "$work/cl-cmake/build/$app.exe" | grep -c "Name:" || true)
    [[ $exports == 0 ]] || fail "clang-cl: $app.exe exports $exports names"
    echo "clang-cl: $app.exe prints '$out' under Wine; exports nothing"
  done
  # A DLL exports what it asks to, and nothing of the header's.
  grep -q "^Patching .*greet.dll at offset " "$work/cl-cmake.log" || { cat "$work/cl-cmake.log"; fail "clang-cl: greet.dll not stamped"; }
  exports=$(llvm-readobj-19 --coff-exports "$work/cl-cmake/build/greet.dll" | sed -n 's/^ *Name: //p' | tr '\n' ' ')
  [[ $exports == "greet_stamp " ]] || fail "clang-cl: greet.dll exports '$exports'"
  echo "clang-cl: greet.dll stamped; exports only greet_stamp"
  # The unread field, Release flags and /OPT:REF /OPT:ICF: once before the stamp.
  for kind in unread unread_cpp; do
    exe=$work/cl-cmake/build/$kind.exe
    [[ $(count "$exe") == 1 ]] || fail "clang-cl: $kind.exe holds $(count "$exe") placeholders"
  done
  echo "clang-cl: an unread field, linked /OPT:REF /OPT:ICF, is there once, in C and C++"
  ran=1
fi
((ran)) || { echo "SKIP: no cross consumer's tools here"; exit 77; }
echo "consumers: all passed"
