#!/usr/bin/env bash
# Builds the whole tree as a user would (Release) with warnings as errors,
# installs it into a temporary prefix and builds a consumer project against
# it twice: through find_package(wlgen) and through pkg-config.
#   tests/install.sh <source-dir>
set -euo pipefail
src=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
consumer="$src/tests/install/consumer"

step() { echo "== $*"; }

step "Release build of the whole tree"
cmake -S "$src" -B "$tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWLGEN_WERROR=ON >/dev/null
cmake --build "$tmp/build" >/dev/null

step "install into $prefix"
cmake --install "$tmp/build" --prefix "$prefix" >/dev/null
for f in bin/wlgen include/wlgen/wlgen_capi.h lib/libwlgen_core.a lib/pkgconfig/wlgen.pc \
         lib/cmake/wlgen/wlgenConfig.cmake lib/cmake/wlgen/wlgenConfigVersion.cmake; do
  [ -f "$prefix/$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
# Nothing of the source or build tree is needed from here on.
mv "$tmp/build" "$tmp/build-moved"

step "CMake consumer (find_package)"
cmake -S "$consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
grep -q 'pub mod sample_thing' "$tmp/consumer/client.rs" || { echo "client.rs not generated" >&2; exit 1; }
"$tmp/consumer/consumer" "$consumer/sample.xml"

step "a version the package does not satisfy is refused"
if cmake -S "$consumer" -B "$tmp/consumer-too-new" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
     -DWLGEN_WANTED=99.0 >"$tmp/too-new.log" 2>&1; then
  echo "find_package(wlgen 99.0) succeeded" >&2; exit 1
fi
grep -q 'not accepted' "$tmp/too-new.log"

step "pkg-config consumer"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion wlgen)" = "$("$prefix/bin/wlgen" --version | cut -d' ' -f2)" ]
tool=$(pkg-config --variable=wlgen wlgen)
"$tool" client "$consumer/sample.xml" -o "$tmp/client-pc.rs"
grep -q 'pub mod sample_thing' "$tmp/client-pc.rs"
# shellcheck disable=SC2046
cc "$consumer/main.c" -o "$tmp/consumer-pc" $(pkg-config --cflags --libs wlgen)
"$tmp/consumer-pc" "$consumer/sample.xml"
echo "ok"
