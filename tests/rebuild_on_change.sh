#!/usr/bin/env bash
# A crate whose macro call reads a protocol file is rebuilt when that file
# changes: build once with a valid (empty) protocol, then break the file and
# expect the next build to fail with the reader's message.
#   tests/rebuild_on_change.sh <build-dir>
set -euo pipefail
build_dir=$(cd "$1" && pwd -P)
here=$(cd "$(dirname "$0")" && pwd -P)
crate="$build_dir/host-rebuild-crate"
rm -rf "$crate"
mkdir -p "$crate/src"
cat >"$crate/Cargo.toml" <<TOML
[package]
name = "wlgen-rebuild-test"
version = "0.0.0"
edition = "2021"

[dependencies]
wlgen-macros = { path = "$here/../rust/wlgen-macros" }

[workspace]
TOML
echo 'wlgen_macros::generate_client_code!("empty.xml");' >"$crate/src/lib.rs"
echo '<protocol name="empty"></protocol>' >"$crate/empty.xml"
"$here/cargo.sh" "$build_dir" "$crate" build --quiet

# Make sure the new modification time differs from the recorded one.
sleep 1
echo '<protocol name="empty"><interface name="x"><oops/></interface></protocol>' >"$crate/empty.xml"
if output=$("$here/cargo.sh" "$build_dir" "$crate" build --quiet 2>&1); then
  echo "FAIL: the crate was not rebuilt after its protocol file changed"
  exit 1
fi
if ! grep -qxF 'error: Unexpected token: `oops`' <<<"$output"; then
  echo "FAIL: unexpected build output:"
  echo "$output"
  exit 1
fi
echo "ok: changing the protocol file rebuilds the crate"
