#!/usr/bin/env bash
# A client as a new user writes it, in a crate of its own outside the tree
# with one path dependency into it: the standard protocols' crate, its
# shared-memory pool, the client library it re-exports with its do-nothing
# Dispatch macro and bounded waits. It must build and then draw a frame on
# examples/mini-compositor, whose picture must have the client's size.
#   tests/new_user_client.sh <build-dir>
set -euo pipefail
build_dir=$(cd "$1" && pwd -P)
repo=$(cd "$(dirname "$0")/.." && pwd -P)
if ! command -v cargo >/dev/null 2>&1; then export PATH="$HOME/.cargo/bin:$PATH"; fi
tmp=$(mktemp -d /tmp/wlgen-new-user.XXXXXX)
compositor_pid=
weston_pid=
cleanup() {
  for pid in $compositor_pid $weston_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
case "$tmp" in "$repo"/*) echo "temporary directory inside the tree" >&2; exit 1 ;; esac
unset WAYLAND_DISPLAY WAYLAND_SOCKET
# The target directory and the settings of tests/cargo.sh, so that the
# repository's crates built by the other tests are used again.
export WLGEN_CORE="${WLGEN_CORE-bundled}"
export CARGO_TARGET_DIR="${CARGO_TARGET_DIR:-$build_dir/cargo-target}"

mkdir -p "$tmp/app/src" "$tmp/app/.cargo" "$tmp/run" "$tmp/run-weston" "$tmp/pictures"
cat > "$tmp/app/.cargo/config.toml" <<'TOML'
# Crates come from Debian's librust-*-dev packages, not from a registry.
[source.crates-io]
replace-with = "debian"

[source.debian]
directory = "/usr/share/cargo/registry"
TOML
cat > "$tmp/app/Cargo.toml" <<TOML
[package]
name = "first-window"
version = "0.1.0"
edition = "2021"

[dependencies]
wlgen-protocols = { path = "$repo/rust/protocols", default-features = false, features = ["client", "xdg-shell"] }
TOML
cat > "$tmp/app/src/main.rs" <<'RUST'
//! A window of 64x48 pixels, one frame, then exit; no wait longer than
//! half a minute.

use std::error::Error;
use std::time::Duration;

use wlgen_protocols::quorlin::globals::GlobalList;
use wlgen_protocols::quorlin::{self, Connection, Dispatch, QueueHandle};
use wlgen_protocols::shm::ShmPool;
use wlgen_protocols::stable::xdg_shell::client::{xdg_surface, xdg_toplevel, xdg_wm_base};
use wlgen_protocols::wayland::client::{wl_callback, wl_compositor, wl_shm, wl_surface};

#[derive(Default)]
struct App {
    configured: bool,
    frame_done: bool,
}

impl Dispatch<xdg_wm_base::XdgWmBase, ()> for App {
    fn event(_: &mut App, wm: &xdg_wm_base::XdgWmBase, event: xdg_wm_base::Event, _: &(), _: &Connection, _: &QueueHandle<App>) {
        if let xdg_wm_base::Event::Ping { serial } = event {
            wm.pong(serial);
        }
    }
}

impl Dispatch<xdg_surface::XdgSurface, ()> for App {
    fn event(app: &mut App, xdg: &xdg_surface::XdgSurface, event: xdg_surface::Event, _: &(), _: &Connection, _: &QueueHandle<App>) {
        if let xdg_surface::Event::Configure { serial } = event {
            xdg.ack_configure(serial);
            app.configured = true;
        }
    }
}

impl Dispatch<wl_callback::WlCallback, ()> for App {
    fn event(app: &mut App, _: &wl_callback::WlCallback, _: wl_callback::Event, _: &(), _: &Connection, _: &QueueHandle<App>) {
        app.frame_done = true;
    }
}

quorlin::ignore_events!(App: wl_compositor::WlCompositor, wl_surface::WlSurface, wl_shm::WlShm, xdg_toplevel::XdgToplevel);

const WAIT: Duration = Duration::from_secs(30);

fn main() -> Result<(), Box<dyn Error>> {
    let conn = Connection::connect_to_env()?;
    let mut queue = conn.new_event_queue::<App>();
    let qh = queue.handle();
    let globals = GlobalList::new_timeout(&conn, WAIT)?;
    let compositor: wl_compositor::WlCompositor = globals.bind(&qh, 1..=5, ())?;
    let shm: wl_shm::WlShm = globals.bind(&qh, 1..=1, ())?;
    let wm: xdg_wm_base::XdgWmBase = globals.bind(&qh, 1..=5, ())?;

    let surface = compositor.create_surface(&qh, ());
    let xdg = wm.get_xdg_surface(&surface, &qh, ());
    let toplevel = xdg.get_toplevel(&qh, ());
    toplevel.set_title("first window".into());
    surface.commit();
    let mut app = App::default();
    while !app.configured {
        queue.blocking_dispatch_timeout(&mut app, WAIT)?;
    }

    let mut pool = ShmPool::new(&shm, 64 * 48 * 4)?;
    let buffer = pool.create_buffer(64, 48, 64 * 4, wl_shm::Format::Xrgb8888)?;
    pool.pixels_u32(&buffer).ok_or("a new buffer is free")?.fill(0x0033_6699);
    buffer.attach_to(&surface);
    surface.damage_buffer(0, 0, 64, 48);
    surface.frame(&qh, ());
    surface.commit();
    while !app.frame_done {
        queue.blocking_dispatch_timeout(&mut app, WAIT)?;
    }
    queue.roundtrip_timeout(&mut app, WAIT)?;
    println!("drew a frame of {}x{}", buffer.width(), buffer.height());
    Ok(())
}
RUST

echo "== the client builds, with no warning"
(cd "$tmp/app" && cargo rustc --offline --quiet -- -D warnings)
(cd "$repo/examples/mini-compositor" && cargo build --offline --quiet)
# Other tests build into the same target directory (the compositor with
# other features, too): the binaries are copied out while cargo's lock on
# it is held, so that none is caught half replaced.
mkdir -p "$tmp/bin"
flock "$CARGO_TARGET_DIR/debug/.cargo-lock" \
  cp "$CARGO_TARGET_DIR/debug/mini-compositor" "$CARGO_TARGET_DIR/debug/first-window" "$tmp/bin/"

echo "== and draws on the mini-compositor"
XDG_RUNTIME_DIR="$tmp/run" "$tmp/bin/mini-compositor" --socket wayland-new-user \
  --snapshot "$tmp/pictures" >"$tmp/compositor.out" 2>"$tmp/compositor.err" &
compositor_pid=$!
for _ in $(seq 300); do
  grep -q '^listening on ' "$tmp/compositor.out" && break
  kill -0 "$compositor_pid" 2>/dev/null || { cat "$tmp/compositor.err" >&2; exit 1; }
  sleep 0.1
done
grep -q '^listening on wayland-new-user$' "$tmp/compositor.out" || { echo "the compositor did not start" >&2; exit 1; }
out=$(XDG_RUNTIME_DIR="$tmp/run" WAYLAND_DISPLAY=wayland-new-user timeout 60 "$tmp/bin/first-window")
[ "$out" = "drew a frame of 64x48" ] || { echo "client said: $out" >&2; exit 1; }
# The compositor writes its pictures in the background: stopped, it has
# written them all.
kill -TERM "$compositor_pid"
for _ in $(seq 300); do kill -0 "$compositor_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$compositor_pid" 2>/dev/null; then echo "the compositor did not stop" >&2; exit 1; fi
wait "$compositor_pid" || { echo "the compositor failed: $(cat "$tmp/compositor.err")" >&2; exit 1; }
compositor_pid=
pictures=("$tmp"/pictures/surface-*-1.png)
[ -f "${pictures[0]}" ] || { echo "no picture written: $(ls "$tmp/pictures")" >&2; exit 1; }
# The PNG header's width and height (big-endian words at bytes 16 and 20).
size=$(od -An -tu1 -j16 -N8 "${pictures[0]}" | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }')
[ "$size" = "64x48" ] || { echo "picture of $size, not 64x48" >&2; exit 1; }
echo "ok: $out, picture $size"

echo "== and on weston"
XDG_RUNTIME_DIR="$tmp/run-weston" weston --backend=headless-backend.so --use-pixman --socket=new-user \
  --idle-time=0 >"$tmp/weston.log" 2>&1 </dev/null &
weston_pid=$!
for _ in $(seq 300); do
  [ -S "$tmp/run-weston/new-user" ] && break
  kill -0 "$weston_pid" 2>/dev/null || { cat "$tmp/weston.log" >&2; exit 1; }
  sleep 0.1
done
out=$(XDG_RUNTIME_DIR="$tmp/run-weston" WAYLAND_DISPLAY=new-user timeout 60 "$tmp/bin/first-window")
[ "$out" = "drew a frame of 64x48" ] || { echo "client on weston said: $out" >&2; exit 1; }
echo "ok: $out on weston"
