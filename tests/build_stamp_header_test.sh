#!/usr/bin/env bash
# Builds a two-file program that uses build_stamp.h with each compiler,
# language and optimisation setting users build with, and checks that the
# image holds the placeholder exactly once, that the program reads it at
# run time, and that after stamping it prints the stamp without a rebuild.
# Then, once per compiler: a program and a shared library that each carry
# a field report their own; and stamptag_build_stamp_r from many threads
# at once passes ThreadSanitizer.
# usage: build_stamp_header_test.sh STAMPTAG INCLUDE_DIR WORK_DIR
# HEADER_TEST_COMPILERS: the C:C++ compiler pairs (default "gcc:g++
# clang:clang++"); HEADER_TEST_RUN: the emulator, for a cross build's
# programs and tool; HEADER_TEST_EXE and HEADER_TEST_DLL: the target's
# file suffixes (default none and .so).
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
tool=$1 include=$2 work=$3
read -r -a compilers <<<"${HEADER_TEST_COMPILERS:-gcc:g++ clang:clang++}"
read -r -a run <<<"${HEADER_TEST_RUN:-}"
exe_suffix=${HEADER_TEST_EXE:-} dll_suffix=${HEADER_TEST_DLL:-.so}
# Runs a program of the target; Windows ends its lines in CR LF.
run_prog() { "${run[@]}" "$@" | tr -d '\r'; }
# Runs a copy of the program FILE, so that the file itself is never one
# that a process has just run: the kernel keeps an image "Text file busy"
# until the process's memory is torn down, which can be a while after its
# parent saw it exit (a ThreadSanitizer program's reserved shadow memory,
# a loaded machine), and the tool's open for writing would fail then.
run_copy() {  # [NAME=value...] file
  local settings=()
  while [[ $1 == *=* ]]; do settings+=("$1"); shift; done
  local copy
  copy=$(dirname "$1")/run-$(basename "$1")  # the suffix kept: Wine goes by it
  rm -f "$copy"
  cp "$1" "$copy"
  env "${settings[@]}" "${run[@]}" "$copy" | tr -d '\r'
}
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
  char own[29];
  const char *s = stamptag_build_stamp();
  /* What a folding compiler would turn into constants. */
  const int same = strcmp(s, other_view()) == 0 &&
                   strcmp(s, stamptag_build_stamp_r(own)) == 0 && own[28] == '\0';
  printf("%s|%d|%c%c|%d|%d\n", s, stamptag_is_stamped(), s[12], s[13], (int)strlen(s), same);
  return 0;
}
SRC
cat >"$work/other.c" <<'SRC'
#include <stamptag/build_stamp.h>
const char *other_view(void) { return stamptag_build_stamp(); }
SRC

# No match is a count of 0, not a failure of the pipeline.
# The flags of the ELF section that holds the placeholder ("A" for
# read-only data, "WA" for writable); empty for a file that is no ELF.
field_section_flags() {  # file
  local at
  at=$({ LC_ALL=C grep -a -b -o -F "$placeholder" "$1" || true; } | sed -n 1p | cut -d: -f1)
  [[ -n $at ]] || return 0
  [[ $(head -c 4 "$1" | od -An -c | tr -d ' ') == 177ELF ]] || return 0
  local name type address off size rest
  while read -r name type address off size rest; do
    [[ $off =~ ^[0-9a-f]+$ && $size =~ ^[0-9a-f]+$ && $type != NULL ]] || continue
    if ((at >= 16#$off && at < 16#$off + 16#$size)); then
      read -r _ flags _ <<<"$rest"  # ES, then the flags
      [[ $flags =~ ^[A-Z]+$ ]] || flags=""
      echo "$flags"
      return 0
    fi
  done < <(readelf -S -W "$1" | sed -n 's/^ *\[ *[0-9]*\] *//p')
}
count() { { LC_ALL=C grep -a -o -F "$placeholder" "$1" || true; } | wc -l; }

flag_sets=(
  "-O0"
  "-O3"
  "-O3 -flto"
  "-O2 -g"
  "-O2 -g3"
  "-O2 -ffunction-sections -fdata-sections -Wl,--gc-sections"
  "-O3 -flto -g -ffunction-sections -fdata-sections -Wl,--gc-sections"
)
passed=0
for pair in "${compilers[@]}"; do
  cc=${pair%%:*} cxx=${pair#*:}
  command -v "$cc" >/dev/null || { echo "skip: no $cc"; continue; }
  for lang in c99 c++11 c++20; do
    if [[ $lang == c99 ]]; then compiler=$cc std="-x c -std=c99 -pedantic-errors"
    else compiler=$cxx std="-x c++ -std=$lang -pedantic-errors"; fi
    for flags in "${flag_sets[@]}"; do
      name="$cc $lang $flags"
      exe=$work/prog$exe_suffix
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
      # In read-only data, with GCC as with Clang: never a writable page.
      flags=$(field_section_flags "$exe")
      [[ -z $flags || $flags != *W* ]] || { echo "FAIL: $name: the field is in a writable section ($flags)"; exit 1; }
      out=$(run_copy "$exe") || { echo "FAIL: $name: before stamping, status $?: '$out'"; exit 1; }
      [[ $out == "$placeholder|0|MM|28|1" ]] || { echo "FAIL: $name: before stamping printed '$out'"; exit 1; }
      report=$(run_prog "$tool" "$exe") || { echo "FAIL: $name: the tool's status $?: $report"; exit 1; }
      [[ $report == *"Patching $exe at offset "* ]] || { echo "FAIL: $name: $report"; exit 1; }
      out=$(run_copy "$exe") || { echo "FAIL: $name: after stamping, status $?: '$out'"; exit 1; }
      [[ $out =~ ^COMPILED\ ON\ [0-9]{2}/[0-9]{2}/[0-9]{2}\ -\ [0-9]{2}:[0-9]{2}\|1\|[0-9]{2}\|28\|1$ ]] \
        || { echo "FAIL: $name: after stamping printed '$out'"; exit 1; }
      passed=$((passed + 1))
    done
  done
done
[[ $passed -gt 0 ]] || { echo "FAIL: no compiler to test with"; exit 1; }
echo "build_stamp.h: $passed configurations passed"

# A shared library and the program that loads it, each with its field.
cat >"$work/lib.c" <<'SRC'
#include <stamptag/build_stamp.h>
STAMPTAG_DEFINE_BUILD_STAMP;
const char *lib_view(void) { return stamptag_build_stamp(); }
SRC
cat >"$work/prog.c" <<'SRC'
#include <stdio.h>
#include <stamptag/build_stamp.h>
STAMPTAG_DEFINE_BUILD_STAMP;
const char *lib_view(void);
int main(void) {
  printf("%s|%s\n", stamptag_build_stamp(), lib_view());
  return 0;
}
SRC
field_in() {  # the stamp a file holds
  LC_ALL=C grep -a -o -E 'COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}' "$1" | sed -n 1p
}
stamp() {  # TZ file
  local report
  report=$(TZ=$1 run_prog "$tool" "$2")
  [[ $report == *"Patching $2 at offset "* ]] || { echo "FAIL: stamping $2: $report"; exit 1; }
}
for pair in "${compilers[@]}"; do
  cc=${pair%%:*}
  command -v "$cc" >/dev/null || continue
  dir=$work/shared-$(basename "$cc")
  mkdir -p "$dir"
  lib=$dir/libstampdemo$dll_suffix prog=$dir/prog$exe_suffix
  if [[ $dll_suffix == .dll ]]; then  # found beside the program
    $cc -std=c99 -Wall -Wextra -Werror -O2 -shared -I"$include" "$work/lib.c" -o "$lib"
    $cc -std=c99 -Wall -Wextra -Werror -O2 -I"$include" "$work/prog.c" "$lib" -o "$prog"
  else
    $cc -std=c99 -Wall -Wextra -Werror -O2 -fPIC -shared -I"$include" "$work/lib.c" -o "$lib"
    $cc -std=c99 -Wall -Wextra -Werror -O2 -I"$include" "$work/prog.c" -L"$dir" -lstampdemo \
      -Wl,-rpath,"$dir" -o "$prog"
  fi
  out=$(run_copy "$prog")
  [[ $out == "$placeholder|$placeholder" ]] || { echo "FAIL: $cc shared: before stamping '$out'"; exit 1; }
  stamp UTC0 "$lib"
  lib_field=$(field_in "$lib")
  out=$(run_copy "$prog")
  [[ $out == "$placeholder|$lib_field" ]] || { echo "FAIL: $cc shared: library stamped, got '$out'"; exit 1; }
  stamp IST-5:30 "$prog"
  prog_field=$(field_in "$prog")
  [[ $prog_field != "$lib_field" ]] || { echo "FAIL: $cc shared: both stamps read '$lib_field'"; exit 1; }
  out=$(run_copy "$prog")
  [[ $out == "$prog_field|$lib_field" ]] || { echo "FAIL: $cc shared: both stamped, got '$out'"; exit 1; }
  echo "shared library ($(basename "$cc")): each image reports its own field"
done

# Many threads reading the field at once. The shared-buffer accessor is the
# control: ThreadSanitizer must see its race, or this check proves nothing.
cat >"$work/threads.c" <<'SRC'
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <stamptag/build_stamp.h>
STAMPTAG_DEFINE_BUILD_STAMP;
static void *reader(void *bad) {
  int i;
  for (i = 0; i < 2000; ++i) {
#ifdef SHARED_BUFFER
    const char *s = stamptag_build_stamp();
#else
    char buf[29];
    const char *s = stamptag_build_stamp_r(buf);
#endif
    if (strlen(s) != 28) *(int *)bad = 1;
  }
  return NULL;
}
int main(void) {
  pthread_t threads[8];
  int bad[8] = {0};
  char buf[29];
  int i, any = 0;
  for (i = 0; i < 8; ++i) pthread_create(&threads[i], NULL, reader, &bad[i]);
  for (i = 0; i < 8; ++i) pthread_join(threads[i], NULL);
  for (i = 0; i < 8; ++i) any |= bad[i];
  printf("%s|%d\n", stamptag_build_stamp_r(buf), any);
  return 0;
}
SRC
# The probe must print: under an emulator the runtime may fail to start the
# program (qemu-ppc64le: it re-executes itself, gets ENOEXEC) and still exit
# 0 without reaching main.
tsan_cc="" tsan_why=""
for pair in "${compilers[@]}"; do
  cc=${pair%%:*}
  command -v "$cc" >/dev/null || continue
  if ! echo '#include <stdio.h>
int main(void) { puts("tsan-probe ran"); return 0; }' |
       "$cc" -x c -fsanitize=thread - -o "$work/tsan-probe$exe_suffix" 2>/dev/null; then
    tsan_why+=" $cc cannot build one;"
    continue
  fi
  probe=$("${run[@]}" "$work/tsan-probe$exe_suffix" 2>"$work/tsan-probe.log" | tr -d '\r' || true)
  if [[ $probe == "tsan-probe ran" ]]; then
    tsan_cc=$cc; break
  fi
  tsan_why+=" $cc's does not reach main${run:+ under ${run[*]}} ($(head -c 200 "$work/tsan-probe.log" | tr '\n' ' '));"
done
if [[ -z $tsan_cc ]]; then
  echo "skip: ThreadSanitizer check: no compiler here builds a ThreadSanitizer program that runs${run:+ under ${run[*]}}:${tsan_why:- no compiler}"
else
  tsan=(-std=c99 -Wall -Wextra -Werror -O1 -g -pthread -fsanitize=thread -I"$include")
  $tsan_cc "${tsan[@]}" -DSHARED_BUFFER "$work/threads.c" -o "$work/threads-shared"
  if TSAN_OPTIONS=exitcode=66 "${run[@]}" "$work/threads-shared" >/dev/null 2>"$work/tsan-control.log" ||
     ! grep -q "ThreadSanitizer: data race" "$work/tsan-control.log"; then
    echo "FAIL: ThreadSanitizer did not see the shared buffer's race"; exit 1
  fi
  $tsan_cc "${tsan[@]}" "$work/threads.c" -o "$work/threads"
  for when in before after; do
    if [[ $when == after ]]; then stamp UTC0 "$work/threads"; expected="$(field_in "$work/threads")|0"
    else expected="$placeholder|0"; fi
    out=$(run_copy TSAN_OPTIONS=exitcode=66 "$work/threads" 2>"$work/tsan.log") \
      || { cat "$work/tsan.log"; echo "FAIL: ThreadSanitizer ($when stamping)"; exit 1; }
    [[ -s $work/tsan.log ]] && { cat "$work/tsan.log"; echo "FAIL: threads wrote to stderr ($when)"; exit 1; }
    [[ $out == "$expected" ]] || { echo "FAIL: threads $when stamping printed '$out'"; exit 1; }
  done
  echo "stamptag_build_stamp_r: no race reported from 8 threads ($tsan_cc -fsanitize=thread)"
fi
