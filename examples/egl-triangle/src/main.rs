//! Opens a 256 × 256 toplevel on the compositor that the environment names
//! and draws a triangle with EGL and OpenGL ES 2 (a red, a green and a blue
//! corner on a grey background), `--frames N` frames (default 3), one per
//! frame callback, then exits 0. Any failure ends in one `error: …` line on
//! stderr and exit status 1.
//!
//! EGL draws on the connection's `wl_display *` and the surface's
//! `wl_proxy *`, and makes objects of its own (buffers, its registry and
//! callbacks) on the same connection, on queues of its own.

mod gl;

use std::error::Error;
use std::process::ExitCode;

use quorlin::globals::GlobalList;
use quorlin::{Connection, Dispatch, Proxy, QueueHandle};

use wlgen_protocols::stable::xdg_shell::client::{xdg_surface, xdg_toplevel, xdg_wm_base};
use wlgen_protocols::wayland::client::{wl_callback, wl_compositor, wl_surface};

const WIDTH: i32 = 256;
const HEIGHT: i32 = 256;

#[derive(Default)]
struct State {
    configured: bool,
    /// Whether the frame callback of the last commit fired.
    frame_done: bool,
    closed: bool,
}

impl Dispatch<xdg_wm_base::XdgWmBase, ()> for State {
    fn event(_: &mut State, wm: &xdg_wm_base::XdgWmBase, event: xdg_wm_base::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        if let xdg_wm_base::Event::Ping { serial } = event {
            wm.pong(serial);
        }
    }
}

impl Dispatch<xdg_surface::XdgSurface, ()> for State {
    fn event(state: &mut State, xdg: &xdg_surface::XdgSurface, event: xdg_surface::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        if let xdg_surface::Event::Configure { serial } = event {
            xdg.ack_configure(serial);
            state.configured = true;
        }
    }
}

impl Dispatch<xdg_toplevel::XdgToplevel, ()> for State {
    fn event(state: &mut State, _: &xdg_toplevel::XdgToplevel, event: xdg_toplevel::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        if let xdg_toplevel::Event::Close = event {
            state.closed = true;
        }
    }
}

impl Dispatch<wl_callback::WlCallback, ()> for State {
    fn event(state: &mut State, _: &wl_callback::WlCallback, _: wl_callback::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        state.frame_done = true;
    }
}

quorlin::ignore_events!(State: wl_compositor::WlCompositor, wl_surface::WlSurface);

fn frames() -> Result<u32, String> {
    let usage = "usage: egl-triangle [--frames N]";
    let mut frames = 3;
    let mut args = std::env::args().skip(1);
    while let Some(arg) = args.next() {
        match arg.as_str() {
            "--frames" => {
                let value = args.next().ok_or("--frames needs a number")?;
                frames = value.parse().map_err(|_| format!("--frames: {value:?} is not a number"))?;
            }
            "-h" | "--help" => return Err(usage.into()),
            other => return Err(format!("unknown argument {other:?} ({usage})")),
        }
    }
    Ok(frames)
}

fn run() -> Result<(), Box<dyn Error>> {
    let frames = frames()?;
    let conn = Connection::connect_to_env()?;
    let mut queue = conn.new_event_queue::<State>();
    let qh = queue.handle();
    let globals = GlobalList::new(&conn)?;
    let compositor: wl_compositor::WlCompositor = globals.bind(&qh, 1..=5, ())?;
    let wm: xdg_wm_base::XdgWmBase = globals.bind(&qh, 1..=5, ())?;

    let surface = compositor.create_surface(&qh, ());
    let xdg = wm.get_xdg_surface(&surface, &qh, ());
    let toplevel = xdg.get_toplevel(&qh, ());
    toplevel.set_title("egl-triangle".into());
    surface.commit();
    let mut state = State::default();
    while !state.configured {
        queue.blocking_dispatch(&mut state)?;
    }

    // SAFETY: the display and the surface live until `egl` is dropped,
    // at the end of this function, before `surface` and `conn`.
    let egl = unsafe { gl::Egl::new(conn.display_ptr(), surface.proxy_ptr(), WIDTH, HEIGHT) }?;
    let triangle = gl::Triangle::new(&egl)?;
    for _ in 0..frames {
        triangle.draw(&egl, WIDTH, HEIGHT);
        state.frame_done = false;
        // Asked before the commit that eglSwapBuffers makes.
        surface.frame(&qh, ());
        egl.swap()?;
        while !state.frame_done {
            if state.closed {
                return Err("the compositor closed the window".into());
            }
            queue.blocking_dispatch(&mut state)?;
        }
    }
    // Everything sent was handled once the round trip returns.
    queue.roundtrip(&mut state)?;
    drop(egl);
    Ok(())
}

fn main() -> ExitCode {
    match run() {
        Ok(()) => ExitCode::SUCCESS,
        Err(err) => {
            eprintln!("error: {}", err.to_string().replace(char::is_control, " "));
            ExitCode::FAILURE
        }
    }
}
