//! The shared-memory pool against a server of this crate's bindings over a
//! socket pair: what the server reads from the pool's file is what the
//! client painted; a buffer the compositor holds lends no pixels until its
//! release; growth resizes the `wl_shm_pool`; a dropped buffer's memory is
//! reused only after its release.
#![cfg(all(feature = "client", feature = "server"))]

mod support;

use std::os::unix::fs::FileExt;
use std::sync::mpsc;

use quorlin::globals::GlobalList;
use quorlin::{Connection, QueueHandle};
use support::Peer;
use tavisk::{DataInit, Display, DisplayHandle, New};

use wlgen_protocols::shm::ShmPool;
use wlgen_protocols::wayland::{client as c, server as s};

/// What the server got, in order.
#[derive(Debug, PartialEq)]
enum Got {
    Pool { size: i32 },
    Resize { size: i32 },
    Buffer { offset: i32, width: i32, height: i32, stride: i32 },
    BufferDestroyed { index: usize },
    PoolDestroyed,
    Attach { index: Option<usize> },
}

#[derive(Default)]
struct Server {
    got: Vec<Got>,
    file: Option<std::fs::File>,
    buffers: Vec<s::wl_buffer::WlBuffer>,
}

impl Server {
    fn index(&self, buffer: &s::wl_buffer::WlBuffer) -> usize {
        self.buffers.iter().position(|b| b == buffer).unwrap()
    }
}

impl tavisk::GlobalDispatch<s::wl_shm::WlShm, ()> for Server {
    fn bind(_: &mut Server, _: &DisplayHandle, _: &tavisk::Client, resource: New<s::wl_shm::WlShm>, _: &(), init: &mut DataInit<'_, Server>) {
        init.init(resource, ());
    }
}

impl tavisk::GlobalDispatch<s::wl_compositor::WlCompositor, ()> for Server {
    fn bind(_: &mut Server, _: &DisplayHandle, _: &tavisk::Client, resource: New<s::wl_compositor::WlCompositor>, _: &(), init: &mut DataInit<'_, Server>) {
        init.init(resource, ());
    }
}

impl tavisk::Dispatch<s::wl_shm::WlShm, ()> for Server {
    fn request(state: &mut Server, _: &tavisk::Client, _: &s::wl_shm::WlShm, request: s::wl_shm::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, Server>) {
        if let s::wl_shm::Request::CreatePool { id, fd, size } = request {
            init.init(id, ());
            state.file = Some(std::fs::File::from(fd));
            state.got.push(Got::Pool { size });
        }
    }
}

impl tavisk::Dispatch<s::wl_shm_pool::WlShmPool, ()> for Server {
    fn request(state: &mut Server, _: &tavisk::Client, _: &s::wl_shm_pool::WlShmPool, request: s::wl_shm_pool::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, Server>) {
        state.got.push(match request {
            s::wl_shm_pool::Request::CreateBuffer { id, offset, width, height, stride, .. } => {
                state.buffers.push(init.init(id, ()));
                Got::Buffer { offset, width, height, stride }
            }
            s::wl_shm_pool::Request::Resize { size } => Got::Resize { size },
            s::wl_shm_pool::Request::Destroy => Got::PoolDestroyed,
            other => panic!("{other:?}"),
        });
    }
}

impl tavisk::Dispatch<s::wl_buffer::WlBuffer, ()> for Server {
    fn request(state: &mut Server, _: &tavisk::Client, buffer: &s::wl_buffer::WlBuffer, _: s::wl_buffer::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, Server>) {
        let index = state.index(buffer);
        state.got.push(Got::BufferDestroyed { index });
    }
}

impl tavisk::Dispatch<s::wl_compositor::WlCompositor, ()> for Server {
    fn request(_: &mut Server, _: &tavisk::Client, _: &s::wl_compositor::WlCompositor, request: s::wl_compositor::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, Server>) {
        if let s::wl_compositor::Request::CreateSurface { id } = request {
            init.init(id, ());
        }
    }
}

impl tavisk::Dispatch<s::wl_surface::WlSurface, ()> for Server {
    fn request(state: &mut Server, _: &tavisk::Client, _: &s::wl_surface::WlSurface, request: s::wl_surface::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, Server>) {
        if let s::wl_surface::Request::Attach { buffer, .. } = request {
            let index = buffer.map(|b| state.index(&b));
            state.got.push(Got::Attach { index });
        }
    }
}

/// The client's state: the pool needs no `Dispatch` of its objects.
struct Client;

macro_rules! no_events {
    ($($iface:ident::$ty:ident),*) => {$(
        impl quorlin::Dispatch<c::$iface::$ty, ()> for Client {
            fn event(_: &mut Client, _: &c::$iface::$ty, _: c::$iface::Event, _: &(), _: &Connection, _: &QueueHandle<Client>) {}
        }
    )*};
}
no_events!(wl_shm::WlShm, wl_compositor::WlCompositor, wl_surface::WlSurface);

/// What the server got so far, as text.
fn requests(peer: &Peer<Server>) -> Vec<String> {
    let (tx, rx) = mpsc::channel();
    peer.run(move |s| tx.send(s.got.iter().map(|g| format!("{g:?}")).collect()).unwrap());
    rx.recv().unwrap()
}

fn serve() -> (Peer<Server>, Connection) {
    let display = Display::<Server>::new().unwrap();
    let dh = display.handle();
    dh.create_global::<Server, s::wl_shm::WlShm, ()>(1, ());
    dh.create_global::<Server, s::wl_compositor::WlCompositor, ()>(5, ());
    Peer::serve(display)
}

#[test]
fn buffers_are_painted_held_released_and_reused() {
    let (peer, conn) = serve();
    let mut queue = conn.new_event_queue::<Client>();
    let qh = queue.handle();
    let globals = GlobalList::new(&conn).unwrap();
    let shm: c::wl_shm::WlShm = globals.bind(&qh, 1..=1, ()).unwrap();
    let compositor: c::wl_compositor::WlCompositor = globals.bind(&qh, 5..=5, ()).unwrap();
    let surface = compositor.create_surface(&qh, ());
    let argb = c::wl_shm::Format::Argb8888;

    // Two 10x10 buffers fit in 800 bytes only unaligned: the second one
    // (at 448, the first one's 400 bytes rounded up) grows the pool.
    let mut pool = ShmPool::new(&shm, 800).unwrap();
    let a = pool.create_buffer(10, 10, 40, argb).unwrap();
    let b = pool.create_buffer(10, 10, 40, argb).unwrap();
    assert_eq!(pool.len(), 1600, "grown to twice the size");
    pool.pixels_u32(&a).unwrap().fill(0x1122_3344);
    let bytes = pool.pixels(&b).unwrap();
    assert_eq!(bytes.len(), 400);
    bytes[399] = 0xab;
    a.attach_to(&surface);
    surface.commit();
    queue.roundtrip(&mut Client).unwrap();
    assert_eq!(
        requests(&peer),
        [
            "Pool { size: 800 }",
            "Buffer { offset: 0, width: 10, height: 10, stride: 40 }",
            "Resize { size: 1600 }",
            "Buffer { offset: 448, width: 10, height: 10, stride: 40 }",
            "Attach { index: Some(0) }",
        ]
    );
    // The server reads the file it got, past the original size too.
    peer.run(|s| {
        let file = s.file.as_ref().unwrap();
        let mut word = [0; 4];
        file.read_exact_at(&mut word, 396).unwrap();
        assert_eq!(u32::from_ne_bytes(word), 0x1122_3344);
        let mut byte = [0; 1];
        file.read_exact_at(&mut byte, 448 + 399).unwrap();
        assert_eq!(byte, [0xab]);
    });

    // Held: no pixels until the release.
    assert!(!a.is_released());
    assert!(pool.pixels(&a).is_none() && pool.pixels_u32(&a).is_none());
    peer.run(|s| s.buffers[0].release());
    queue.roundtrip(&mut Client).unwrap();
    assert!(a.is_released());
    assert_eq!(pool.pixels_u32(&a).unwrap()[0], 0x1122_3344);

    // Dropped while held: destroyed only after the release, and its memory
    // is used again only then.
    b.attach_to(&surface);
    drop(b);
    let c = pool.create_buffer(10, 10, 40, argb).unwrap();
    queue.roundtrip(&mut Client).unwrap();
    let got = requests(&peer);
    assert_eq!(got[5..], ["Attach { index: Some(1) }", "Buffer { offset: 896, width: 10, height: 10, stride: 40 }"]);
    peer.run(|s| s.buffers[1].release());
    queue.roundtrip(&mut Client).unwrap();
    let d = pool.create_buffer(10, 10, 40, argb).unwrap();
    queue.roundtrip(&mut Client).unwrap();
    let got = requests(&peer);
    assert_eq!(got[7..], ["BufferDestroyed { index: 1 }", "Buffer { offset: 448, width: 10, height: 10, stride: 40 }"]);

    // Buffers of another pool lend nothing here; bad sizes are refused
    // before anything is sent.
    let mut other = ShmPool::new(&shm, 64).unwrap();
    assert!(other.pixels(&d).is_none());
    assert!(pool.create_buffer(10, 10, 39, argb).is_err());
    drop((c, d, pool, other));
    queue.roundtrip(&mut Client).unwrap();
    let server = peer.finish();
    let tail: Vec<String> = server.got[9..].iter().map(|g| format!("{g:?}")).collect();
    assert_eq!(
        tail,
        ["Pool { size: 64 }", "BufferDestroyed { index: 2 }", "BufferDestroyed { index: 3 }", "PoolDestroyed", "PoolDestroyed"]
    );
}
