//! Opens a toplevel on the compositor that the environment names, paints
//! `--frames N` frames (default 3) into shared memory, one per frame
//! callback, and exits 0. Any failure ends in one `error: …` line on stderr
//! and exit status 1.

mod picture;

use std::error::Error;
use std::process::ExitCode;

use quorlin::globals::GlobalList;
use quorlin::{Connection, Dispatch, QueueHandle};
use wlgen_protocols::shm::ShmPool;
use wlgen_protocols::stable::xdg_shell::client::{xdg_surface, xdg_toplevel, xdg_wm_base};
use wlgen_protocols::wayland::client::{wl_callback, wl_compositor, wl_shm, wl_surface};

use picture::{is_argb, pixel, HEIGHT, WIDTH};

#[derive(Default)]
struct State {
    /// The serial of the last configure, acked.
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

quorlin::ignore_events!(State: wl_compositor::WlCompositor, wl_surface::WlSurface, wl_shm::WlShm);

fn frames() -> Result<u32, String> {
    let mut frames = 3;
    let mut args = std::env::args().skip(1);
    while let Some(arg) = args.next() {
        match arg.as_str() {
            "--frames" => {
                let value = args.next().ok_or("--frames needs a number")?;
                frames = value.parse().map_err(|_| format!("--frames: {value:?} is not a number"))?;
            }
            other => return Err(format!("unknown argument {other:?} (usage: paint [--frames N])")),
        }
    }
    Ok(frames)
}

fn paint() -> Result<(), Box<dyn Error>> {
    let frames = frames()?;
    let conn = Connection::connect_to_env()?;
    let mut queue = conn.new_event_queue::<State>();
    let qh = queue.handle();
    let globals = GlobalList::new(&conn)?;
    let compositor: wl_compositor::WlCompositor = globals.bind(&qh, 4..=5, ())?;
    let shm: wl_shm::WlShm = globals.bind(&qh, 1..=1, ())?;
    let wm: xdg_wm_base::XdgWmBase = globals.bind(&qh, 1..=5, ())?;

    let surface = compositor.create_surface(&qh, ());
    let xdg = wm.get_xdg_surface(&surface, &qh, ());
    let toplevel = xdg.get_toplevel(&qh, ());
    toplevel.set_title("paint".into());
    surface.commit();

    let mut state = State::default();
    while !state.configured {
        queue.blocking_dispatch(&mut state)?;
    }

    // Buffer 0 in ARGB8888 for the even frames, buffer 1 in XRGB8888 for
    // the odd ones; the compositor releases each before it is painted again.
    let (width, height, stride) = (WIDTH as i32, HEIGHT as i32, (WIDTH * 4) as i32);
    let mut pool = ShmPool::new(&shm, 2 * (stride * height) as usize)?;
    let buffers = [
        pool.create_buffer(width, height, stride, wl_shm::Format::Argb8888)?,
        pool.create_buffer(width, height, stride, wl_shm::Format::Xrgb8888)?,
    ];

    for frame in 1..=frames {
        let buffer = &buffers[if is_argb(frame) { 0 } else { 1 }];
        while !buffer.is_released() {
            queue.blocking_dispatch(&mut state)?;
        }
        let words = pool.pixels_u32(buffer).ok_or("a released buffer lends its pixels")?;
        for y in 0..HEIGHT {
            for x in 0..WIDTH {
                words[(y * WIDTH + x) as usize] = pixel(frame, x, y);
            }
        }
        state.frame_done = false;
        buffer.attach_to(&surface);
        surface.damage_buffer(0, 0, width, height);
        surface.frame(&qh, ());
        surface.commit();
        while !state.frame_done {
            if state.closed {
                return Err("the compositor closed the window".into());
            }
            queue.blocking_dispatch(&mut state)?;
        }
    }
    // Everything sent was handled once the round trip returns.
    queue.roundtrip(&mut state)?;
    Ok(())
}

fn main() -> ExitCode {
    match paint() {
        Ok(()) => ExitCode::SUCCESS,
        Err(err) => {
            eprintln!("error: {}", err.to_string().replace(char::is_control, " "));
            ExitCode::FAILURE
        }
    }
}
