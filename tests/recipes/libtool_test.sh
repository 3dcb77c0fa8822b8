#!/usr/bin/env bash
# The libtool recipe (examples/libtool), as written, against the installed
# package: make install DESTDIR=... stamps the installed shared library
# and program, and neither the build tree's wrapper script nor its
# programs; a failed stamp fails make install.
# usage: libtool_test.sh SOURCE_DIR BUILD_DIR WORK_DIR [CONFIG]
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 build=$2 work=$3 config=${4:-Release}
. "$(dirname "$0")/recipe_lib.sh"
rm -rf "$work"
mkdir -p "$work"
for t in autoreconf automake libtoolize; do
  command -v $t >/dev/null || skip "no $t here (scripts/install-deps test brings autoconf, automake and libtool)"
done
for f in configure.ac Makefile.am; do docs_show examples/libtool/$f; done
use_package "$build" "$config"

# docs/libtool.md's commands, as written, in the project's directory.
mkdir -p "$work/as-written"
cp "$src"/examples/libtool/* "$work/as-written/"
(
  cd "$work/as-written" &&
    autoreconf -fi &&
    ./configure &&
    make &&
    make install DESTDIR=$PWD/root &&
    LD_LIBRARY_PATH=$PWD/root/usr/local/lib root/usr/local/bin/app
) >"$work/as-written.log" 2>&1 || { cat "$work/as-written.log"; fail "as written: autoreconf, configure, make, make install"; }
log_shows_stamps "$work/as-written.log" "$work/as-written/root/usr/local/lib/libgreet.so.0.0.0" \
  "$work/as-written/root/usr/local/bin/app" \
  || { cat "$work/as-written.log"; fail "as written: not stamped as docs/libtool.md shows"; }
grep -q -E -x "(COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}\|?){2}" "$work/as-written.log" \
  || { cat "$work/as-written.log"; fail "as written: the program's line is not the one docs/libtool.md shows"; }
echo "as written: autoreconf, configure, make, make install DESTDIR, the program: the lines docs/libtool.md shows"

mkdir -p "$work/src" "$work/build"
cp "$src"/examples/libtool/* "$work/src/"
run setup autoreconf -fi "$work/src"
(cd "$work/build" && run setup ../src/configure --prefix=/usr)
run setup make -C "$work/build"
root=$work/root
run stamped make -C "$work/build" install DESTDIR="$root"
lib=$(readlink -f "$root/usr/lib/libgreet.so")
expect_stamped_file "installed library" "$lib"
out=$(LD_LIBRARY_PATH=$root/usr/lib "$root/usr/bin/app")
[[ $out =~ ^${stamp_re#^}\|${stamp_re#^}$ || $out =~ ^COMPILED\ ON\ [0-9/]+\ -\ [0-9:]+\|COMPILED\ ON\ [0-9/]+\ -\ [0-9:]+$ ]] \
  || fail "installed app printed '$out'"
echo "installed: app and libgreet print '$out'"
# The build tree: app is libtool's wrapper script, the programs behind it
# were not stamped.
[[ $(head -c 2 "$work/build/app") == '#!' ]] || fail "the build tree's app is no wrapper script"
for f in "$work/build/.libs/"*app "$work/build/.libs/libgreet.so"; do
  [[ -e $f ]] || continue
  LC_ALL=C grep -a -q -F "$placeholder" "$(readlink -f "$f")" || fail "the build tree's $f was stamped"
done
echo "build tree: the wrapper script and the programs behind it unstamped"

# A failed stamp fails the install, and leaves no unstamped file installed.
rm -rf "$root"
run_fails bad-epoch env SOURCE_DATE_EPOCH=abc make -C "$work/build" install DESTDIR="$root"
grep -q "^ERROR: Invalid SOURCE_DATE_EPOCH abc" "$work/bad-epoch.log" || { cat "$work/bad-epoch.log"; fail "bad epoch: tool's line not shown"; }
[[ ! -e $(readlink -f "$root/usr/lib/libgreet.so") ]] || fail "bad epoch: an unstamped library left installed"
echo "SOURCE_DATE_EPOCH=abc: make install failed, the unstamped library removed"
echo "libtool: all passed"
