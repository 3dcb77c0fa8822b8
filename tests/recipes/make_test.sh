#!/usr/bin/env bash
# The README's Make recipe (examples/make/Makefile), as written, against
# the installed package: it stamps; SOURCE_DATE_EPOCH=abc fails the build
# and leaves no app, and the next make links and stamps again; a program
# without a placeholder fails and leaves no app.
# usage: make_test.sh SOURCE_DIR BUILD_DIR WORK_DIR [CONFIG]
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 build=$2 work=$3 config=${4:-Release}
. "$(dirname "$0")/recipe_lib.sh"
rm -rf "$work"
mkdir -p "$work"
docs_show examples/make/Makefile
use_package "$build" "$config"

project() {  # dir
  mkdir -p "$1"
  cp "$src"/examples/make/* "$1/"
}

project "$work/app"
run stamped make -C "$work/app"
grep -q "^Patching app at offset " "$work/stamped.log" || { cat "$work/stamped.log"; fail "stamped: no Patching line shown"; }
expect_stamped_app stamped "$work/app/app"
run stamped make -C "$work/app"
grep -q "'app' is up to date" "$work/stamped.log" || { cat "$work/stamped.log"; fail "stamped: a second make did more"; }

# docs/make.md's commands, as written, in the project's directory.
project "$work/as-written"
(
  cd "$work/as-written" &&
    make &&
    ./app
) >"$work/as-written.log" 2>&1 || { cat "$work/as-written.log"; fail "as written: make, ./app"; }
log_shows_stamps "$work/as-written.log" app &&
  grep -q -E -x "COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}" "$work/as-written.log" \
  || { cat "$work/as-written.log"; fail "as written: not the lines docs/make.md shows"; }
echo "as written: make, then ./app, print the lines docs/make.md shows"

# A bad epoch: the build fails and removes app; the next make relinks.
touch "$work/app/app.c"
run_fails bad-epoch env SOURCE_DATE_EPOCH=abc make -C "$work/app"
grep -q "^ERROR: Invalid SOURCE_DATE_EPOCH abc" "$work/bad-epoch.log" || { cat "$work/bad-epoch.log"; fail "bad epoch: tool's line not shown"; }
[[ ! -e $work/app/app ]] || fail "bad epoch: left an unstamped app"
run bad-epoch env SOURCE_DATE_EPOCH=1700000000 make -C "$work/app"
[[ $("$work/app/app") == "$EPOCH_STAMP" ]] || fail "after bad epoch: app printed '$("$work/app/app")'"
echo "SOURCE_DATE_EPOCH=abc: make failed, no app left; the next make linked and stamped"

# A SOURCE_DATE_EPOCH that carries a Patching line of its own, and a tool
# killed after its Patching line: neither is a stamp.
touch "$work/app/app.c"
run_fails injected env SOURCE_DATE_EPOCH=$'abc\nPatching app at offset 0' make -C "$work/app"
[[ ! -e $work/app/app ]] || fail "injected: left an unstamped app"
printf '#!/bin/sh\necho "Scanning $1..."\necho "Patching $1 at offset 5"\nkill -9 $$\n' >"$work/killed"
chmod +x "$work/killed"
run_fails killed make -C "$work/app" STAMPTAG="$work/killed"
grep -q "was killed by signal 9" "$work/killed.log" || { cat "$work/killed.log"; fail "killed: not said"; }
[[ ! -e $work/app/app ]] || fail "killed: left an unstamped app"
echo "a Patching line in SOURCE_DATE_EPOCH, and a killed tool: make failed, no app left"

# No placeholder: fails, no app.
project "$work/plain"
echo "$PLAIN_APP" >"$work/plain/app.c"
run_fails plain make -C "$work/plain"
grep -q "^Could not find target in app" "$work/plain.log" || { cat "$work/plain.log"; fail "plain: tool's line not shown"; }
[[ ! -e $work/plain/app ]] || fail "plain: left an unstamped app"
echo "no placeholder: make failed, no app left"

# No package that pkg-config finds: make stops at once, naming the cause,
# where it would have run "python3  stamptag app".
project "$work/no-package"
run_fails no-package env PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH=/nonexistent make -C "$work/no-package"
grep -q "pkg-config finds no stamptag: install it, or set PKG_CONFIG_PATH" "$work/no-package.log" \
  || { cat "$work/no-package.log"; fail "no package: no line naming the cause"; }
[[ ! -e $work/no-package/app ]] || fail "no package: left an app"
echo "no package for pkg-config: make stops, naming the cause"

# No tool: fails with the shell's word for it.
project "$work/no-tool"
run_fails no-tool make -C "$work/no-tool" STAMPTAG="$work/missing/stamptag"
[[ ! -e $work/no-tool/app ]] || fail "no tool: left an unstamped app"
echo "make: all passed"
