#!/usr/bin/env bash
# Runs cargo offline for one of the project's test crates.
#   tests/cargo.sh <build-dir> <crate-dir> <cargo args...>
# All test crates share one target directory under the build tree, so the
# stand-in runtimes and smallvec are compiled once.
set -euo pipefail
build_dir=$(cd "$1" && pwd); crate_dir=$2; shift 2
if ! command -v cargo >/dev/null 2>&1; then export PATH="$HOME/.cargo/bin:$PATH"; fi
export CARGO_TARGET_DIR="${CARGO_TARGET_DIR:-$build_dir/cargo-target}"
export WLGEN="${WLGEN:-$build_dir/wlgen}"
# The macro crate builds the core of this tree, even where one is installed.
export WLGEN_CORE="${WLGEN_CORE-bundled}"
cd "$crate_dir"
# --offline goes right after the subcommand so that `-- args` still reach
# the test binaries.
sub=$1; shift
exec cargo "$sub" --offline "$@"
