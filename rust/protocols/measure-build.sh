#!/usr/bin/env bash
# Debug build times of this crate: once from nothing (the macro crate with
# its C++ core, the runtimes, the crate), then of the crate alone for a few
# feature sets. Prints wall time and CPU time (user + system, which depends
# less on what else the machine runs). Uses a target directory of its own.
#   rust/protocols/measure-build.sh
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v cargo >/dev/null 2>&1; then export PATH="$HOME/.cargo/bin:$PATH"; fi
export WLGEN_CORE="${WLGEN_CORE-bundled}"
export CARGO_TARGET_DIR="${TMPDIR:-/tmp}/wlgen-protocols-build-time"
rm -rf "$CARGO_TARGET_DIR"
trap 'rm -rf "$CARGO_TARGET_DIR"' EXIT
timed() {
    local times
    TIMEFORMAT='%R %U %S'
    times=$( { time cargo build --offline --quiet --no-default-features --features "$1" 2>/dev/null; } 2>&1 )
    read -r wall user sys <<<"$times"
    printf '%-14s %-26s wall %6.1f s   cpu %6.1f s\n' "$2" "$1" "$wall" "$(echo "$user + $sys" | bc)"
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
timed client,xdg-shell "from nothing"
for features in client client,xdg-shell client,server,xdg-shell client,server,all; do
    cargo clean --offline --quiet -p wlgen-protocols
    timed "$features" "crate only"
done
