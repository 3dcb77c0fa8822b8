# What the format tests share: the tool run on a file in the work
# directory, and its two verdicts (stamped, refused unchanged), each
# compared whole. Sourced by containers_test.sh and nesting_test.sh, after
# they set |tool| and |run| and enter their work directory.
fail() { echo "FAIL: $*"; exit 1; }

# The tool on FILE (a name in the work directory), its lines with Windows's
# CR LF read as LF.
stamp() {  # file [NAME=value...]
  local file=$1
  shift
  env "$@" "${run[@]}" "$tool" "$file" | tr -d '\r'
}
expect_stamp() {  # file [NAME=value...]
  local out
  out=$(stamp "$@")
  [[ $out =~ ^Scanning\ $1\.\.\.$'\n'Patching\ $1\ at\ offset\ [0-9a-f]+$ ]] || fail "$1: printed '$out'"
}
# Bytes that differ between two files, as "offset" lines (from 0).
differing() { cmp -l "$1" "$2" | awk '{ print $1 - 1 }' || true; }
# A file signed with a key is refused before anything is announced: the
# Scanning line, then the ERROR line alone, and not a byte changed.
expect_refused_signed() {  # file what
  local out
  cp "$1" "$1.before"
  out=$(stamp "$1")
  [[ $out == "Scanning $1..."$'\n'"ERROR: $1 is signed: stamp it before signing" ]] \
    || fail "$2: printed '$out'"
  cmp "$1.before" "$1" || fail "$2: the file changed"
}
# A checksum the tool cannot update covers the field: the same, with its
# own ERROR line.
expect_refused_unsupported() {  # file what
  local out
  cp "$1" "$1.before"
  out=$(stamp "$1")
  [[ $out == "Scanning $1..."$'\n'"ERROR: Unable to update the checksums of $1" ]] || fail "$2: printed '$out'"
  cmp "$1.before" "$1" || fail "$2: the file changed"
}
field_of() {  # file: the field's offset, from the placeholder's
  LC_ALL=C grep -a -b -o -F 'COMPILED ON MM/DD/YY - HH:MM' "$1" | sed -n 1p | cut -d: -f1
}

# U-Boot itself, under qemu, checks a FIT's hashes and a legacy image's
# CRCs as a board would (tests/uboot_judge.py; |src| the source tree).
uboot_ok() { /usr/bin/python3 "$src/tests/uboot_judge.py" "$1" >"$1.uboot" 2>&1 || { cat "$1.uboot"; false; }; }
