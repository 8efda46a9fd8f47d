#!/usr/bin/env bash
# Each benchmark script run against a missing build directory says in one
# line which command to run first, and exits 2 without writing anything.
set -euo pipefail
root=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
for script in bench/runtime-vs-c bench/generator-vs-xmllint; do
  status=0
  "$root/$script" --build "$tmp/none" >"$tmp/out" 2>"$tmp/err" || status=$?
  lines=$(wc -l <"$tmp/err")
  if [ "$status" -ne 2 ] || [ "$lines" -ne 1 ] || ! grep -q "run scripts/setup first" "$tmp/err" || [ -s "$tmp/out" ] || [ -e "$tmp/none" ]; then
    echo "FAIL $script: exit $status, stderr:"; cat "$tmp/err"; failed=1
  else
    echo "ok $script: $(cat "$tmp/err")"
  fi
done
exit $failed
