//! Opens a toplevel on the compositor that the environment names, paints
//! `--frames N` frames (default 3) into shared memory, one per frame
//! callback, and exits 0. Any failure ends in one `error: …` line on stderr
//! and exit status 1.

mod picture;

use std::error::Error;
use std::os::fd::{AsFd, AsRawFd, FromRawFd, OwnedFd};
use std::process::ExitCode;

use quorlin::globals::GlobalList;
use quorlin::{Connection, Dispatch, QueueHandle};

use picture::{is_argb, pixel, HEIGHT, WIDTH};
use protocol::xdg::{xdg_surface, xdg_toplevel, xdg_wm_base};
use protocol::{wl_buffer, wl_callback, wl_compositor, wl_shm, wl_shm_pool, wl_surface};

/// The client side of the core protocol and of xdg-shell, generated while
/// the crate compiles (paths relative to Cargo.toml).
#[allow(non_upper_case_globals, non_camel_case_types, unused_imports, unused_mut, unused_variables, unused_parens, unused_unsafe, irrefutable_let_patterns, clippy::all)]
mod protocol {
    pub use quorlin;
    wlgen_macros::generate_interfaces!("protocols/wayland.xml");
    wlgen_macros::generate_client_code!("protocols/wayland.xml");

    pub mod xdg {
        pub use super::*;
        wlgen_macros::generate_interfaces!("protocols/xdg-shell.xml");
        wlgen_macros::generate_client_code!("protocols/xdg-shell.xml");
    }
}

#[derive(Default)]
struct State {
    /// The serial of the last configure, acked.
    configured: bool,
    /// Whether the frame callback of the last commit fired.
    frame_done: bool,
    /// Which of the two buffers the compositor has released.
    released: [bool; 2],
    closed: bool,
}

impl Dispatch<xdg_wm_base::XdgWmBase, ()> for State {
    fn event(_: &mut State, wm: &xdg_wm_base::XdgWmBase, event: xdg_wm_base::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        let xdg_wm_base::Event::Ping { serial } = event;
        wm.pong(serial);
    }
}

impl Dispatch<xdg_surface::XdgSurface, ()> for State {
    fn event(state: &mut State, xdg: &xdg_surface::XdgSurface, event: xdg_surface::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        let xdg_surface::Event::Configure { serial } = event;
        xdg.ack_configure(serial);
        state.configured = true;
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

impl Dispatch<wl_buffer::WlBuffer, usize> for State {
    fn event(state: &mut State, _: &wl_buffer::WlBuffer, _: wl_buffer::Event, index: &usize, _: &Connection, _: &QueueHandle<State>) {
        state.released[*index] = true;
    }
}

macro_rules! ignore_events {
    ($($iface:ident::$ty:ident),*) => {$(
        impl Dispatch<$iface::$ty, ()> for State {
            fn event(_: &mut State, _: &$iface::$ty, _: $iface::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {}
        }
    )*};
}
ignore_events!(wl_compositor::WlCompositor, wl_surface::WlSurface, wl_shm::WlShm, wl_shm_pool::WlShmPool);

/// Shared memory for the two buffers, mapped writable.
struct Memory {
    fd: OwnedFd,
    ptr: *mut u32,
    len: usize,
}

impl Memory {
    fn new(len: usize) -> Result<Memory, Box<dyn Error>> {
        // SAFETY: a plain system call with a static name; checked.
        let fd = unsafe { libc::memfd_create(c"paint".as_ptr(), libc::MFD_CLOEXEC) };
        if fd < 0 {
            return Err(format!("memfd_create: {}", std::io::Error::last_os_error()).into());
        }
        // SAFETY: a fresh descriptor nobody else owns.
        let fd = unsafe { OwnedFd::from_raw_fd(fd) };
        // SAFETY: plain system calls on our descriptor; checked.
        if unsafe { libc::ftruncate(fd.as_raw_fd(), len as libc::off_t) } < 0 {
            return Err(format!("ftruncate: {}", std::io::Error::last_os_error()).into());
        }
        // SAFETY: maps `len` bytes of our own file, shared.
        let ptr = unsafe {
            libc::mmap(std::ptr::null_mut(), len, libc::PROT_READ | libc::PROT_WRITE, libc::MAP_SHARED, fd.as_raw_fd(), 0)
        };
        if ptr == libc::MAP_FAILED {
            return Err(format!("mmap: {}", std::io::Error::last_os_error()).into());
        }
        Ok(Memory { fd, ptr: ptr.cast(), len })
    }

    /// Paints frame `frame` into buffer `index` (rows packed).
    fn paint(&mut self, index: usize, frame: u32) {
        let pixels = (WIDTH * HEIGHT) as usize;
        assert!((index + 1) * pixels * 4 <= self.len);
        // SAFETY: the range lies inside the mapping (asserted); the
        // compositor only reads it, and not before the commit below.
        let words = unsafe { std::slice::from_raw_parts_mut(self.ptr.add(index * pixels), pixels) };
        for y in 0..HEIGHT {
            for x in 0..WIDTH {
                words[(y * WIDTH + x) as usize] = pixel(frame, x, y);
            }
        }
    }
}

impl Drop for Memory {
    fn drop(&mut self) {
        // SAFETY: unmaps exactly what `new` mapped.
        unsafe { libc::munmap(self.ptr.cast(), self.len) };
    }
}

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

    let mut state = State { released: [true; 2], ..State::default() };
    while !state.configured {
        queue.blocking_dispatch(&mut state)?;
    }

    let stride = WIDTH * 4;
    let size = (stride * HEIGHT) as usize;
    let mut memory = Memory::new(2 * size)?;
    let pool = shm.create_pool(memory.fd.as_fd(), (2 * size) as i32, &qh, ());
    // Buffer 0 in ARGB8888 for the even frames, buffer 1 in XRGB8888 for
    // the odd ones.
    let buffers: Vec<wl_buffer::WlBuffer> = (0..2)
        .map(|i| {
            let format = if i == 0 { wl_shm::Format::Argb8888 } else { wl_shm::Format::Xrgb8888 };
            pool.create_buffer((i * size) as i32, WIDTH as i32, HEIGHT as i32, stride as i32, format, &qh, i)
        })
        .collect();

    for frame in 1..=frames {
        let index = if is_argb(frame) { 0 } else { 1 };
        while !state.released[index] {
            queue.blocking_dispatch(&mut state)?;
        }
        memory.paint(index, frame);
        state.released[index] = false;
        state.frame_done = false;
        surface.attach(Some(&buffers[index]), 0, 0);
        surface.damage_buffer(0, 0, WIDTH as i32, HEIGHT as i32);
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
