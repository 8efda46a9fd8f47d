#!/usr/bin/env bash
# Compares the compile time of a crate that generates the core protocol's
# bindings with the three macros against the same crate compiling the CLI's
# pre-generated output through include!.
#
#   rust/wlgen-macros/scripts/measure_expansion.sh <build-dir> [runs] [cargo subcommand]
#
# Both crates are written under <build-dir>/expansion-bench. Each is built
# once to warm the dependencies; then, per run, its src/lib.rs is touched and
# the crate rebuilt (the two crates in turn), so only the crate's own rustc invocation is timed (no
# dependency, no build script, no C++ core). The difference between the two
# is the time the macros spend expanding: running the core, lexing its text
# into tokens, plus the include_bytes! of the protocol file.
set -euo pipefail
build_dir=$(cd "$1" && pwd -P); runs=${2:-7}; sub=${3:-build}
repo=$(cd "$(dirname "$0")/../../.." && pwd -P)
if ! command -v cargo >/dev/null 2>&1; then export PATH="$HOME/.cargo/bin:$PATH"; fi
bench="$build_dir/expansion-bench"
export CARGO_TARGET_DIR="$bench/target"
protocol="$repo/tests/protocols/wayland.xml"

write_crate() {  # name, lib.rs body
  mkdir -p "$bench/$1/src"
  cat >"$bench/$1/Cargo.toml" <<TOML
[package]
name = "$1"
version = "0.0.0"
edition = "2021"

[dependencies]
wlgen-macros = { path = "$repo/rust/wlgen-macros" }
mernhold = { path = "$repo/rust/runtimes/mernhold" }
quorlin = { path = "$repo/rust/runtimes/quorlin" }
tavisk = { path = "$repo/rust/runtimes/tavisk" }
bitflags = { path = "$repo/rust/runtimes/bitflags" }

[workspace]
TOML
  mkdir -p "$bench/$1/.cargo"
  cp "$repo/.cargo/config.toml" "$bench/$1/.cargo/config.toml"
  printf '%s\n' "$2" >"$bench/$1/src/lib.rs"
}

mkdir -p "$bench/generated"
for mode in interfaces client server; do
  "$build_dir/wlgen" "$mode" "$protocol" -o "$bench/generated/$mode.rs"
done

write_crate with_macros "#![allow(warnings)]
pub mod client {
    use quorlin;
    wlgen_macros::generate_interfaces!(\"$protocol\");
    wlgen_macros::generate_client_code!(\"$protocol\");
}
pub mod server {
    use tavisk;
    wlgen_macros::generate_interfaces!(\"$protocol\");
    wlgen_macros::generate_server_code!(\"$protocol\");
}"
write_crate with_include "#![allow(warnings)]
pub mod client {
    use quorlin;
    include!(\"$bench/generated/interfaces.rs\");
    include!(\"$bench/generated/client.rs\");
}
pub mod server {
    use tavisk;
    include!(\"$bench/generated/interfaces.rs\");
    include!(\"$bench/generated/server.rs\");
}"

rebuild() {  # crate -> seconds for one rebuild of the crate alone
  local t0 t1
  touch "$bench/$1/src/lib.rs"
  t0=$(date +%s.%N)
  (cd "$bench/$1" && cargo "$sub" --offline --quiet)
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# Warm up (dependencies, the C++ core), then alternate the two crates so
# that any drift in machine load affects both alike.
for crate in with_macros with_include; do (cd "$bench/$crate" && cargo "$sub" --offline --quiet); done
: >"$bench/with_macros.times"; : >"$bench/with_include.times"
for _ in $(seq "$runs"); do
  rebuild with_macros >>"$bench/with_macros.times"
  rebuild with_include >>"$bench/with_include.times"
done
macros=$(median <"$bench/with_macros.times")
include=$(median <"$bench/with_include.times")
echo "cargo $sub, median of $runs rebuilds of the crate alone:"
echo "  macros:   ${macros}s"
echo "  include!: ${include}s"
awk -v m="$macros" -v i="$include" \
  'BEGIN { printf "  difference (expansion): %.3fs, ratio %.2f\n", m - i, m / i }'
