#!/usr/bin/env bash
# The front page's quick start, as written: `make demo` in a fresh copy of
# the source tree builds the example, stamps it, and runs it before and
# after. (`make test` is what CI runs.)
# usage: front_page_test.sh SOURCE_DIR WORK_DIR
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 work=$2
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work"
mkdir -p "$work/src"
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
cd "$work/src"
make demo >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "make demo"; }
grep -qx 'hello: COMPILED ON MM/DD/YY - HH:MM (not stamped yet)' "$work/demo.log" || { cat "$work/demo.log"; fail "make demo: no unstamped run"; }
grep -q '^Patching build/hello at offset ' "$work/demo.log" || { cat "$work/demo.log"; fail "make demo: no stamp"; }
grep -Eqx 'hello: COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2} \(stamped\)' "$work/demo.log" || { cat "$work/demo.log"; fail "make demo: no stamped run"; }
echo "make demo: built, ran unstamped, stamped, ran stamped"
