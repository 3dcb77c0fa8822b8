# Shared by the recipe tests, which run the README's recipes for other
# build systems as written: sourced, with $src (the source tree) and $work
# (a fresh directory) set.

stamp_re='^COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}$'
placeholder='COMPILED ON MM/DD/YY - HH:MM'

fail() { echo "FAIL: $*"; exit 1; }
# CTest counts exit status 77 as skipped (SKIP_RETURN_CODE).
skip() { echo "SKIP: $*"; exit 77; }

# Runs a command quietly into $work/NAME.log; shows the log when it fails.
run() {  # name command...
  local name=$1
  shift
  "$@" >>"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name: $*"; }
}
# The same, for a command that must fail.
run_fails() {  # name command...
  local name=$1
  shift
  if "$@" >>"$work/$name.log" 2>&1; then cat "$work/$name.log"; fail "$name: succeeded: $*"; fi
}

# The README or a page of docs/ shows FILE (a path in the source tree)
# whole: the fenced block after the line "<!-- recipe: FILE -->" is the
# file, byte for byte.
docs_show() {  # file
  local shown
  shown=$(awk -v marker="<!-- recipe: $1 -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$src/README.md" "$src"/docs/*.md)
  [[ -n $shown ]] || fail "neither README nor docs/ shows the recipe $1"
  [[ $shown == "$(cat "$src/$1")" ]] || { diff <(echo "$shown") "$src/$1"; fail "the recipe $1 shown differs from the file"; }
}

# A file that holds a stamp, and no placeholder.
expect_stamped_file() {  # what file
  [[ -f $2 ]] || fail "$1: no $2"
  LC_ALL=C grep -a -q -E 'COMPILED ON [0-9]{2}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}' "$2" || fail "$1: $2 holds no stamp"
  ! LC_ALL=C grep -a -q -F "$placeholder" "$2" || fail "$1: $2 still holds the placeholder"
}
# Whether the transcript LOG shows each FILE stamped: its Scanning line,
# then its Patching line at an offset.
log_shows_stamps() {  # log file...
  local log=$1 file
  shift
  for file in "$@"; do
    grep -q -x "Scanning $file\.\.\." "$log" && grep -q -E -x "Patching $file at offset [0-9a-f]+" "$log" || return 1
  done
}
# A program that prints its stamp (examples' app.c), run by RUN... if given.
expect_stamped_app() {  # what program [runner...]
  local what=$1 app=$2 out
  shift 2
  [[ -x $app ]] || fail "$what: no program $app"
  out=$("$@" "$app" | tr -d '\r')
  [[ $out =~ $stamp_re ]] || fail "$what: $app printed '$out'"
  echo "$what: $out"
}

# The package installed from BUILD_DIR into PREFIX.
install_package() {  # build-dir config prefix
  cmake --install "$1" --config "$2" --prefix "$3" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log"; fail "install"; }
}
# The package the recipe builds against, in $prefix: installed from
# BUILD_DIR into a private prefix that PKG_CONFIG_PATH names; or, with
# STAMPTAG_TEST_INSTALLED=PREFIX (the .deb or .rpm installed there, in a
# throwaway root), that one, found as a user finds it, with no
# PKG_CONFIG_PATH.
use_package() {  # build-dir config
  if [[ -n ${STAMPTAG_TEST_INSTALLED:-} ]]; then
    prefix=$STAMPTAG_TEST_INSTALLED
    unset PKG_CONFIG_PATH
    [[ $(pkg-config --variable=prefix stamptag 2>/dev/null) -ef $prefix ]] \
      || fail "the installed package: pkg-config does not find stamptag in $prefix"
    echo "the package installed in $prefix"
  else
    prefix=$work/prefix
    install_package "$1" "$2" "$prefix"
    export PKG_CONFIG_PATH=$prefix/share/pkgconfig
  fi
}

# The stamp an app.c program printed for SOURCE_DATE_EPOCH=1700000000.
EPOCH_STAMP='COMPILED ON 11/14/23 - 22:13'
# The main() of a program without a placeholder, to put in app.c.
PLAIN_APP='int main(void) { return 0; }'
