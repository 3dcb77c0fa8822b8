# A release of this repository as docs/development.md makes one, for the
# recipes that fetch stamptag by its tag (CMake's FetchContent, Meson's
# wrap file): sourced; fail() must be defined.

# DIR/stamptag.git: a bare clone of SOURCE_DIR's repository that holds the
# tag of CHANGELOG.md's top release, v$released: the repository's own tag
# where it has one, else made from its HEAD by the release commands. Says
# why and returns 1 where SOURCE_DIR is no Git work tree (a copied tree).
release_repository() {  # source-dir dir
  local source=$1 dir=$2
  released=$(sed -n 's/^## \[\([0-9][0-9.]*\)\] - .*/\1/p' "$source/CHANGELOG.md" | sed -n 1p)
  if ! git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "skip: the release rows: $source is no Git work tree"
    return 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  git clone -q --bare "$source" "$dir/stamptag.git" || fail "release: git clone --bare $source"
  if git -C "$dir/stamptag.git" rev-parse -q --verify "refs/tags/v$released" >/dev/null; then
    echo "release: the repository holds the tag v$released"
    return 0
  fi
  [[ $released == 1.4.2 ]] || fail "release: the release commands name v1.4.2, CHANGELOG.md's release is $released"
  git clone -q "$dir/stamptag.git" "$dir/checkout" || fail "release: git clone"
  (
    cd "$dir/checkout"
    export GIT_AUTHOR_NAME="stamptag release" GIT_COMMITTER_NAME="stamptag release"
    export GIT_AUTHOR_EMAIL=release@stamptag.invalid GIT_COMMITTER_EMAIL=release@stamptag.invalid
    # docs/development.md's release commands, as written.
    git tag -a v1.4.2 -m "stamptag 1.4.2"
    git push origin v1.4.2
  ) >"$dir/release.log" 2>&1 || { cat "$dir/release.log"; fail "release: tagging and pushing v$released"; }
  echo "release: HEAD ($(git -C "$dir/stamptag.git" rev-parse --short "v$released^{commit}")) tagged v$released, as docs/development.md says"
}
