#!/usr/bin/env bash
# Under pipefail, a pipeline whose last command stops reading early
# (grep -q, grep -m, head) fails whenever the command before it is still
# writing: it dies of SIGPIPE, and the pipeline's status is its 141. That
# fails a row by chance, so the suite's scripts read a command's whole
# output instead (grep PATTERN >/dev/null, sed -n 1p). The libraries they
# source (format_lib.sh, recipes/*_lib.sh) run under their pipefail too.
# usage: pipelines_check.sh SOURCE_DIR
set -Eeuo pipefail
cd "$1"
found=0
while IFS= read -r script; do
  [[ $script == *_lib.sh ]] || grep 'pipefail' "$script" >/dev/null || continue
  if grep -nE '\|[[:space:]]*(grep[[:space:]]+(-[a-zA-Z]*[qm]|--quiet|--max-count)|head([[:space:]]|\)|$))' "$script"; then
    echo "$script: a pipeline that stops reading early, under pipefail"
    found=1
  fi
done < <(git ls-files -- '*.sh' 2>/dev/null || find . -name '*.sh' ! -path './build*')
exit "$found"
