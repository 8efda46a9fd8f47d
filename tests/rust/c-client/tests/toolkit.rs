//! A connection that C code opened: a toolkit (src/toolkit.c) connects and
//! creates a `wl_surface` with libwayland-client itself; the connection
//! adopts the display and the surface, binds xdg_wm_base, makes the surface
//! a toplevel and commits a frame that the compositor receives. The
//! toolkit's own registry and round trips go on beside it, and the display
//! outlives the connection.

use std::ffi::CString;
use std::os::fd::{AsFd, AsRawFd, FromRawFd, OwnedFd};

use quorlin::globals::GlobalList;
use quorlin::{Connection, Dispatch, Proxy, QueueHandle};
use wlgen_c_client_test::protocol::xdg::{xdg_surface, xdg_toplevel, xdg_wm_base};
use wlgen_c_client_test::protocol::{wl_buffer, wl_callback, wl_registry, wl_shm, wl_shm_pool, wl_surface};
use wlgen_c_client_test::{read_png, toolkit_close, toolkit_open, toolkit_roundtrip, Compositor, TempDir, Toolkit};

#[derive(Default)]
struct State {
    configured: bool,
    frame_done: bool,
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

impl Dispatch<wl_callback::WlCallback, ()> for State {
    fn event(state: &mut State, _: &wl_callback::WlCallback, _: wl_callback::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {
        state.frame_done = true;
    }
}

impl Dispatch<wl_surface::WlSurface, &'static str> for State {
    fn event(_: &mut State, _: &wl_surface::WlSurface, _: wl_surface::Event, _: &&'static str, _: &Connection, _: &QueueHandle<State>) {}
}

macro_rules! ignore_events {
    ($($iface:ident::$ty:ident),*) => {$(
        impl Dispatch<$iface::$ty, ()> for State {
            fn event(_: &mut State, _: &$iface::$ty, _: $iface::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {}
        }
    )*};
}
ignore_events!(xdg_toplevel::XdgToplevel, wl_shm::WlShm, wl_shm_pool::WlShmPool, wl_buffer::WlBuffer, wl_registry::WlRegistry, wl_surface::WlSurface);

const SIZE: i32 = 16;
const PIXEL: u32 = 0xFF20_40C0;

/// A memfd with `SIZE` × `SIZE` XRGB pixels of one colour.
fn pixels() -> OwnedFd {
    let len = (SIZE * SIZE * 4) as usize;
    // SAFETY: a plain system call with a static name; checked.
    let fd = unsafe { libc::memfd_create(c"toolkit".as_ptr(), libc::MFD_CLOEXEC) };
    assert!(fd >= 0);
    // SAFETY: a fresh descriptor nobody else owns.
    let fd = unsafe { OwnedFd::from_raw_fd(fd) };
    let bytes: Vec<u8> = (0..len / 4).flat_map(|_| PIXEL.to_ne_bytes()).collect();
    // SAFETY: writes our buffer to our descriptor.
    assert_eq!(unsafe { libc::write(fd.as_raw_fd(), bytes.as_ptr().cast(), len) }, len as isize);
    fd
}

#[test]
fn a_toolkits_display_and_surface_adopted_draw_a_toplevel() {
    let runtime = TempDir::new("toolkit");
    let pictures = runtime.0.join("pictures");
    let compositor = Compositor::start(&runtime.0, &["--snapshot", pictures.to_str().unwrap()]);
    let socket = CString::new(runtime.0.join(&compositor.name).to_str().unwrap()).unwrap();
    let mut toolkit = std::mem::MaybeUninit::<Toolkit>::uninit();
    // SAFETY: the toolkit fills the struct in; a NUL-terminated path.
    assert_eq!(unsafe { toolkit_open(toolkit.as_mut_ptr(), socket.as_ptr()) }, 0, "the toolkit cannot connect");
    // SAFETY: initialised by toolkit_open.
    let mut toolkit = unsafe { toolkit.assume_init() };

    {
        // SAFETY: the toolkit's display stays connected until toolkit_close,
        // after this block.
        let conn = unsafe { Connection::from_display_ptr(toolkit.display) }.unwrap();
        assert_eq!(conn.display_ptr(), toolkit.display);
        let mut queue = conn.new_event_queue::<State>();
        let qh = queue.handle();
        // Refused: another interface, an object that already has a
        // listener (the toolkit's registry is both).
        // SAFETY (both): live proxies of this display.
        let wrong = unsafe { conn.adopt_proxy::<wl_surface::WlSurface, _, _>(toolkit.registry, &qh, "no") };
        assert!(wrong.unwrap_err().to_string().contains("the proxy is a wl_registry"));
        let listened = unsafe { conn.adopt_proxy::<wl_registry::WlRegistry, (), _>(toolkit.registry, &qh, ()) };
        assert!(listened.unwrap_err().to_string().contains("already has a listener"));
        // SAFETY: the toolkit's live surface, handed over.
        let surface: wl_surface::WlSurface = unsafe { conn.adopt_proxy(toolkit.surface, &qh, "adopted") }.unwrap();
        assert_eq!(surface.proxy_ptr(), toolkit.surface);
        assert_eq!(surface.data::<&str>(), Some(&"adopted"));

        let globals = GlobalList::new(&conn).unwrap();
        let wm: xdg_wm_base::XdgWmBase = globals.bind(&qh, 1..=5, ()).unwrap();
        let shm: wl_shm::WlShm = globals.bind(&qh, 1..=1, ()).unwrap();
        let xdg = wm.get_xdg_surface(&surface, &qh, ());
        let _toplevel = xdg.get_toplevel(&qh, ());
        surface.commit();
        let mut state = State::default();
        while !state.configured {
            queue.blocking_dispatch(&mut state).unwrap();
        }
        // The toolkit's own round trip (a callback on the default queue, its
        // registry's listener) meanwhile: nothing of it reaches this queue.
        // SAFETY: the toolkit's live display.
        assert!(unsafe { toolkit_roundtrip(&mut toolkit) } >= 0);

        let memory = pixels();
        let pool = shm.create_pool(memory.as_fd(), SIZE * SIZE * 4, &qh, ());
        let buffer = pool.create_buffer(0, SIZE, SIZE, SIZE * 4, wl_shm::Format::Xrgb8888, &qh, ());
        surface.attach(Some(&buffer), 0, 0);
        surface.damage_buffer(0, 0, SIZE, SIZE);
        surface.frame(&qh, ());
        surface.commit();
        while !state.frame_done {
            queue.blocking_dispatch(&mut state).unwrap();
        }
        queue.roundtrip(&mut state).unwrap();
    }

    // The connection is gone; the toolkit's display is not.
    // SAFETY: the toolkit's live display.
    assert!(unsafe { toolkit_roundtrip(&mut toolkit) } >= 0, "the display was closed with the connection");
    assert!(toolkit.globals_seen > 0);
    // SAFETY: closes what toolkit_open made.
    unsafe { toolkit_close(&mut toolkit) };

    // Stopped first: the compositor writes its pictures in the background.
    assert!(compositor.stop(libc::SIGTERM).success());
    let files = wlgen_c_client_test::surface_pictures(&pictures);
    assert_eq!(files.len(), 1, "{files:?}");
    let (rgba, width, height) = read_png(&files[0]);
    assert_eq!((width, height), (SIZE as u32, SIZE as u32));
    assert!(rgba.chunks(4).all(|p| p == [0x20, 0x40, 0xC0, 0xFF]), "{:?}", &rgba[..4]);
}
