#!/usr/bin/env bash
# Wall times of debug builds of this crate: once from nothing (the macro
# crate with its C++ core, the runtimes, the crate), then of the crate alone
# for a few feature sets. Uses a target directory of its own under /tmp.
#   rust/protocols/measure-build.sh
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v cargo >/dev/null 2>&1; then export PATH="$HOME/.cargo/bin:$PATH"; fi
export WLGEN_CORE="${WLGEN_CORE-bundled}"
export CARGO_TARGET_DIR="${TMPDIR:-/tmp}/wlgen-protocols-build-time"
rm -rf "$CARGO_TARGET_DIR"
timed() {
    local start end
    start=$(date +%s%N)
    cargo build --offline --quiet --no-default-features --features "$1"
    end=$(date +%s%N)
    printf '%-28s %6.1f s\n' "$2 $1" "$(( (end - start) / 1000000 ))e-3"
}
timed client,xdg-shell "from nothing:"
for features in client client,xdg-shell client,server,xdg-shell client,server,all; do
    cargo clean --offline --quiet -p wlgen-protocols
    timed "$features" "crate only:"
done
rm -rf "$CARGO_TARGET_DIR"
