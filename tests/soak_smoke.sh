#!/usr/bin/env bash
# tests/soak_smoke.sh BUILD_DIR: bench/soak's clients, briefly, on debug
# builds (see tests/soak.cmake).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
target=${CARGO_TARGET_DIR:-$build/cargo-target}
"$root/tests/cargo.sh" "$build" "$root/examples/mini-compositor" build --quiet
"$root/tests/cargo.sh" "$build" "$root/bench/soak-clients" build --quiet
"$target/debug/soak-clients" teardown --objects 20000
out=$("$target/debug/soak-clients" soak "$target/debug/mini-compositor" --seconds 3 --workers 2)
echo "$out"
grep -q '^good_client_failures 0$' <<<"$out" || { echo "soak: the well-behaved client was refused" >&2; exit 1; }
grep -q '^sigterm_exit_ms [0-9]* (exit status: 0)$' <<<"$out" || { echo "soak: the compositor did not end cleanly on SIGTERM" >&2; exit 1; }
