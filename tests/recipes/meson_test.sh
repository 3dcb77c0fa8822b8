#!/usr/bin/env bash
# The README's Meson recipe (examples/meson), as written: against the
# installed package, with stamptag as a subproject (preferred with
# --force-fallback-for, the package being installed too), and through the
# wrap file from a release's tag over file://; a bad
# SOURCE_DATE_EPOCH and a program without a placeholder fail the build and
# leave no output; a valid epoch gives identical builds; a cross build runs
# the tool built for this machine. And the entry point itself: its version
# is CMake's, and at top level it says that the project builds with CMake.
# usage: meson_test.sh SOURCE_DIR BUILD_DIR WORK_DIR [CONFIG]
# STAMPTAG_TEST_INSTALLED=PREFIX: the package installed there (recipe_lib.sh).
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 build=$2 work=$3 config=${4:-Release}
. "$(dirname "$0")/recipe_lib.sh"
rm -rf "$work"
mkdir -p "$work"
command -v meson >/dev/null || skip "no meson here (scripts/install-deps test brings it)"
docs_show examples/meson/meson.build
echo "meson $(meson --version)"

# The entry point: CMake's version, and one line at top level.
cmake_version=$(sed -n 's/^project(stamptag VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
meson_version=$(sed -n "s/^project('stamptag', version: '\([0-9.]*\)'.*/\1/p" "$src/meson.build")
[[ -n $cmake_version && $cmake_version == "$meson_version" ]] \
  || fail "meson.build says version '$meson_version', CMakeLists.txt '$cmake_version'"
run_fails top-level meson setup "$work/top-level" "$src"
grep -q "ERROR: Problem encountered: stamptag builds with CMake" "$work/top-level.log" || { cat "$work/top-level.log"; fail "top level: no line naming CMake"; }
echo "entry point: version $meson_version, as CMake's; at top level it names CMake"

# A parent project: the recipe and its sources, with stamptag either
# installed or copied in as subprojects/stamptag.
parent() {  # dir [subproject]
  mkdir -p "$1"
  find "$src/examples/meson" -maxdepth 1 -type f -exec cp {} "$1/" \;
  if [[ ${2:-} == subproject ]]; then
    mkdir -p "$1/subprojects/stamptag"
    tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$1/subprojects/stamptag" -xf -
  fi
}
check_install() {  # what build-dir
  run "$1" env DESTDIR="$work/$1-root" meson install -C "$2"
  local installed
  installed=$(cd "$work/$1-root" && find . -type f | sort)
  [[ $(wc -l <<<"$installed") == 2 && $installed == *"/bin/app"* && $installed == *"/libgreet.so"* ]] \
    || fail "$1: installs more or less than app and libgreet.so: $installed"
  expect_stamped_app "$1, installed app" "$(find "$work/$1-root" -name app)"
  expect_stamped_file "$1, installed library" "$(find "$work/$1-root" -name libgreet.so)"
}

# Installed package, found through pkg-config.
use_package "$build" "$config"
parent "$work/installed"
run installed meson setup "$work/installed/b" "$work/installed"
grep -q "Run-time dependency stamptag found: YES" "$work/installed.log" || { cat "$work/installed.log"; fail "installed: not the package's dependency"; }
run installed meson compile -C "$work/installed/b"
grep -q "^Patching app at offset " "$work/installed.log" || { cat "$work/installed.log"; fail "installed: no Patching line shown"; }
expect_stamped_app installed "$work/installed/b/app"
check_install installed "$work/installed/b"
# The guide's commands, as written, in the project's directory.
parent "$work/as-written"
(cd "$work/as-written" && meson setup build && meson compile -C build &&
  DESTDIR="$work/as-written-root" meson install -C build) >"$work/as-written.log" 2>&1 \
  || { cat "$work/as-written.log"; fail "the guide's meson setup, compile and install"; }
expect_stamped_file "as written" "$(find "$work/as-written-root" -name 'app*' -type f | sed -n 1p)"

# Subproject, preferred over the package that pkg-config (and Meson's
# CMake lookup) would find, as docs/meson.md says.
sub=$work/subproject
parent "$sub" subproject
run subproject env CMAKE_PREFIX_PATH="$prefix" meson setup --force-fallback-for=stamptag "$sub/b" "$sub"
grep -q "Dependency stamptag from subproject subprojects/stamptag found: YES" "$work/subproject.log" \
  || { cat "$work/subproject.log"; fail "subproject: not the subproject's dependency"; }
run subproject meson compile -C "$sub/b"
expect_stamped_app subproject "$sub/b/app"
# The tool the subproject builds, in the parent's default debug build
# type, hardened as the CMake build's is.
"$(dirname "$0")/../hardening_check.sh" "subproject's tool" "$sub/b/subprojects/stamptag/stamptag"
[[ $(meson introspect --tests "$sub/b") == "[]" ]] || fail "subproject: defines tests"
check_install subproject "$sub/b"
# The same under a strict parent: every warning Meson knows as an error,
# which reaches the subproject's sources too.
run strict-subproject env CMAKE_PREFIX_PATH="$prefix" meson setup --force-fallback-for=stamptag \
  -Dwerror=true -Dwarning_level=3 "$sub/strict" "$sub"
run strict-subproject meson compile -C "$sub/strict"
grep '"file": ".*subprojects/stamptag/src/scan.cpp"' -B3 "$sub/strict/compile_commands.json" | grep -- "-Werror" >/dev/null \
  || fail "strict subproject: the tool's sources were not built with -Werror"
expect_stamped_app "subproject, werror=true warning_level=3" "$sub/strict/app"

# The wrap file, as written but for its url: the release's tag, fetched
# over file:// into subprojects/stamptag.
. "$(dirname "$0")/release_lib.sh"
docs_show examples/meson/subprojects/stamptag.wrap
if release_repository "$src" "$work/release"; then
  wrap=$work/wrap
  parent "$wrap"
  mkdir -p "$wrap/subprojects"
  sed "s|^url = .*|url = file://$work/release/stamptag.git|" "$src/examples/meson/subprojects/stamptag.wrap" \
    >"$wrap/subprojects/stamptag.wrap"
  run wrap meson setup --force-fallback-for=stamptag "$wrap/b" "$wrap"
  grep -q "Dependency stamptag from subproject subprojects/stamptag found: YES" "$work/wrap.log" \
    || { cat "$work/wrap.log"; fail "wrap: not the subproject's dependency"; }
  [[ $(git -C "$wrap/subprojects/stamptag" describe --tags --exact-match) == "v$released" ]] \
    || fail "wrap: the fetched tree is not the tag v$released"
  run wrap meson compile -C "$wrap/b"
  expect_stamped_app "wrap file, v$released" "$wrap/b/app"
fi

# A parent that names the dependency without a method, as a wrap file's
# [provide] lets it: the subproject's override_dependency() is what serves.
wrapdep=$work/wrapdep
mkdir -p "$wrapdep/subprojects"
cp -r "$sub/subprojects/stamptag" "$wrapdep/subprojects/"
cat >"$wrapdep/meson.build" <<'MESON'
project('wrapdep', 'c')
stamptag_dep = dependency('stamptag', version: '>= 1.0.0', fallback: 'stamptag')
MESON
run wrapdep meson setup --force-fallback-for=stamptag "$wrapdep/b" "$wrapdep"
grep -q "Dependency stamptag found: YES .* (overridden)" "$work/wrapdep.log" \
  || { cat "$work/wrapdep.log"; fail "wrapdep: the overridden dependency not found"; }
echo "dependency() with no method: the subproject's overridden dependency found"

# SOURCE_DATE_EPOCH=abc: the relink's meson compile fails and leaves no
# app, neither the old one nor the copy being stamped; the next valid build
# stamps.
touch "$sub/app.c"
run_fails bad-epoch env SOURCE_DATE_EPOCH=abc meson compile -C "$sub/b"
grep -q "ERROR: Invalid SOURCE_DATE_EPOCH abc" "$work/bad-epoch.log" || { cat "$work/bad-epoch.log"; fail "bad epoch: tool's line not shown"; }
left=$(cd "$sub/b" && ls -A | grep '^\.\?app\($\|\.\)' || true)
[[ -z $left ]] || fail "bad epoch: left behind: $left"
run bad-epoch env SOURCE_DATE_EPOCH=1700000000 meson compile -C "$sub/b"
[[ $("$sub/b/app") == "$EPOCH_STAMP" ]] || fail "after bad epoch: app printed '$("$sub/b/app")'"
echo "SOURCE_DATE_EPOCH=abc: meson compile failed, no output left; the next build stamped"

# A valid epoch: a clean rebuild is byte-identical.
cp "$sub/b/app" "$work/app.first"
run reproducible meson compile -C "$sub/b" --clean
run reproducible env SOURCE_DATE_EPOCH=1700000000 meson compile -C "$sub/b"
cmp "$work/app.first" "$sub/b/app" || fail "reproducible: two builds differ"
echo "SOURCE_DATE_EPOCH=1700000000: two builds identical"

# A program without the placeholder fails its build.
plain=$work/plain
parent "$plain" subproject
echo "$PLAIN_APP" >"$plain/app.c"
run plain meson setup "$plain/b" "$plain"
run_fails plain meson compile -C "$plain/b"
grep -q "Could not find target in app" "$work/plain.log" || { cat "$work/plain.log"; fail "plain: tool's line not shown"; }
[[ ! -e $plain/b/app ]] || fail "plain: left an unstamped app"
echo "no placeholder: meson compile failed, no app left"

# Cross: the program for ARM64, the tool for this machine.
if command -v aarch64-linux-gnu-gcc >/dev/null && command -v qemu-aarch64 >/dev/null; then
  cross=$work/cross
  parent "$cross" subproject
  cat >"$work/aarch64.ini" <<'INI'
[binaries]
c = 'aarch64-linux-gnu-gcc'
strip = 'aarch64-linux-gnu-strip'
exe_wrapper = ['qemu-aarch64', '-L', '/usr/aarch64-linux-gnu']
[host_machine]
system = 'linux'
cpu_family = 'aarch64'
cpu = 'aarch64'
endian = 'little'
INI
  run cross meson setup --force-fallback-for=stamptag --cross-file "$work/aarch64.ini" "$cross/b" "$cross"
  run cross meson compile -C "$cross/b"
  [[ $(od -An -tx1 -j18 -N2 "$cross/b/app" | tr -d ' ') == b700 ]] || fail "cross: app is not an ARM64 program"
  tool_machine=$(od -An -tx1 -j18 -N2 "$cross/b/subprojects/stamptag/stamptag" | tr -d ' ')
  host_machine=$(od -An -tx1 -j18 -N2 "$(command -v cmake)" | tr -d ' ')
  [[ $tool_machine == "$host_machine" ]] || fail "cross: the tool was not built for this machine"
  expect_stamped_app "cross (aarch64)" "$cross/b/app" qemu-aarch64 -L /usr/aarch64-linux-gnu
else
  echo "cross row skipped: no aarch64-linux-gnu-gcc or qemu-aarch64 here"
fi
# Windows: the program and the DLL, cross-built with MinGW-w64, each
# stamped where Meson installs it (the DLL beside the programs, in bindir);
# the installed program prints its stamp under Wine.
wine=$(command -v wine64 || true)
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
# Meson's checks and the program run through the suite's runner, in a
# prefix of the row's own, without address randomization (Debian's
# wine64 otherwise fails one start in a few thousand).
wine_run=("$src/cmake/toolchains/wine-run" "$work/wineprefix")
export STAMPTAG_WINE=$wine
if command -v x86_64-w64-mingw32-gcc >/dev/null && [[ -x $wine ]]; then
  win=$work/windows
  parent "$win" subproject
  cat >"$work/mingw.ini" <<INI
[binaries]
c = 'x86_64-w64-mingw32-gcc'
strip = 'x86_64-w64-mingw32-strip'
exe_wrapper = ['${wine_run[0]}', '${wine_run[1]}']
[built-in options]
c_link_args = ['-static-libgcc']
[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
INI
  run windows meson setup --force-fallback-for=stamptag --cross-file "$work/mingw.ini" "$win/b" "$win"
  run windows meson compile -C "$win/b"
  run windows env DESTDIR="$work/windows-root" meson install -C "$win/b"
  dll=$(find "$work/windows-root" -name 'libgreet*.dll' -o -name 'greet*.dll' | sed -n 1p)
  [[ $dll == */bin/* ]] || fail "windows: the DLL is not in bindir: '$dll'"
  expect_stamped_file "windows, installed DLL" "$dll"
  exe=$(find "$work/windows-root" -name app.exe)
  expect_stamped_file "windows, installed program" "$exe"
  out=$("${wine_run[@]}" "$exe" 2>/dev/null | tr -d '\r')
  [[ $out =~ $stamp_re ]] || fail "windows: app.exe printed '$out' under Wine"
  echo "windows (MinGW-w64): app.exe and $(basename "$dll") stamped where installed; under Wine: $out"
else
  echo "windows row skipped: no x86_64-w64-mingw32-gcc or wine64 here"
fi
echo "meson: all passed"
