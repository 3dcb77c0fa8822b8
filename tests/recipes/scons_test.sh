#!/usr/bin/env bash
# The SCons recipe (examples/scons), as written, against the installed
# package: a build stamps; SOURCE_DATE_EPOCH=abc and a program without the
# field each fail the build and leave no program; a rerun after the
# failure stamps.
# usage: scons_test.sh SOURCE_DIR BUILD_DIR WORK_DIR [CONFIG]
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 build=$2 work=$3 config=${4:-Release}
. "$(dirname "$0")/recipe_lib.sh"
rm -rf "$work"
mkdir -p "$work"
command -v scons >/dev/null || skip "no scons here (scripts/install-deps test brings it)"
docs_show examples/scons/SConstruct
use_package "$build" "$config"

project() {  # dir
  mkdir -p "$1"
  cp "$src"/examples/scons/* "$1/"
}

project "$work/app"
run stamped scons -C "$work/app" -Q
grep -q "^Patching .*app at offset " "$work/stamped.log" || { cat "$work/stamped.log"; fail "stamped: no Patching line shown"; }
expect_stamped_app stamped "$work/app/app"

# docs/scons.md's commands, as written, in the project's directory.
project "$work/as-written"
(
  cd "$work/as-written" &&
    scons -Q &&
    ./app
) >"$work/as-written.log" 2>&1 || { cat "$work/as-written.log"; fail "as written: scons -Q, ./app"; }
grep -q -x "Stamping app" "$work/as-written.log" && log_shows_stamps "$work/as-written.log" "$work/as-written/app" &&
  grep -q -E -x "COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}" "$work/as-written.log" \
  || { cat "$work/as-written.log"; fail "as written: not the lines docs/scons.md shows"; }
echo "as written: scons -Q, then ./app, print the lines docs/scons.md shows"

# A bad epoch: the build fails, no app; the rerun links and stamps.
# SCons goes by content: a change the object shows, so the program relinks.
echo 'int scons_test_change;' >>"$work/app/app.c"
run_fails bad-epoch env SOURCE_DATE_EPOCH=abc scons -C "$work/app" -Q
grep -q "^ERROR: Invalid SOURCE_DATE_EPOCH abc" "$work/bad-epoch.log" || { cat "$work/bad-epoch.log"; fail "bad epoch: tool's line not shown"; }
[[ ! -e $work/app/app ]] || fail "bad epoch: left an unstamped app"
run bad-epoch env SOURCE_DATE_EPOCH=1700000000 scons -C "$work/app" -Q
[[ $("$work/app/app") == "$EPOCH_STAMP" ]] || fail "after bad epoch: app printed '$("$work/app/app")'"
echo "SOURCE_DATE_EPOCH=abc: scons failed, no app left; the rerun stamped"

# No placeholder: fails, no app.
project "$work/plain"
echo "$PLAIN_APP" >"$work/plain/app.c"
run_fails plain scons -C "$work/plain" -Q
grep -q "Could not find target in " "$work/plain.log" || { cat "$work/plain.log"; fail "plain: tool's line not shown"; }
[[ ! -e $work/plain/app ]] || fail "plain: left an unstamped app"
echo "no placeholder: scons failed, no app left"
echo "scons: all passed"
