#!/usr/bin/env bash
# Builds a two-file program that uses build_stamp.h with each compiler,
# language and optimisation setting users build with, and checks that the
# image holds the placeholder exactly once, that the program reads it at
# run time, and that after stamping it prints the stamp without a rebuild.
# usage: build_stamp_header_test.sh STAMPTAG INCLUDE_DIR WORK_DIR
set -euo pipefail
tool=$1 include=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
placeholder='COMPILED ON MM/DD/YY - HH:MM'

cat >"$work/main.c" <<'SRC'
#include <stdio.h>
#include <string.h>
#include <stamptag/build_stamp.h>

STAMPTAG_DEFINE_BUILD_STAMP;

const char *other_view(void);

int main(void) {
  const char *s = stamptag_build_stamp();
  /* What a folding compiler would turn into constants. */
  const int same = strcmp(s, other_view()) == 0;
  printf("%s|%d|%c%c|%d|%d\n", s, stamptag_is_stamped(), s[12], s[13], (int)strlen(s), same);
  return 0;
}
SRC
cat >"$work/other.c" <<'SRC'
#include <stamptag/build_stamp.h>
const char *other_view(void) { return stamptag_build_stamp(); }
SRC

count() { LC_ALL=C grep -a -o -F "$placeholder" "$1" | wc -l; }

flag_sets=(
  "-O0"
  "-O3"
  "-O3 -flto"
  "-O2 -g"
  "-O2 -ffunction-sections -fdata-sections -Wl,--gc-sections"
  "-O3 -flto -g -ffunction-sections -fdata-sections -Wl,--gc-sections"
)
passed=0
for cc in gcc clang; do
  command -v "$cc" >/dev/null || { echo "skip: no $cc"; continue; }
  for lang in c99 c++11 c++20; do
    if [[ $lang == c99 ]]; then compiler=$cc std="-x c -std=c99 -pedantic-errors"
    else compiler=$([[ $cc == gcc ]] && echo g++ || echo clang++) std="-x c++ -std=$lang -pedantic-errors"; fi
    for flags in "${flag_sets[@]}"; do
      name="$cc $lang $flags"
      exe=$work/prog
      rm -f "$exe"
      extra=""
      # clang's LTO needs a linker that reads LLVM bitcode.
      if [[ $cc == clang && $flags == *-flto* ]]; then
        if command -v ld.lld >/dev/null; then extra="-fuse-ld=lld"; else echo "skip: $name (no ld.lld)"; continue; fi
      fi
      # shellcheck disable=SC2086
      $compiler $std -Wall -Wextra -Werror $flags $extra -I"$include" "$work/main.c" "$work/other.c" -o "$exe" \
        || { echo "FAIL: $name: build"; exit 1; }
      n=$(count "$exe")
      [[ $n == 1 ]] || { echo "FAIL: $name: placeholder $n times in the image"; exit 1; }
      out=$("$exe")
      [[ $out == "$placeholder|0|MM|28|1" ]] || { echo "FAIL: $name: before stamping printed '$out'"; exit 1; }
      report=$("$tool" "$exe")
      [[ $report == *"Patching $exe at offset "* ]] || { echo "FAIL: $name: $report"; exit 1; }
      out=$("$exe")
      [[ $out =~ ^COMPILED\ ON\ [0-9]{2}/[0-9]{2}/[0-9]{2}\ -\ [0-9]{2}:[0-9]{2}\|1\|[0-9]{2}\|28\|1$ ]] \
        || { echo "FAIL: $name: after stamping printed '$out'"; exit 1; }
      passed=$((passed + 1))
    done
  done
done
[[ $passed -gt 0 ]] || { echo "FAIL: no compiler to test with"; exit 1; }
echo "build_stamp.h: $passed configurations passed"
