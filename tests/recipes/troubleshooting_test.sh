#!/usr/bin/env bash
# docs/troubleshooting.md's CMake entries: each error as a user meets it,
# its message as the entry quotes it, then the fix the entry gives.
#   - a cross build's find_package that looks in the target's root only;
#   - stamptag_stamp_target called in another directory than the target's;
#   - FetchContent naming a tag the repository does not hold.
# usage: troubleshooting_test.sh SOURCE_DIR BUILD_DIR WORK_DIR [CONFIG]
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
src=$1 build=$2 work=$3 config=${4:-Release}
. "$(dirname "$0")/recipe_lib.sh"
. "$(dirname "$0")/release_lib.sh"
rm -rf "$work"
mkdir -p "$work"
command -v cmake >/dev/null || skip "no cmake"
use_package "$build" "$config"

# The message CMake printed, in one line (it wraps its messages).
said() { tr -s ' \n' ' ' <"$work/$1.log"; }

# ---- a cross build's find_package -------------------------------------------
if command -v aarch64-linux-gnu-gcc >/dev/null; then
  mkdir -p "$work/cross"
  cp "$src/examples/cmake/installed/main.c" "$work/cross/"
  # The line as a user writes it first, without CMAKE_FIND_ROOT_PATH_BOTH.
  sed 's/ CMAKE_FIND_ROOT_PATH_BOTH)/)/' "$src/examples/cmake/installed/CMakeLists.txt" >"$work/cross/CMakeLists.txt"
  run_fails find-root cmake -S "$work/cross" -B "$work/cross/b" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/aarch64-linux-gnu.cmake" -DCMAKE_PREFIX_PATH="$prefix"
  [[ $(said find-root) == *'Could not find a package configuration file provided by "stamptag"'* ]] \
    || { cat "$work/find-root.log"; fail "cross find_package: not the message the entry quotes"; }
  # The fix: the example's line, CMAKE_FIND_ROOT_PATH_BOTH, and the prefix.
  cp "$src/examples/cmake/installed/CMakeLists.txt" "$work/cross/"
  rm -rf "$work/cross/b"
  run find-root-fixed cmake -S "$work/cross" -B "$work/cross/b" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/aarch64-linux-gnu.cmake" -DCMAKE_PREFIX_PATH="$prefix"
  echo "cross find_package: the entry's message without CMAKE_FIND_ROOT_PATH_BOTH; found with it"
else
  echo "skip: the cross find_package row: no aarch64-linux-gnu-gcc"
fi

# ---- stamptag_stamp_target in another directory ------------------------------
mkdir -p "$work/dirs/src"
cp "$src/examples/cmake/installed/main.c" "$work/dirs/src/"
cat >"$work/dirs/src/CMakeLists.txt" <<'EOF'
add_executable(app main.c)
target_link_libraries(app PRIVATE stamptag::build_stamp)
EOF
cat >"$work/dirs/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(app C)
find_package(stamptag 1 CONFIG REQUIRED)
add_subdirectory(src)
stamptag_stamp_target(app)
EOF
run_fails other-dir cmake -S "$work/dirs" -B "$work/dirs/b" -DCMAKE_PREFIX_PATH="$prefix"
[[ $(said other-dir) == *"TARGET 'app' was not created in this directory."* ]] \
  || { cat "$work/other-dir.log"; fail "other directory: not the message the entry quotes"; }
# The fix: the call beside add_executable.
echo 'stamptag_stamp_target(app)' >>"$work/dirs/src/CMakeLists.txt"
sed -i '/^stamptag_stamp_target(app)$/d' "$work/dirs/CMakeLists.txt"
rm -rf "$work/dirs/b"
run other-dir-fixed cmake -S "$work/dirs" -B "$work/dirs/b" -DCMAKE_PREFIX_PATH="$prefix"
run other-dir-fixed cmake --build "$work/dirs/b"
expect_stamped_file "the call beside add_executable" "$work/dirs/b/src/app"
echo "stamptag_stamp_target: the entry's message from another directory; stamped when called beside add_executable"

# ---- FetchContent naming a tag that is not there -----------------------------
if command -v git >/dev/null && git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  release_repository "$src" "$work/release"
  mkdir -p "$work/fetch"
  cp "$src/examples/cmake/fetchcontent/"{CMakeLists.txt,main.c} "$work/fetch/"
  sed -i 's/GIT_TAG v1.4.2/GIT_TAG v9.9.9/' "$work/fetch/CMakeLists.txt"
  grep -q 'GIT_TAG v9.9.9' "$work/fetch/CMakeLists.txt" || fail "fetch: the example names no GIT_TAG v1.4.2"
  run_fails fetch-tag cmake -S "$work/fetch" -B "$work/fetch/b" -DSTAMPTAG_REPOSITORY="file://$work/release/stamptag.git"
  [[ $(said fetch-tag) == *"Failed to checkout tag: 'v9.9.9'"* ]] \
    || { cat "$work/fetch-tag.log"; fail "fetch: not the message the entry quotes"; }
  # The entry's check: which tags the repository holds.
  git ls-remote --tags "file://$work/release/stamptag.git" >"$work/tags.log"
  grep -q 'refs/tags/v1.4.2$' "$work/tags.log" || { cat "$work/tags.log"; fail "fetch: git ls-remote --tags lists no v1.4.2"; }
  echo "FetchContent: the entry's message for a tag that is not there; git ls-remote --tags lists the ones that are"
  # The wrap file naming a revision the repository lacks.
  if command -v meson >/dev/null; then
    mkdir -p "$work/wrap/subprojects"
    printf "project('wrap', 'c')\ndependency('stamptag', fallback: 'stamptag')\n" >"$work/wrap/meson.build"
    sed "s|^url = .*|url = file://$work/release/stamptag.git|; s|^revision = v.*|revision = v9.9.9|" \
      "$src/examples/meson/subprojects/stamptag.wrap" >"$work/wrap/subprojects/stamptag.wrap"
    grep -q '^revision = v9.9.9$' "$work/wrap/subprojects/stamptag.wrap" || fail "wrap: the example names no revision"
    run_fails wrap-tag meson setup --force-fallback-for=stamptag "$work/wrap/b" "$work/wrap"
    [[ $(said wrap-tag) == *"fatal: Remote branch v9.9.9 not found in upstream origin"* && $(said wrap-tag) == *"ERROR: Git command failed"* ]] \
      || { cat "$work/wrap-tag.log"; fail "wrap: not the message the entry quotes"; }
    echo "wrap file: the entry's message for a revision that is not there"
  else
    echo "skip: the wrap file row: no meson"
  fi
else
  echo "skip: the FetchContent row: no git, or no repository here"
fi
