#!/usr/bin/env bash
# The front page's quick start, as written: `make demo` in a fresh copy of
# the source tree builds the example, stamps it, and runs it before and
# after. (`make test` is what CI runs.) And docs/installing.md's
# `make install` and `make uninstall`, into a staging root (DESTDIR): the
# uninstall leaves none of the installed files and none of our
# directories.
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

DESTDIR=$work/root make install PREFIX=/opt/stamptag >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "make install"; }
[[ -x $work/root/opt/stamptag/bin/stamptag && -f $work/root/opt/stamptag/include/stamptag-1/stamptag/build_stamp.h ]] \
  || fail "make install: no tool or header under DESTDIR"
grep -q '^\.IR /opt/stamptag/share/doc/stamptag/ \.$' "$work/root/opt/stamptag/share/man/man1/stamptag.1" \
  || fail "make install: the manual page does not name /opt/stamptag/share/doc/stamptag/"
installed=$(find "$work/root" -type f | wc -l)
DESTDIR=$work/root make uninstall >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log"; fail "make uninstall"; }
left=$(cd "$work/root" && find . ! -type d | sed -n 1,10p; cd opt/stamptag && find . -mindepth 1 -name '*stamptag*' | sed -n 1,10p)
[[ -z $left ]] || fail "make uninstall left: $left"
DESTDIR=$work/root make uninstall >"$work/uninstall-again.log" 2>&1 && fail "a second make uninstall succeeded"
tr -s ' \n' ' ' <"$work/uninstall-again.log" | grep "install_manifest.txt: nothing was installed" >/dev/null || { cat "$work/uninstall-again.log"; fail "a second make uninstall: no reason given"; }
echo "make install PREFIX=/opt/stamptag, then make uninstall: $installed files installed, none left"
