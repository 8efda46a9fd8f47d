#!/usr/bin/env bash
# Builds each failing macro call of tests/rust/compile-fail on its own and
# checks that the compiler reports the exact stop message, followed, for a
# stop inside the protocol file, by a second error with its location.
#   tests/compile_fail.sh <build-dir>
set -uo pipefail
build_dir=$(cd "$1" && pwd -P)
here=$(cd "$(dirname "$0")" && pwd -P)
crate="$here/rust/compile-fail"

# feature|message[|location of a stop inside the protocol file]
cases=(
  "missing_file|Failed to open protocol file $crate/protocols/missing.xml: No such file or directory (os error 2)"
  "two_literals|unexpected trailing token"
  "ident_argument|expected string argument found \`wayland\`"
  'bad_escape|unexpected byte 113 after \ character in byte literal'
  "malformed_protocol|Unexpected type: bogus|$crate/bad.xml:5:23: <arg> in request bad_thing.poke"
  "generator_stop|An argument cannot have type \"destructor\".|$crate/destructor.xml:5:7: <arg> in event thing.gone"
  "no_argument|expected string argument"
)

failed=0
# The crate without features must build, so that a failure below is the
# macro call's own.
if ! "$here/cargo.sh" "$build_dir" "$crate" build --quiet; then
  echo "FAIL: the crate does not build without features"
  exit 1
fi
for case in "${cases[@]}"; do
  feature=${case%%|*}
  message=${case#*|}
  location=
  if [[ $message == *"|"* ]]; then location=${message#*|}; message=${message%%|*}; fi
  if output=$("$here/cargo.sh" "$build_dir" "$crate" build --quiet --features "$feature" 2>&1); then
    echo "FAIL $feature: the build succeeded"
    failed=1
  elif ! grep -qxF "error: $message" <<<"$output"; then
    echo "FAIL $feature: no line 'error: $message' in:"
    echo "$output"
    failed=1
  elif ! grep -xF -A1 "error: $message" <<<"$output" | grep -q '^ *--> src/.*\.rs:[0-9]*:1$'; then
    # The error is reported at the macro call, which starts its line.
    echo "FAIL $feature: the error is not located at the macro call:"
    echo "$output"
    failed=1
  elif [ -n "$location" ] && ! grep -qxF "error: --> $location" <<<"$output"; then
    echo "FAIL $feature: no line 'error: --> $location' in:"
    echo "$output"
    failed=1
  elif [ -z "$location" ] && grep -q '^error: -->' <<<"$output"; then
    echo "FAIL $feature: a location for a stop outside the protocol file:"
    echo "$output"
    failed=1
  else
    echo "ok   $feature: $message${location:+ at $location}"
  fi
done
exit $failed
