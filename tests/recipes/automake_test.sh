#!/usr/bin/env bash
# The README's Automake recipe (examples/automake), as written, against
# the installed package: make install DESTDIR=... stamps the installed
# program; SOURCE_DATE_EPOCH=abc fails the install and leaves no installed
# program, and the next make install installs and stamps it; a program
# without a placeholder fails the install.
# usage: automake_test.sh SOURCE_DIR BUILD_DIR WORK_DIR [CONFIG]
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 build=$2 work=$3 config=${4:-Release}
. "$(dirname "$0")/recipe_lib.sh"
rm -rf "$work"
mkdir -p "$work"
for t in autoreconf automake aclocal; do
  command -v $t >/dev/null || skip "no $t here (scripts/install-deps test brings autoconf and automake)"
done
docs_show examples/automake/configure.ac
docs_show examples/automake/Makefile.am
use_package "$build" "$config"

project() {  # name [configure-args...]: configured in $work/name, built outside the source
  local name=$1
  shift
  mkdir -p "$work/$name/src" "$work/$name/build"
  cp "$src"/examples/automake/* "$work/$name/src/"
  [[ $name != plain ]] || echo "$PLAIN_APP" >"$work/$name/src/app.c"
  run "$name" autoreconf -fi "$work/$name/src"
  (cd "$work/$name/build" && run "$name" ../src/configure --prefix=/usr "$@")
  run "$name" make -C "$work/$name/build"
}

# docs/automake.md's commands, as written, in the project's directory.
mkdir -p "$work/as-written"
cp "$src"/examples/automake/* "$work/as-written/"
(
  cd "$work/as-written" &&
    autoreconf -fi &&
    ./configure &&
    make &&
    make install DESTDIR=$PWD/root &&
    root/usr/local/bin/app
) >"$work/as-written.log" 2>&1 || { cat "$work/as-written.log"; fail "as written: autoreconf, configure, make, make install"; }
log_shows_stamps "$work/as-written.log" "$work/as-written/root/usr/local/bin/app" &&
  grep -q -E -x "COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}" "$work/as-written.log" \
  || { cat "$work/as-written.log"; fail "as written: not the lines docs/automake.md shows"; }
echo "as written: autoreconf, configure, make, make install DESTDIR, the program: the lines docs/automake.md shows"

project app
root=$work/root
run stamped make -C "$work/app/build" install DESTDIR="$root"
grep -q "^Patching $root/usr/bin/app at offset " "$work/stamped.log" || { cat "$work/stamped.log"; fail "stamped: no Patching line shown"; }
expect_stamped_app stamped "$root/usr/bin/app"

# A bad epoch: the install fails and removes the program; the next one
# installs it and stamps.
run_fails bad-epoch env SOURCE_DATE_EPOCH=abc make -C "$work/app/build" install DESTDIR="$root"
grep -q "^ERROR: Invalid SOURCE_DATE_EPOCH abc" "$work/bad-epoch.log" || { cat "$work/bad-epoch.log"; fail "bad epoch: tool's line not shown"; }
[[ ! -e $root/usr/bin/app ]] || fail "bad epoch: left an unstamped program installed"
run bad-epoch env SOURCE_DATE_EPOCH=1700000000 make -C "$work/app/build" install DESTDIR="$root"
[[ $("$root/usr/bin/app") == "$EPOCH_STAMP" ]] || fail "after bad epoch: app printed '$("$root/usr/bin/app")'"
echo "SOURCE_DATE_EPOCH=abc: make install failed, nothing left installed; the next one stamped"

# Installed under another name, the program is stamped under that name.
project renamed --program-prefix=my-
run renamed make -C "$work/renamed/build" install DESTDIR="$work/renamed-root"
expect_stamped_app "--program-prefix=my-" "$work/renamed-root/usr/bin/my-app"

project plain
run_fails plain make -C "$work/plain/build" install DESTDIR="$work/plain-root"
grep -q "^Could not find target in " "$work/plain.log" || { cat "$work/plain.log"; fail "plain: tool's line not shown"; }
[[ ! -e $work/plain-root/usr/bin/app ]] || fail "plain: left an unstamped program installed"
echo "no placeholder: make install failed, nothing left installed"
echo "automake: all passed"
