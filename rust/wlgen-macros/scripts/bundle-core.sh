#!/usr/bin/env bash
# Copies the C++ core's sources into a copy of the host crate (its `core/`
# directory), so that the crate builds without the repository around it:
# for `cargo package`, a vendored copy, or a crate moved elsewhere.
#   rust/wlgen-macros/scripts/bundle-core.sh [CRATE-DIR]
# CRATE-DIR defaults to the host crate of this repository.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd -P)
repo=$(cd "$here/../.." && pwd -P)
crate=$(cd "${1:-$here}" && pwd -P)
dest="$crate/core"
rm -rf "$dest"
mkdir -p "$dest"
# What configuring the core needs: the top-level CMake files, the core's
# sources and the CLI's (the CLI target is declared beside the core).
cp "$repo/CMakeLists.txt" "$dest/"
cp -R "$repo/cmake" "$repo/src" "$repo/tools" "$dest/"
echo "bundled the core sources into $dest"
