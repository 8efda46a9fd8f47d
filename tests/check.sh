#!/usr/bin/env bash
# The lint `wlgen check`:
# - the bundled protocols, read together, give no warning;
# - each fixture in tests/check/fixtures gives exactly the warnings of its
#   .expected file (exit 1), while the generators accept it; and the code
#   generated from it, placed as a crate places it, really fails to compile:
#   rustc's output holds every `<!-- rustc: TEXT -->` of the fixture. A
#   fixture's `<!-- use: CODE -->` lines are user code added to the crate,
#   code that relies on what the protocol says;
# - tests/check/clean.xml, near misses of every warning, gives none and its
#   code compiles;
# - a file that cannot be read stops the check with exit 2.
#   tests/check.sh <build-dir> [fixture-name...]
set -uo pipefail
build_dir=$(cd "$1" && pwd -P); shift
here=$(cd "$(dirname "$0")" && pwd -P)
repo=$(cd "$here/.." && pwd -P)
wlgen=${WLGEN:-$build_dir/wlgen}
fixtures="$here/check/fixtures"
if ! command -v cargo >/dev/null 2>&1; then export PATH="$HOME/.cargo/bin:$PATH"; fi
export CARGO_TARGET_DIR="${CARGO_TARGET_DIR:-$build_dir/cargo-target}"
failed=0
fail() { echo "FAIL $*"; failed=1; }

# The bundled protocols.
if [ $# -eq 0 ]; then
  out=$(cd "$repo/tests/protocols" && "$wlgen" check *.xml); rc=$?
  if [ $rc -ne 0 ] || [ -n "$out" ]; then fail "bundled protocols: exit $rc"$'\n'"$out"; else echo "ok   bundled protocols: no warning"; fi

  # An extension without the protocol it builds on: its references to the
  # core protocol name nothing.
  out=$(cd "$repo/tests/protocols" && "$wlgen" check xdg-shell.xml); rc=$?
  want="xdg-shell.xml:93:7: warning: argument \`surface\` of request xdg_wm_base.get_xdg_surface names the interface \`wl_surface\`, which none of the given files defines; add the protocol that defines it"
  if [ $rc -ne 1 ] || [ "$(head -1 <<<"$out")" != "$want" ]; then
    fail "xdg-shell alone: exit $rc"$'\n'"$out"
  else
    echo "ok   xdg-shell alone: $(wc -l <<<"$out") references to the core protocol"
  fi

  # A stop: exit 2 with the message and its location.
  bad="$build_dir/check-fixtures-stop.xml"
  printf '<protocol name="p">\n  <interface name="i">\n    <event name="e" since="x"/>\n' >"$bad"
  err=$("$wlgen" check "$bad" 2>&1 >/dev/null); rc=$?
  want="error: Invalid value 'x' for parsing type 'u32'"$'\n'"  --> $bad:3:21: <event> in interface i"
  if [ $rc -ne 2 ] || [ "$err" != "$want" ]; then fail "stop: exit $rc: $err"; else echo "ok   a stop exits 2"; fi
  rm -f "$bad"
fi

# A crate beside the build tree (so that the repository's cargo
# configuration applies) that includes the generated code of one fixture.
crate="$build_dir/check-fixtures/crate"
mkdir -p "$crate/src"
cat >"$crate/Cargo.toml" <<TOML
[package]
name = "wlgen-check-fixture"
version = "0.0.0"
edition = "2021"
publish = false

[dependencies]
mernhold = { path = "$repo/rust/runtimes/mernhold" }
quorlin = { path = "$repo/rust/runtimes/quorlin" }
tavisk = { path = "$repo/rust/runtimes/tavisk" }
bitflags = { path = "$repo/rust/runtimes/bitflags" }

[workspace]
TOML

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$fixtures"/*.xml; do names+=("$(basename "$f" .xml)"); done
fi
for name in "${names[@]}"; do
  xml="$fixtures/$name.xml"
  out=$(cd "$fixtures" && "$wlgen" check "$name.xml"); rc=$?
  if [ $rc -ne 1 ]; then fail "$name: check exited $rc"; continue; fi
  if [ "$out" != "$(cat "$fixtures/$name.expected")" ]; then
    fail "$name: warnings differ:"$'\n'"$out"; continue
  fi
  gen="$build_dir/check-fixtures/$name"
  mkdir -p "$gen"
  for mode in interfaces client server; do
    if ! "$wlgen" "$mode" "$xml" -o "$gen/$mode.rs" 2>"$gen/$mode.err"; then
      fail "$name: the generator stops ($mode): $(cat "$gen/$mode.err")"; continue 2
    fi
  done
  {
    echo '#![allow(warnings)]'
    echo "pub mod client { use quorlin; include!(\"$gen/interfaces.rs\"); include!(\"$gen/client.rs\"); }"
    echo "pub mod server { use tavisk; include!(\"$gen/interfaces.rs\"); include!(\"$gen/server.rs\"); }"
    sed -n 's/^ *<!-- use: \(.*\) -->$/\1/p' "$xml"
  } >"$crate/src/lib.rs"
  if rustc_out=$(cd "$crate" && cargo check --offline --quiet 2>&1); then
    fail "$name: the generated code compiles"; continue
  fi
  missing=
  while IFS= read -r want; do
    grep -qF -- "$want" <<<"$rustc_out" || missing="$missing [$want]"
  done < <(sed -n 's/^ *<!-- rustc: \(.*\) -->$/\1/p' "$xml")
  if [ -n "$missing" ]; then
    fail "$name: rustc's output lacks$missing:"$'\n'"$rustc_out"
  else
    echo "ok   $name: $(wc -l <"$fixtures/$name.expected") warning(s), rustc: $(grep -m1 '^error' <<<"$rustc_out")"
  fi
done
# Near misses (equal values in a bitfield, `version` without an untyped
# new_id, request-only locals in an event, null on strings and objects, ...):
# no warning, and the code compiles.
if [ $# -eq 0 ]; then
  out=$("$wlgen" check "$here/check/clean.xml"); rc=$?
  gen="$build_dir/check-fixtures/clean"
  mkdir -p "$gen"
  for mode in interfaces client server; do "$wlgen" "$mode" "$here/check/clean.xml" -o "$gen/$mode.rs"; done
  {
    echo '#![allow(warnings)]'
    echo "pub mod client { use quorlin; include!(\"$gen/interfaces.rs\"); include!(\"$gen/client.rs\"); }"
    echo "pub mod server { use tavisk; include!(\"$gen/interfaces.rs\"); include!(\"$gen/server.rs\"); }"
  } >"$crate/src/lib.rs"
  if [ $rc -ne 0 ] || [ -n "$out" ]; then
    fail "clean.xml: exit $rc"$'\n'"$out"
  elif ! rustc_out=$(cd "$crate" && cargo check --offline --quiet 2>&1); then
    fail "clean.xml: the generated code does not compile:"$'\n'"$rustc_out"
  else
    echo "ok   clean.xml: no warning, compiles"
  fi
fi

# The names that clash with what generated code uses, one protocol each
# from a template: `wlgen check` warns once, naming it, and the code does
# not compile.
#   local KIND NAME     an argument of a request or event
#   member KIND NAME    a request or event
#   type interface|enum NAME   an interface or enum of that name
local_xml() {
  local new_id='<arg name="child" type="new_id" interface="painter"/>'
  [ "$2" = version ] && new_id='<arg name="child" type="new_id"/>'
  echo "<protocol name=\"t\"><interface name=\"painter\" version=\"1\">"
  echo "<$1 name=\"poke\"><arg name=\"$2\" type=\"uint\"/>$new_id</$1>"
  echo "</interface></protocol>"
}
member_xml() {
  echo "<protocol name=\"t\"><interface name=\"painter\" version=\"1\"><$1 name=\"$2\"/>"
  echo "<$1 name=\"make\"><arg name=\"child\" type=\"new_id\" interface=\"painter\"/>"
  echo "<arg name=\"other\" type=\"object\" interface=\"painter\"/></$1>"
  echo "</interface></protocol>"
}
type_xml() {
  local body='<request name="use_it"><arg name="child" type="new_id" interface="IFACE"/>
    <arg name="s" type="string"/><arg name="a" type="array"/><arg name="v" type="uint" enum="ENUM"/></request>
    <request name="use_any"><arg name="v" type="uint" enum="ENUM"/><arg name="child" type="new_id"/></request>
    <event name="ev"><arg name="o" type="object" interface="IFACE"/><arg name="f" type="fd"/>
    <arg name="v" type="uint" enum="ENUM"/></event>'
  local iface=painter enum=mode
  if [ "$1" = interface ]; then iface=$2; else enum=$2; fi
  body=${body//IFACE/$iface}; body=${body//ENUM/$enum}
  echo "<protocol name=\"t\"><interface name=\"$iface\" version=\"1\">"
  echo "<enum name=\"$enum\"><entry name=\"a\" value=\"0\"/></enum>$body"
  echo "</interface></protocol>"
}
table=()
for n in msg conn me vec; do table+=("local request $n" "local event $n"); done
for n in child_spec qh udata version; do table+=("local request $n"); done
for n in id interface from_id send_constructor clone; do table+=("member request $n"); done
for n in interface from_id send_event clone; do table+=("member event $n"); done
for n in proxy connection resource new weak result option string message request event \
         interface arc owned_fd backend weak_backend object_data object_id invalid_id w_enum \
         argument queue_proxy_data dispatch queue_handle dispatch_error weak_handle \
         display_handle resource_data vec; do
  table+=("type interface $n" "type enum $n")
done
for n in u i d; do table+=("type enum $n"); done
if [ $# -eq 0 ]; then
  for row in "${table[@]}"; do
    read -r template kind name <<<"$row"
    # A directory per row: the crate's source then differs from the last
    # row's, whatever the file times.
    gen="$build_dir/check-fixtures/table/$template-$kind-$name"
    mkdir -p "$gen"
    "${template}_xml" "$kind" "$name" >"$gen/t.xml"
    out=$("$wlgen" check "$gen/t.xml"); rc=$?
    if [ $rc -ne 1 ] || [ "$(wc -l <<<"$out")" -ne 1 ] ||
       { ! grep -qF "\`$name\`" <<<"$out" && ! grep -qF ".$name " <<<"$out"; }; then
      fail "$row: exit $rc, warnings:"$'\n'"$out"; continue
    fi
    for mode in interfaces client server; do
      "$wlgen" "$mode" "$gen/t.xml" -o "$gen/$mode.rs" || { fail "$row: the generator stops"; continue 2; }
    done
    {
      echo '#![allow(warnings)]'
      echo "pub mod client { use quorlin; include!(\"$gen/interfaces.rs\"); include!(\"$gen/client.rs\"); }"
      echo "pub mod server { use tavisk; include!(\"$gen/interfaces.rs\"); include!(\"$gen/server.rs\"); }"
    } >"$crate/src/lib.rs"
    if (cd "$crate" && cargo check --offline --quiet >/dev/null 2>&1); then
      fail "$row: the generated code compiles"
    else
      echo "ok   $row"
    fi
  done
fi
exit $failed
