#!/usr/bin/env bash
# Installs this project into a temporary prefix and builds users' projects
# against it: with find_package and with add_subdirectory; and one without
# a placeholder, whose build must fail; FetchContent from a release, as
# docs/development.md makes one, over file://. (tests/recipes/ runs the
# other build systems' recipes.)
# usage: downstream_test.sh SOURCE_DIR BUILD_DIR WORK_DIR [CONFIG]
# STAMPTAG_TEST_INSTALLED=PREFIX: the .deb or .rpm installed there (in a
# throwaway root) is the package, found with no CMAKE_PREFIX_PATH.
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 build=$2 work=$3 config=${4:-Release}
rm -rf "$work"
mkdir -p "$work"
stamp_re='^COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2} 1$'

fail() { echo "FAIL: $*"; exit 1; }

if [[ -n ${STAMPTAG_TEST_INSTALLED:-} ]]; then
  prefix=$STAMPTAG_TEST_INSTALLED
  find_args=()
  echo "the package installed in $prefix"
else
  prefix=$work/prefix
  find_args=(-DCMAKE_PREFIX_PATH="$prefix")
  cmake --install "$build" --config "$config" --prefix "$prefix" >/dev/null
fi
for f in bin/stamptag include/stamptag/build_stamp.h include/stamptag-1/stamptag/build_stamp.h share/man/man1/stamptag.1 \
         lib/cmake/stamptag/stamptagConfig.cmake lib/cmake/stamptag/stamptagConfigVersion.cmake \
         share/pkgconfig/stamptag.pc share/stamptag/stamptag-stamp.py; do
  [[ -f $prefix/$f || -f $prefix/$f.gz ]] || fail "install lacks $f"
done

configure() {  # name source-dir extra-args...
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$work/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >"$work/$name.configure.log" 2>&1 \
    || { cat "$work/$name.configure.log"; fail "$name: configure"; }
}

# find_package against the install.
configure stamped "$src/examples/cmake/installed" "${find_args[@]}"
cmake --build "$work/stamped" >"$work/stamped.log" 2>&1 || { cat "$work/stamped.log"; fail "stamped: build"; }
grep -q "^Patching .*app at offset " "$work/stamped.log" || { cat "$work/stamped.log"; fail "stamped: no Patching line shown"; }
out=$("$work/stamped/app")
[[ $out =~ $stamp_re ]] || fail "stamped: app printed '$out'"
echo "find_package: $out"

# Reproducible builds: the same SOURCE_DATE_EPOCH in two build trees gives
# identical programs; another value changes the 28 bytes of the field only.
for tree in sde-a:1700000000 sde-b:1700000000 sde-c:946684799; do
  name=${tree%%:*}
  configure "$name" "$src/examples/cmake/installed" "${find_args[@]}"
  SOURCE_DATE_EPOCH=${tree#*:} cmake --build "$work/$name" >"$work/$name.log" 2>&1 \
    || { cat "$work/$name.log"; fail "$name: build"; }
done
[[ $("$work/sde-a/app") == "COMPILED ON 11/14/23 - 22:13 1" ]] || fail "SOURCE_DATE_EPOCH: app printed '$("$work/sde-a/app")'"
cmp "$work/sde-a/app" "$work/sde-b/app" || fail "SOURCE_DATE_EPOCH: two builds differ"
offset=$((16#$(sed -n 's/^Patching .* at offset \([0-9a-f]*\)$/\1/p' "$work/sde-a.log")))
# cmp -l numbers bytes from 1, and exits 1 when it lists any.
cmp -l "$work/sde-a/app" "$work/sde-c/app" >"$work/sde.diff" || true
outside=$(awk -v lo="$offset" '$1 <= lo || $1 > lo + 28' "$work/sde.diff" | wc -l)
changed=$(wc -l <"$work/sde.diff")
[[ $outside == 0 && $changed -gt 0 ]] || fail "SOURCE_DATE_EPOCH: $changed bytes differ, $outside outside the field"
echo "SOURCE_DATE_EPOCH: identical builds; another value changes $changed bytes, all in the field"

# A program with no placeholder fails its build, showing the tool's line.
configure unstamped "$src/tests/downstream/unstamped" "${find_args[@]}"
if cmake --build "$work/unstamped" >"$work/unstamped.log" 2>&1; then
  cat "$work/unstamped.log"; fail "unstamped: build succeeded"
fi
grep -q "Could not find target in .*plain" "$work/unstamped.log" || { cat "$work/unstamped.log"; fail "unstamped: tool's line not shown"; }
echo "no placeholder: build failed as it should"

# STAMPTAG_EXECUTABLE overrides the tool. Stand-ins that print what a
# stamp never is: each fails the build, saying why, and (Ninja keeps a
# failed POST_BUILD step's output; the step removes it) leaves no app for
# the install.
overrides=(
  # name | the stand-in's commands | what the log must say (CMake wraps its lines)
  'override|echo "ERROR: Unable to open $1"|ERROR: Unable to open'
  'override-error|echo "Scanning $1..."; echo "Patching $1 at offset 10"; echo "ERROR: Unable to write $1"|app *was *not *stamped'
  'override-exit|echo "Scanning $1..."; echo "Patching $1 at offset 10"; exit 3|status 0: *3'
)
for row in "${overrides[@]}"; do
  IFS='|' read -r name body said <<<"$row"
  printf '#!/bin/sh\n%s\n' "$body" >"$work/$name-tool"
  chmod +x "$work/$name-tool"
  configure "$name" "$src/examples/cmake/installed" "${find_args[@]}" \
    -DSTAMPTAG_EXECUTABLE="$work/$name-tool"
  if cmake --build "$work/$name" >"$work/$name.log" 2>&1; then
    cat "$work/$name.log"; fail "$name: build succeeded with the stand-in: $body"
  fi
  tr '\n' ' ' <"$work/$name.log" | grep "$said" >/dev/null || { cat "$work/$name.log"; fail "$name: no '$said'"; }
  [[ ! -e $work/$name/app ]] || fail "$name: an unstamped app was left for the install"
done
echo "STAMPTAG_EXECUTABLE: used; Patching then ERROR:, and exit status 3, fail the build and leave no app"

# The real tool with an invalid SOURCE_DATE_EPOCH: the build fails, and the
# next build, with a valid one, links again and stamps.
configure bad-epoch "$src/examples/cmake/installed" "${find_args[@]}"
if SOURCE_DATE_EPOCH=abc cmake --build "$work/bad-epoch" >"$work/bad-epoch.log" 2>&1; then
  cat "$work/bad-epoch.log"; fail "bad epoch: build succeeded"
fi
grep -q "ERROR: Invalid SOURCE_DATE_EPOCH abc" "$work/bad-epoch.log" || { cat "$work/bad-epoch.log"; fail "bad epoch: tool's line not shown"; }
[[ ! -e $work/bad-epoch/app ]] || fail "bad epoch: an unstamped app was left for the install"
SOURCE_DATE_EPOCH=1700000000 cmake --build "$work/bad-epoch" >>"$work/bad-epoch.log" 2>&1 \
  || { cat "$work/bad-epoch.log"; fail "bad epoch: the next build failed"; }
[[ $("$work/bad-epoch/app") == "COMPILED ON 11/14/23 - 22:13 1" ]] || fail "bad epoch: the next build left '$("$work/bad-epoch/app")'"
echo "SOURCE_DATE_EPOCH=abc: the build failed; the next one stamped"

# docs/cmake.md's commands, as written, in a copy of the installed-package
# project, the prefix in CMAKE_PREFIX_PATH's environment variable.
mkdir -p "$work/as-written"
cp "$src"/examples/cmake/installed/* "$work/as-written/"
(
  [[ -n ${STAMPTAG_TEST_INSTALLED:-} ]] || export CMAKE_PREFIX_PATH=$prefix
  cd "$work/as-written" &&
    cmake -B build &&
    cmake --build build &&
    build/app
) >"$work/as-written.log" 2>&1 || { cat "$work/as-written.log"; fail "as written: cmake -B build, cmake --build build, build/app"; }
at=$work/as-written/build/app
grep -q -x "Scanning $at\.\.\." "$work/as-written.log" && grep -q -E -x "Patching $at at offset [0-9a-f]+" "$work/as-written.log" &&
  grep -q -E -x "COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2} 1" "$work/as-written.log" \
  || { cat "$work/as-written.log"; fail "as written: not the lines docs/cmake.md shows"; }
echo "as written: cmake -B build, cmake --build build, build/app: the lines docs/cmake.md shows"

# add_subdirectory of the source tree, the tool built as a dependency.
configure subdir "$src/examples/cmake/subdirectory" -DSTAMPTAG_SOURCE_DIR="$src" -DSTAMPTAG_BUILD_TESTS=OFF
cmake --build "$work/subdir" --target app >"$work/subdir.log" 2>&1 || { cat "$work/subdir.log"; fail "subdir: build"; }
out=$("$work/subdir/app")
[[ $out =~ $stamp_re ]] || fail "subdir: app printed '$out'"
echo "add_subdirectory: $out"
! grep -q "STAMPTAG_INSTALL" "$work/subdir.configure.log" || fail "subdir: warned without STAMPTAG_INSTALL"
# FetchContent, the source given as CMake lets a user give a local copy
# (FETCHCONTENT_SOURCE_DIR_<NAME>): nothing is downloaded.
configure fetch "$src/examples/cmake/fetchcontent" -DFETCHCONTENT_SOURCE_DIR_STAMPTAG="$src" \
  -DSTAMPTAG_BUILD_TESTS=OFF
cmake --build "$work/fetch" --target app >"$work/fetch.log" 2>&1 || { cat "$work/fetch.log"; fail "fetch: build"; }
out=$("$work/fetch/app")
[[ $out =~ $stamp_re ]] || fail "fetch: app printed '$out'"
echo "FetchContent, local copy: $out"
# As written, from the release's tag in a Git repository (a bare clone of
# this one, released as docs/development.md says), over file://.
. "$(dirname "$0")/recipes/release_lib.sh"
if release_repository "$src" "$work/release"; then
  configure fetch-git "$src/examples/cmake/fetchcontent" -DSTAMPTAG_REPOSITORY="file://$work/release/stamptag.git"
  cmake --build "$work/fetch-git" --target app >"$work/fetch-git.log" 2>&1 || { cat "$work/fetch-git.log"; fail "fetch-git: build"; }
  out=$("$work/fetch-git/app")
  [[ $out =~ $stamp_re ]] || fail "fetch-git: app printed '$out'"
  [[ $(git -C "$work/fetch-git/_deps/stamptag-src" describe --tags --exact-match) == "v$released" ]] \
    || fail "fetch-git: the fetched tree is not the tag v$released"
  echo "FetchContent from the tag v$released over file://: $out"
fi
# Added EXCLUDE_FROM_ALL, STAMPTAG_INSTALL=ON would install nothing: said at
# configure time.
configure subdir-install "$src/examples/cmake/subdirectory" -DSTAMPTAG_SOURCE_DIR="$src" \
  -DSTAMPTAG_BUILD_TESTS=OFF -DSTAMPTAG_INSTALL=ON
grep -q "STAMPTAG_INSTALL=ON installs nothing" "$work/subdir-install.configure.log" \
  || { cat "$work/subdir-install.configure.log"; fail "subdir: no warning for STAMPTAG_INSTALL=ON"; }
echo "add_subdirectory EXCLUDE_FROM_ALL with STAMPTAG_INSTALL=ON: warned"

# A parent that vendors us: it sets no build type, includes CPack first,
# forces the warnings parents commonly force on every C++ source, adds us
# twice, stamps through an ALIAS and twice, keeps a field in a static
# library, and installs and packages its own program.
parent=$work/parent
parent_log=$work/parent.configure.log
cmake -S "$src/tests/downstream/parent" -B "$parent" -G Ninja -DSTAMPTAG_SOURCE_DIR="$src" \
  -DPARENT_CPACK_FIRST=ON -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wconversion -Wshadow -Wuseless-cast -Werror" \
  >"$parent_log" 2>&1 || { cat "$parent_log"; fail "parent: configure"; }
! grep -q "CPack.cmake has already been included" "$parent_log" || fail "parent: CPack included twice"
! grep -q '^CMAKE_BUILD_TYPE:[A-Z]*=.' "$parent/CMakeCache.txt" || fail "parent: its build type was set for it"
! grep -q '^CMAKE_PROJECT_VERSION:[A-Z]*=1\.1\.0$' "$parent/CMakeCache.txt" || fail "parent: took our version"
cmake --build "$parent" >"$work/parent.log" 2>&1 || { cat "$work/parent.log"; fail "parent: build"; }
[[ $(grep -c "^Patching .*/app at offset " "$work/parent.log") == 1 ]] \
  || { cat "$work/parent.log"; fail "parent: app not stamped exactly once"; }
grep -q "^Patching .*/from_archive at offset " "$work/parent.log" || fail "parent: field in a whole archive not stamped"
out=$("$parent/app")
[[ $out =~ $stamp_re ]] || fail "parent: app printed '$out'"
cmake --install "$parent" --prefix "$work/parent-prefix" >/dev/null
installed=$(cd "$work/parent-prefix" && find . -type f | sort)
[[ $installed == "./bin/app" ]] || fail "parent: install holds more than its program: $installed"
(cd "$parent" && cpack -G DEB >cpack.log 2>&1) || { cat "$parent/cpack.log"; fail "parent: cpack"; }
packaged=$(dpkg-deb -c "$parent"/parent_app*.deb | awk '$1 !~ /^d/ {print $NF}')
[[ $packaged == "./usr/bin/app" ]] || fail "parent: package holds more than its program: $packaged"
[[ $(dpkg-deb -f "$parent"/parent_app*.deb Version) != 1.4.2 ]] || fail "parent: package took our version"
# Asked for, our files install, with the copyright in our own doc directory.
cmake -S "$src/tests/downstream/parent" -B "$parent" -DSTAMPTAG_INSTALL=ON >>"$parent_log" 2>&1
cmake --build "$parent" >>"$work/parent.log" 2>&1 || { cat "$work/parent.log"; fail "parent: build with STAMPTAG_INSTALL"; }
cmake --install "$parent" --prefix "$work/parent-prefix-ours" >/dev/null
for f in bin/app bin/stamptag include/stamptag/build_stamp.h share/doc/stamptag/copyright; do
  [[ -f $work/parent-prefix-ours/$f ]] || fail "parent: STAMPTAG_INSTALL=ON installs no $f"
done
[[ ! -e $work/parent-prefix-ours/share/doc/parent_app ]] || fail "parent: our files went to the parent's doc directory"
echo "parent: build type, CPack, install and warnings left alone; ALIAS, double call, whole archive stamped"

# A library that is not linked into a file of its own, stamped: refused
# when configuring, with its type and what to stamp instead.
for kind in STATIC OBJECT INTERFACE; do
  if cmake -S "$src/tests/downstream/unstampable" -B "$work/unstampable-$kind" -G Ninja -DKIND=$kind \
       -DSTAMPTAG_SOURCE_DIR="$src" >"$work/unstampable-$kind.log" 2>&1; then
    cat "$work/unstampable-$kind.log"; fail "a $kind library: configured"
  fi
  tr -s ' \n' ' ' <"$work/unstampable-$kind.log" | grep "stamptag_stamp_target: field is a ${kind}_LIBRARY, which is not linked into a file of its own: stamp the executable, SHARED or MODULE library that links it" >/dev/null \
    || { cat "$work/unstampable-$kind.log"; fail "a $kind library: not the message"; }
done
echo "stamptag_stamp_target on STATIC, OBJECT and INTERFACE libraries: refused when configuring"

# A strict parent: the cpp-best-practices warnings (and GCC's own four) as
# errors, in Release, reach every source of ours; with GCC and Clang, C++20
# and C++23, and without exceptions and RTTI. The header also builds clean
# in C under the strict C warnings. Each program is stamped.
cxx_warnings="-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wpedantic -Wconversion -Wsign-conversion -Wmisleading-indentation -Wnull-dereference -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough"
gcc_warnings="-Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wuseless-cast"
c_warnings="-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wformat=2 -Wstrict-prototypes
  -Wmissing-prototypes -Wcast-qual -Wundef"
for compilers in gcc:g++ clang:clang++; do
  cc=${compilers%%:*} cxx=${compilers#*:}
  command -v "$cxx" >/dev/null || { echo "skip: strict parent with $cxx: not installed"; continue; }
  extra=""
  [[ $cc == gcc ]] && extra=$gcc_warnings
  for standard in 20 23; do
    for rtti in "" "-fno-exceptions -fno-rtti"; do
      name="strict-$cc-$standard${rtti:+-noexcept}"
      configure "$name" "$src/tests/downstream/strict-parent" -DSTAMPTAG_SOURCE_DIR="$src" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DPARENT_CXX_STANDARD="$standard" \
        -DCMAKE_CXX_FLAGS="$(echo $cxx_warnings $extra $rtti) -Werror" -DCMAKE_C_FLAGS="$(echo $c_warnings) -Werror"
      cmake --build "$work/$name" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name: build"; }
      # Our own sources were built with the parent's flags.
      ninja -C "$work/$name" -t commands stamptag/stamptag | grep -- "src/scan.cpp" | grep -- "-Wformat=2 .*-Werror" >/dev/null \
        || fail "$name: the tool's sources were not built with the parent's warnings"
      for app in app_cpp app_c; do
        out=$("$work/$name/$app")
        [[ $out =~ $stamp_re ]] || fail "$name: $app printed '$out'"
      done
      echo "strict parent ($cxx, C++$standard${rtti:+, $rtti}, -Werror): clean, both programs stamped"
    done
  done
done

# The FAQ's commands, as written, against the package: the version, and a
# plain script's checked stamp, which fails where the stamp does.
faq=$work/faq
mkdir -p "$faq/build"
(
  export PKG_CONFIG_PATH=$prefix/share/pkgconfig PATH=$prefix/bin:$PATH
  version=$(sed -n 's/^project(stamptag VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
  [[ $(pkg-config --modversion stamptag) == "$version" ]] || fail "FAQ: pkg-config --modversion says '$(pkg-config --modversion stamptag)', not $version"
  cd "$faq"
  printf 'head COMPILED ON MM/DD/YY - HH:MM tail' >build/app
  python3 "$(pkg-config --variable=stamp_helper stamptag)" stamptag build/app >helper.log 2>&1 \
    || { cat helper.log; fail "FAQ: the checked stamp failed"; }
  LC_ALL=C grep -q -E '^head COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2} tail$' build/app || fail "FAQ: build/app not stamped"
  if python3 "$(pkg-config --variable=stamp_helper stamptag)" stamptag build/app >helper.log 2>&1; then
    fail "FAQ: the checked stamp passed on a file without a placeholder"
  fi
) || exit 1
echo "FAQ: pkg-config --modversion gives the version; the helper stamps, and fails without a placeholder"

# A 32-bit consumer finds the package. Without a 32-bit libc to link
# against, CMake's checks compile only.
m32_args=(-DCMAKE_C_FLAGS=-m32)
echo 'int main(void) { return 0; }' | gcc -m32 -x c - -o "$work/m32-probe" 2>/dev/null \
  || m32_args+=(-DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY)
configure m32 "$src/tests/downstream/m32" "${find_args[@]}" "${m32_args[@]}"
grep -q "found for a 4-byte pointer" "$work/m32.configure.log" || { cat "$work/m32.configure.log"; fail "m32: not a 32-bit build"; }
echo "-m32 consumer: package found"

echo "downstream: all passed"
