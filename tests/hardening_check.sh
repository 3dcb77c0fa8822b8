#!/usr/bin/env bash
# hardening_check.sh WHAT TOOL: the tool is built as Debian hardens its own
# programs, as readelf reads it: a position-independent executable, full
# RELRO (a GNU_RELRO segment and BIND_NOW), a stack that is not
# executable, the stack protector and fortified functions bound. Prints
# one line; exits 1, naming what is missing. HARDENING_NO_FORTIFY=1: a
# build without the optimiser, where fortified functions cannot be.
set -euo pipefail
what=$1 tool=$2
missing=()
header=$(readelf -h "$tool")
dynamic=$(readelf -d "$tool")
segments=$(readelf -lW "$tool")
symbols=$(readelf --dyn-syms -W "$tool")
[[ $header == *"DYN (Position-Independent Executable file)"* ]] || missing+=("PIE")
grep -q "GNU_RELRO" <<<"$segments" || missing+=("RELRO")
grep -qE "\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW" <<<"$dynamic" || missing+=("BIND_NOW")
grep -E "GNU_STACK" <<<"$segments" | grep -v "RWE" >/dev/null || missing+=("a non-executable stack")
grep -q "__stack_chk_fail" <<<"$symbols" || missing+=("the stack protector")
if [[ -z ${HARDENING_NO_FORTIFY:-} ]]; then
  grep -qE "__[a-z0-9_]+_chk(@|$)" <<<"$symbols" || missing+=("fortified functions")
fi
if ((${#missing[@]})); then
  echo "FAIL: $what: $tool lacks: ${missing[*]}"
  exit 1
fi
fortify=", fortified functions"
[[ -z ${HARDENING_NO_FORTIFY:-} ]] || fortify=" (no optimiser, so no fortified functions)"
echo "$what: PIE, full RELRO (BIND_NOW), no executable stack, stack protector$fortify"
