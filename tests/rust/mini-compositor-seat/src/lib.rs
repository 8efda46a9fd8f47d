//! Clients of our own for `examples/mini-compositor`'s seat: a window (a
//! toplevel in one colour) that records what its keyboard, pointer and
//! data device hear, and can copy and paste; plus what the tests with real
//! programs share (finding them, pictures).

use std::collections::HashMap;
use std::io::Write;
use std::os::fd::{AsFd, AsRawFd, FromRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::path::{Path, PathBuf};
use std::sync::Arc;
use std::time::{Duration, Instant};

use quorlin::globals::GlobalList;
use quorlin::backend::ObjectData;
use quorlin::{Connection, Dispatch, EventQueue, Proxy, QueueHandle};

pub use wlgen_paint_e2e_test::{compositor_binary, read_png, wait_bounded, Compositor, TempDir};

use protocol::xdg::{xdg_surface, xdg_toplevel, xdg_wm_base};
use protocol::{
    wl_buffer, wl_compositor, wl_data_device, wl_data_device_manager, wl_data_offer, wl_data_source, wl_keyboard, wl_pointer, wl_seat, wl_shm,
    wl_shm_pool, wl_surface,
};

/// The client side of the core protocol and of xdg-shell, generated from
/// the protocol files the compositor is built from.
#[allow(non_upper_case_globals, non_camel_case_types, unused_imports, unused_mut, unused_variables, unused_parens, unused_unsafe, irrefutable_let_patterns, clippy::all)]
pub mod protocol {
    pub use quorlin;
    wlgen_macros::generate_interfaces!("../../../rust/protocols/protocols/wayland.xml");
    wlgen_macros::generate_client_code!("../../../rust/protocols/protocols/wayland.xml");

    pub mod xdg {
        pub use super::*;
        wlgen_macros::generate_interfaces!("../../../rust/protocols/protocols/stable/xdg-shell/xdg-shell.xml");
        wlgen_macros::generate_client_code!("../../../rust/protocols/protocols/stable/xdg-shell/xdg-shell.xml");
    }
}

/// How long any one wait of a test may take.
pub const LIMIT: Duration = Duration::from_secs(30);

/// What a window heard, in order.
#[derive(Clone, Debug, PartialEq)]
pub enum Heard {
    KeyboardEnter,
    KeyboardLeave,
    Key { code: u32, pressed: bool },
    Modifiers(u32),
    RepeatInfo { rate: i32, delay: i32 },
    PointerEnter(f64, f64),
    PointerLeave,
    Motion(f64, f64),
    Button { code: u32, pressed: bool },
    AxisSource,
    Axis(f64),
    AxisValue120(i32),
    Frame,
    /// `wl_data_device.selection`: whether it carried an offer.
    Selection(bool),
    /// `wl_data_source.cancelled` of the source with this text.
    Cancelled(String),
}

/// The state of one window's connection.
#[derive(Default)]
pub struct State {
    pub heard: Vec<Heard>,
    configure: Option<u32>,
    /// The keymap: its format and text.
    pub keymap: Option<(u32, String)>,
    /// Serial of the last keyboard enter (for set_selection).
    pub enter_serial: u32,
    /// Mime types of each offer made.
    offers: HashMap<quorlin::ObjectId, Vec<String>>,
    /// The offer of the current selection, with its mime types.
    pub selection: Option<(wl_data_offer::WlDataOffer, Vec<String>)>,
}

/// A toplevel of `width`×`height` in one colour on its own connection.
pub struct Window {
    pub conn: Connection,
    pub queue: EventQueue<State>,
    pub state: State,
    pub surface: wl_surface::WlSurface,
    pub data_device: wl_data_device::WlDataDevice,
    manager: wl_data_device_manager::WlDataDeviceManager,
    seat: wl_seat::WlSeat,
    _toplevel: xdg_toplevel::XdgToplevel,
}

impl Window {
    /// Connects to the compositor `display` in `runtime_dir` and maps a
    /// window painted `argb`.
    pub fn open(runtime_dir: &Path, display: &str, argb: u32, (width, height): (i32, i32)) -> Window {
        let stream = UnixStream::connect(runtime_dir.join(display)).expect("connect to the compositor");
        let conn = Connection::from_socket(stream).unwrap();
        let mut queue = conn.new_event_queue::<State>();
        let qh = queue.handle();
        let globals = GlobalList::new(&conn).unwrap();
        let compositor: wl_compositor::WlCompositor = globals.bind(&qh, 4..=6, ()).unwrap();
        let shm: wl_shm::WlShm = globals.bind(&qh, 1..=1, ()).unwrap();
        let wm: xdg_wm_base::XdgWmBase = globals.bind(&qh, 1..=5, ()).unwrap();
        let seat: wl_seat::WlSeat = globals.bind(&qh, 8..=8, ()).expect("wl_seat 8");
        let manager: wl_data_device_manager::WlDataDeviceManager = globals.bind(&qh, 3..=3, ()).expect("wl_data_device_manager 3");
        seat.get_keyboard(&qh, ());
        seat.get_pointer(&qh, ());
        let data_device = manager.get_data_device(&seat, &qh, ());

        let surface = compositor.create_surface(&qh, ());
        let xdg = wm.get_xdg_surface(&surface, &qh, ());
        let toplevel = xdg.get_toplevel(&qh, ());
        surface.commit();
        let mut state = State::default();
        let deadline = Instant::now() + LIMIT;
        while state.configure.is_none() {
            dispatch_until(&mut queue, &mut state, deadline);
        }
        xdg.ack_configure(state.configure.unwrap());

        let stride = width * 4;
        let memory = memfd(&vec![argb; (width * height) as usize]);
        let pool = shm.create_pool(memory.as_fd(), stride * height, &qh, ());
        let buffer = pool.create_buffer(0, width, height, stride, wl_shm::Format::Argb8888, &qh, ());
        surface.attach(Some(&buffer), 0, 0);
        surface.damage_buffer(0, 0, width, height);
        surface.commit();
        conn.flush().unwrap();
        Window { conn, queue, state, surface, data_device, manager, seat, _toplevel: toplevel }
    }

    /// Dispatches until `done` holds (bounded by [`LIMIT`]).
    pub fn until(&mut self, what: &str, done: impl Fn(&State) -> bool) {
        let deadline = Instant::now() + LIMIT;
        while !done(&self.state) {
            assert!(Instant::now() < deadline, "waited in vain for {what}; heard {:?}", self.state.heard);
            dispatch_until(&mut self.queue, &mut self.state, deadline);
        }
    }

    /// Dispatches until the compositor has handled everything sent.
    pub fn roundtrip(&mut self) {
        self.queue.roundtrip(&mut self.state).unwrap();
    }

    /// Dispatches until the connection ends (the compositor quit); gives
    /// everything heard.
    pub fn until_closed(&mut self) -> Vec<Heard> {
        let deadline = Instant::now() + LIMIT;
        loop {
            assert!(Instant::now() < deadline, "the compositor did not quit; heard {:?}", self.state.heard);
            if self.queue.dispatch_pending(&mut self.state).is_err() || self.conn.flush().is_err() {
                return std::mem::take(&mut self.state.heard);
            }
            if let Some(guard) = self.queue.prepare_read() {
                if guard.wait(Some(Duration::from_millis(100))).unwrap_or(true) && guard.read().is_err() {
                    return std::mem::take(&mut self.state.heard);
                }
            }
        }
    }

    /// Offers `text` as the selection (with the serial of the last
    /// keyboard enter).
    pub fn copy(&mut self, text: &str) -> wl_data_source::WlDataSource {
        let source = self.manager_source(text);
        self.data_device.set_selection(Some(&source), self.state.enter_serial);
        self.conn.flush().unwrap();
        source
    }

    /// Another data device of the seat.
    pub fn new_data_device(&self) -> wl_data_device::WlDataDevice {
        self.manager.get_data_device(&self.seat, &self.queue.handle(), ())
    }

    /// A data source that offers `text` as plain text.
    pub fn manager_source(&self, text: &str) -> wl_data_source::WlDataSource {
        let source = self.manager.create_data_source(&self.queue.handle(), text.to_string());
        source.offer("text/plain;charset=utf-8".into());
        source
    }

    /// Asks for the selection's text: the read end of the pipe it comes
    /// through (readable once the source's client has written it).
    pub fn paste(&mut self) -> std::fs::File {
        let (offer, mimes) = self.state.selection.clone().expect("a selection was offered");
        assert!(mimes.iter().any(|m| m == "text/plain;charset=utf-8"), "{mimes:?}");
        let mut fds = [0; 2];
        // SAFETY: pipe2 fills the two descriptors, which we then own.
        assert_eq!(unsafe { libc::pipe2(fds.as_mut_ptr(), libc::O_CLOEXEC) }, 0);
        // SAFETY: fresh descriptors nobody else owns.
        let (read, write) = unsafe { (OwnedFd::from_raw_fd(fds[0]), OwnedFd::from_raw_fd(fds[1])) };
        offer.receive("text/plain;charset=utf-8".into(), write.as_fd());
        self.conn.flush().unwrap();
        drop(write);
        std::fs::File::from(read)
    }
}

/// Reads once (bounded by `deadline`) and dispatches.
fn dispatch_until(queue: &mut EventQueue<State>, state: &mut State, deadline: Instant) {
    if queue.dispatch_pending(state).unwrap() > 0 {
        return;
    }
    queue.flush().unwrap();
    if let Some(guard) = queue.prepare_read() {
        let left = deadline.saturating_duration_since(Instant::now());
        if guard.wait(Some(left)).unwrap() {
            guard.read().unwrap();
        }
    }
    queue.dispatch_pending(state).unwrap();
}

/// A memory file holding `pixels`.
fn memfd(pixels: &[u32]) -> OwnedFd {
    // SAFETY: a static NUL-terminated name; checked.
    let fd = unsafe { libc::memfd_create(c"window".as_ptr(), libc::MFD_CLOEXEC) };
    assert!(fd >= 0);
    // SAFETY: a fresh descriptor nobody else owns.
    let fd = unsafe { OwnedFd::from_raw_fd(fd) };
    let bytes: Vec<u8> = pixels.iter().flat_map(|p| p.to_ne_bytes()).collect();
    std::fs::File::from(fd.try_clone().unwrap()).write_all(&bytes).unwrap();
    fd
}

impl Dispatch<xdg_wm_base::XdgWmBase, ()> for State {
    fn event(_: &mut State, wm: &xdg_wm_base::XdgWmBase, event: xdg_wm_base::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        let xdg_wm_base::Event::Ping { serial } = event;
        wm.pong(serial);
    }
}

impl Dispatch<xdg_surface::XdgSurface, ()> for State {
    fn event(state: &mut State, _: &xdg_surface::XdgSurface, event: xdg_surface::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        let xdg_surface::Event::Configure { serial } = event;
        state.configure = Some(serial);
    }
}

impl Dispatch<wl_keyboard::WlKeyboard, ()> for State {
    fn event(state: &mut State, _: &wl_keyboard::WlKeyboard, event: wl_keyboard::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        let heard = match event {
            wl_keyboard::Event::Keymap { format, fd, size } => {
                // SAFETY: maps `size` bytes of the compositor's file privately.
                let text = unsafe {
                    let p = libc::mmap(std::ptr::null_mut(), size as usize, libc::PROT_READ, libc::MAP_PRIVATE, fd.as_raw_fd(), 0);
                    assert_ne!(p, libc::MAP_FAILED, "the keymap cannot be mapped");
                    let bytes = std::slice::from_raw_parts(p as *const u8, size as usize).to_vec();
                    libc::munmap(p, size as usize);
                    bytes
                };
                let format = match format {
                    mernhold::protocol::WEnum::Value(f) => f as u32,
                    mernhold::protocol::WEnum::Unknown(u) => u,
                };
                state.keymap = Some((format, String::from_utf8_lossy(&text).into_owned()));
                return;
            }
            wl_keyboard::Event::Enter { serial, .. } => {
                state.enter_serial = serial;
                Heard::KeyboardEnter
            }
            wl_keyboard::Event::Leave { .. } => Heard::KeyboardLeave,
            wl_keyboard::Event::Key { key, state: s, .. } => Heard::Key { code: key, pressed: s == mernhold::protocol::WEnum::Value(wl_keyboard::KeyState::Pressed) },
            wl_keyboard::Event::Modifiers { mods_depressed, .. } => Heard::Modifiers(mods_depressed),
            wl_keyboard::Event::RepeatInfo { rate, delay } => Heard::RepeatInfo { rate, delay },
        };
        state.heard.push(heard);
    }
}

impl Dispatch<wl_pointer::WlPointer, ()> for State {
    fn event(state: &mut State, _: &wl_pointer::WlPointer, event: wl_pointer::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        let heard = match event {
            wl_pointer::Event::Enter { surface_x, surface_y, .. } => Heard::PointerEnter(surface_x, surface_y),
            wl_pointer::Event::Leave { .. } => Heard::PointerLeave,
            wl_pointer::Event::Motion { surface_x, surface_y, .. } => Heard::Motion(surface_x, surface_y),
            wl_pointer::Event::Button { button, state: s, .. } => {
                Heard::Button { code: button, pressed: s == mernhold::protocol::WEnum::Value(wl_pointer::ButtonState::Pressed) }
            }
            wl_pointer::Event::Axis { value, .. } => Heard::Axis(value),
            wl_pointer::Event::AxisSource { .. } => Heard::AxisSource,
            wl_pointer::Event::AxisValue120 { value120, .. } => Heard::AxisValue120(value120),
            wl_pointer::Event::Frame => Heard::Frame,
            other => panic!("unexpected pointer event {other:?}"),
        };
        state.heard.push(heard);
    }
}

impl Dispatch<wl_data_device::WlDataDevice, ()> for State {
    fn event(state: &mut State, _: &wl_data_device::WlDataDevice, event: wl_data_device::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        match event {
            wl_data_device::Event::DataOffer { id } => {
                state.offers.insert(id.id(), Vec::new());
            }
            wl_data_device::Event::Selection { id } => {
                state.heard.push(Heard::Selection(id.is_some()));
                state.selection = id.map(|offer| {
                    let mimes = state.offers.get(&offer.id()).cloned().unwrap_or_default();
                    (offer, mimes)
                });
            }
            other => panic!("unexpected data device event {other:?}"),
        }
    }

    fn event_created_child(opcode: u16, qh: &QueueHandle<State>) -> Option<Arc<dyn ObjectData>> {
        (opcode == wl_data_device::EVT_DATA_OFFER_OPCODE).then(|| qh.make_data::<wl_data_offer::WlDataOffer, ()>(()))
    }
}

impl Dispatch<wl_data_offer::WlDataOffer, ()> for State {
    fn event(state: &mut State, offer: &wl_data_offer::WlDataOffer, event: wl_data_offer::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        if let wl_data_offer::Event::Offer { mime_type } = event {
            state.offers.entry(offer.id()).or_default().push(mime_type);
        }
    }
}

impl Dispatch<wl_data_source::WlDataSource, String> for State {
    fn event(state: &mut State, _: &wl_data_source::WlDataSource, event: wl_data_source::Event, text: &String, _: &Connection, _: &QueueHandle<State>) {
        match event {
            wl_data_source::Event::Send { fd, .. } => {
                std::fs::File::from(fd).write_all(text.as_bytes()).unwrap();
            }
            wl_data_source::Event::Cancelled => state.heard.push(Heard::Cancelled(text.clone())),
            _ => {}
        }
    }
}

macro_rules! ignore_events {
    ($($iface:ident::$ty:ident),*) => {$(
        impl Dispatch<$iface::$ty, ()> for State {
            fn event(_: &mut State, _: &$iface::$ty, _: $iface::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {}
        }
    )*};
}
ignore_events!(
    wl_compositor::WlCompositor,
    wl_surface::WlSurface,
    wl_shm::WlShm,
    wl_shm_pool::WlShmPool,
    wl_buffer::WlBuffer,
    wl_seat::WlSeat,
    wl_data_device_manager::WlDataDeviceManager,
    xdg_toplevel::XdgToplevel
);

/// The path of `program`, or a panic that says which package brings it.
pub fn require(program: &str, package: &str) -> PathBuf {
    let path = std::env::var_os("PATH").unwrap_or_default();
    std::env::split_paths(&path)
        .map(|dir| dir.join(program))
        .find(|p| p.is_file())
        .unwrap_or_else(|| panic!("{program} is not installed (Debian package {package}; scripts/setup installs it)"))
}

/// Writes `text` as the file `name` in `dir`; gives its path.
pub fn write_file(dir: &Path, name: &str, text: &str) -> PathBuf {
    let path = dir.join(name);
    std::fs::write(&path, text).unwrap();
    path
}
