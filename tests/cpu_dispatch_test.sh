#!/usr/bin/env bash
# The vector code chosen from what the CPU reports: the search's variant
# and the digests' paths, on x86-64 CPUs older than this one, as qemu's
# user-mode emulator presents them. Each must pick what that CPU runs
# (an instruction it lacks would end the run with SIGILL) and give the
# portable code's answers.
# usage: cpu_dispatch_test.sh UNIT_TEST_BINARY
set -Eeuo pipefail
tests=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
[[ $(uname -m) == x86_64 ]] || { echo "SKIP: not an x86-64 machine"; exit 77; }
command -v qemu-x86_64 >/dev/null || { echo "SKIP: no qemu-x86_64 (qemu-user)"; exit 77; }
# AddressSanitizer's shadow memory does not fit under the emulator.
if ldd "$tests" 2>/dev/null | grep -E 'lib(asan|ubsan)' >/dev/null; then
  echo "SKIP: a sanitized build, which qemu-x86_64 cannot run"
  exit 77
fi
# CPU model, then the search variant it must get.
for row in "Nehalem sse2" "Haswell avx2"; do
  read -r cpu variant <<<"$row"
  if ! out=$(qemu-x86_64 -cpu "$cpu" "$tests" --gtest_filter='DigestTest.*:FindFieldTest.*' 2>&1); then
    echo "$out"
    fail "$cpu: the digest and search tests fail"
  fi
  grep -x "search variant: $variant, on a little-endian CPU" <<<"$out" >/dev/null || { echo "$out"; fail "$cpu: not the $variant search"; }
  grep -x "no AVX-512 on this CPU: SHA-384 and SHA-512 checked in portable code only" <<<"$out" >/dev/null \
    || { echo "$out"; fail "$cpu: SHA-512 did not fall back to portable code"; }
  grep "PASSED" <<<"$out" >/dev/null || { echo "$out"; fail "$cpu: no test ran"; }
  echo "$cpu: the $variant search and portable SHA-512, every answer the portable code's"
done
