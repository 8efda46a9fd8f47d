#!/usr/bin/env bash
# The README's "Use it from your own crate" recipe, followed as written: the
# files and commands of its `<!-- recipe CRATE: FILE -->` blocks make two
# crates in a temporary directory outside the source tree, which must build
# and run. Then the include list must leave no warning, and the macro crate
# must build against an installed core without cmake, and against a copy of
# the host crate that carries its own sources.
#   tests/ecosystem.sh <build-dir>
set -euo pipefail
build_dir=$(cd "$1" && pwd -P)
repo=$(cd "$(dirname "$0")/.." && pwd -P)
if ! command -v cargo >/dev/null 2>&1; then export PATH="$HOME/.cargo/bin:$PATH"; fi
tmp=$(mktemp -d /tmp/wlgen-recipe.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
case "$tmp" in "$repo"/*) echo "temporary directory inside the tree" >&2; exit 1 ;; esac
# Nothing of the environment of the repository's own runs.
unset WLGEN WLGEN_CORE WLGEN_CORE_PREFIX WLGEN_CMAKE PKG_CONFIG_PATH CMAKE_PREFIX_PATH
export CARGO_TARGET_DIR="${RECIPE_TARGET_DIR:-$build_dir/cargo-target-recipe}"

step() { echo "== $*"; }
expect_output() {  # the line the crates print
  grep -qxE 'wl_compositor version [0-9]+' <<<"$1" || { echo "unexpected output: $1" >&2; exit 1; }
}

step "the recipe's files"
python3 - "$repo/README.md" "$tmp" "$repo" <<'PY'
import os, re, sys
readme, out, repo = sys.argv[1:]
text = open(readme).read()
blocks = re.findall(r"<!-- recipe ([\w-]+): ([^ ]+) -->\n```\w*\n(.*?)```", text, re.S)
assert blocks, "no recipe blocks in the README"
for crate, name, body in blocks:
    path = os.path.join(out, crate, name if name != "run" else "run.sh")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(body.replace("/path/to/wlgen", repo))
    print(f"  {crate}/{name}")
PY
# "`.cargo/config.toml` is the same as above"
mkdir -p "$tmp/app-cli/.cargo"
cp "$tmp/app/.cargo/config.toml" "$tmp/app-cli/.cargo/"

step "the macro crate, built as the recipe says"
out=$(cd "$tmp/app" && bash -e run.sh)
expect_output "$out"

step "the build-script crate, built as the recipe says"
out=$(cd "$tmp/app-cli" && bash -e run.sh)
expect_output "$out"

step "the include list leaves no warning"
(cd "$tmp/app-cli" && touch src/main.rs &&
  WLGEN="$build_dir/wlgen" cargo rustc --quiet --bin app-cli -- -D warnings)

step "an installed core: no cmake run, found by WLGEN_CORE_PREFIX, pkg-config and the CMake package"
cmake --install "$build_dir" --prefix "$tmp/prefix" >/dev/null
log=$(cd "$tmp/app" && WLGEN_CORE_PREFIX="$tmp/prefix" WLGEN_CMAKE=false cargo build -vv 2>&1) ||
  { echo "$log" >&2; exit 1; }
grep -q "using the installed core .* (found by WLGEN_CORE_PREFIX)" <<<"$log" ||
  { echo "the installed core was not used:"; echo "$log" | grep wlgen-macros; exit 1; } >&2
log=$(cd "$tmp/app" && PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" WLGEN_CMAKE=false \
      cargo build -vv 2>&1) || { echo "$log" >&2; exit 1; }
grep -q "using the installed core .* (found by pkg-config)" <<<"$log" ||
  { echo "the installed core was not found by pkg-config:"; echo "$log" | grep wlgen-macros; exit 1; } >&2
log=$(cd "$tmp/app" && CMAKE_PREFIX_PATH="$tmp/prefix" WLGEN_CMAKE=false cargo build -vv 2>&1) ||
  { echo "$log" >&2; exit 1; }
grep -q "using the installed core .* (found by its CMake package in $tmp/prefix/lib/cmake/wlgen)" <<<"$log" ||
  { echo "the installed core was not found by its CMake package:"; echo "$log" | grep wlgen-macros; exit 1; } >&2
out=$(cd "$tmp/app" && PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" WLGEN_CMAKE=false cargo run --quiet)
expect_output "$out"

step "an installed core of another minor version is passed over"
cp -R "$tmp/prefix" "$tmp/prefix-other"
sed -i 's/^Version: .*/Version: 0.99.0/' "$tmp/prefix-other/lib/pkgconfig/wlgen.pc"
if log=$(cd "$tmp/app" && WLGEN_CORE=installed WLGEN_CORE_PREFIX="$tmp/prefix-other" \
         WLGEN_CMAKE=false cargo build -vv 2>&1); then
  echo "built against a core of version 0.99" >&2; exit 1
fi
grep -q "passed over the core found by WLGEN_CORE_PREFIX .*: version 0.99.0, this crate needs 0.1" <<<"$log" ||
  { echo "no note on the core passed over:"; echo "$log" | grep wlgen-macros; exit 1; } >&2

step "the host crate packaged and unpacked away from the repository, with its bundled sources"
mkdir "$tmp/host"
cp -R "$repo/rust/wlgen-macros/." "$tmp/host/wlgen-macros"
rm -rf "$tmp/host/wlgen-macros/core" "$tmp/host/wlgen-macros/target"
"$repo/rust/wlgen-macros/scripts/bundle-core.sh" "$tmp/host/wlgen-macros" >/dev/null
# Packaged as for a registry, and unpacked elsewhere: only what the package
# carries is there.
(cd "$tmp/host/wlgen-macros" && CARGO_TARGET_DIR="$tmp/host/target" \
  cargo package --quiet --offline --no-verify 2>/dev/null)
mkdir "$tmp/unpacked"
package=$(ls "$tmp/host/target/package/"wlgen-macros-*.crate)
tar -xzf "$package" -C "$tmp/unpacked"
host="$tmp/unpacked/$(basename "$package" .crate)"
sed -i "s|path = \"$repo/rust/wlgen-macros\"|path = \"$host\"|" "$tmp/app/Cargo.toml"
grep -qF "$host" "$tmp/app/Cargo.toml"
log=$(cd "$tmp/app" && cargo build -vv 2>&1) || { echo "$log" >&2; exit 1; }
grep -qF -- "\"-S\" \"$host/core\"" <<<"$log" ||
  { echo "the bundled sources were not built:"; echo "$log" | grep -i cmake; exit 1; } >&2
out=$(cd "$tmp/app" && cargo run --quiet)
expect_output "$out"
echo "ok"
