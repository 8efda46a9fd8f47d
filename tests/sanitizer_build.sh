#!/usr/bin/env bash
# Configures and builds a sanitizer build tree of wlgen (the CTest fixtures
# of tests/sanitizers.cmake run it).
#   tests/sanitizer_build.sh SOURCE_DIR BUILD_DIR SANITIZERS TARGET...
# SANITIZERS is what -fsanitize= takes: address,undefined or thread.
set -euo pipefail
src=$1 bin=$2 sanitize=$3
shift 3
# Unoptimised, the AddressSanitizer tree builds in half the time and its
# tests run a few seconds longer; ThreadSanitizer wants -O1. Line tables
# (-g1) are enough for the stacks. Any undefined behaviour ends the process
# instead of printing and going on.
opt=-O0
if [[ $sanitize == thread ]]; then opt=-O1; fi
flags="-fsanitize=$sanitize -fno-omit-frame-pointer $opt -g1"
if [[ $sanitize == *undefined* ]]; then flags+=" -fno-sanitize-recover=all"; fi
cmake -S "$src" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitize" \
  -DWLGEN_SANITIZE="$sanitize" -DWLGEN_BUILD_BENCHMARKS=OFF -DWLGEN_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$bin" --target "$@"
