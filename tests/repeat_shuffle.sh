#!/usr/bin/env bash
# Runs each test binary given with --gtest_repeat=2 --gtest_shuffle; prints the output of the
# ones that fail and exits 1 if any did.
set -u
failed=0
for bin in "$@"; do
  if ! out=$("$bin" --gtest_repeat=2 --gtest_shuffle 2>&1); then
    echo "FAILED: $bin"
    echo "$out" | grep -E "^\[  FAILED|Failure|random seed|^.*: error" | head -40
    failed=1
  fi
done
exit $failed
