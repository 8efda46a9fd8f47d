//! The C server library as the peer of the client under test. It runs on a
//! thread of its own (the library is used from that thread only), serves one
//! client over one end of a socket pair and records every request it decodes.
//!
//! Globals: `it_peer` version 3 and `wl_compositor` version 4, in that order.
//! `it_peer` requests are answered as the test protocol describes; the
//! compositor is only announced and bound.

use std::ffi::{c_char, c_int, c_void, CStr};
use std::os::fd::{AsFd, AsRawFd, FromRawFd, IntoRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::{mpsc, Arc, Mutex};
use std::thread::JoinHandle;
use std::time::Duration;

use crate::ffi::*;
use crate::{contents, memfd};

/// What the server decoded, in the order it decoded it. Objects are protocol
/// ids, descriptors their contents.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum Seen {
    Bind {
        interface: String,
        version: u32,
        id: u32,
    },
    SendAll(AllArgs),
    MakeChild {
        id: u32,
        version: u32,
        tag: u32,
    },
    MakeAny {
        interface: String,
        version: u32,
        id: u32,
    },
    /// `id` is the server-side id the server gave the child.
    Spawn {
        id: u32,
        tag: u32,
    },
    Flood {
        target: u32,
        count: u32,
    },
    Fail {
        target: u32,
        code: u32,
        message: String,
    },
    Hello {
        id: u32,
        tag: u32,
    },
    Destroy {
        id: u32,
    },
}

/// The arguments of `send_all` / `all` as one side decoded them: fixed as
/// its raw 24.8 value, objects as protocol ids, the descriptor as the bytes
/// read from it.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct AllArgs {
    pub i: i32,
    pub u: u32,
    pub f: i32,
    pub s: Vec<u8>,
    pub ns: Option<Vec<u8>>,
    pub o: u32,
    pub no: Option<u32>,
    pub a: Vec<u8>,
    pub h: Vec<u8>,
}

#[derive(Default)]
struct Shared {
    stop: AtomicBool,
    seen: Mutex<Vec<Seen>>,
}

impl Shared {
    fn saw(&self, seen: Seen) {
        self.seen.lock().unwrap().push(seen);
    }
}

/// A running C server with one connected client.
pub struct Server {
    shared: Arc<Shared>,
    thread: Option<JoinHandle<()>>,
}

impl Server {
    /// Starts the server thread; the returned stream is the client's end.
    pub fn start() -> (Server, UnixStream) {
        let (client_end, server_end) = UnixStream::pair().expect("socketpair");
        let shared = Arc::new(Shared::default());
        let (ready_tx, ready_rx) = mpsc::channel();
        let thread = {
            let shared = shared.clone();
            std::thread::Builder::new()
                .name("c-server".into())
                .spawn(move || run(server_end.into(), shared, ready_tx))
                .expect("server thread")
        };
        ready_rx
            .recv_timeout(Duration::from_secs(10))
            .expect("the C server did not start");
        (
            Server {
                shared,
                thread: Some(thread),
            },
            client_end,
        )
    }

    /// Everything decoded so far.
    pub fn seen(&self) -> Vec<Seen> {
        self.shared.seen.lock().unwrap().clone()
    }

    /// Everything decoded since the last call.
    pub fn take_seen(&self) -> Vec<Seen> {
        std::mem::take(&mut *self.shared.seen.lock().unwrap())
    }

    /// Ends the server: the client is destroyed (its socket closed) and the
    /// display with it. Returns once the thread is gone.
    pub fn shutdown(&mut self) {
        self.shared.stop.store(true, Ordering::SeqCst);
        if let Some(thread) = self.thread.take() {
            if let Err(panic) = thread.join() {
                if !std::thread::panicking() {
                    std::panic::resume_unwind(panic);
                }
            }
        }
    }
}

impl Drop for Server {
    fn drop(&mut self) {
        self.shutdown();
    }
}

fn run(fd: OwnedFd, shared: Arc<Shared>, ready: mpsc::Sender<()>) {
    let data = Arc::as_ptr(&shared) as *mut c_void;
    // SAFETY: the display and everything made from it are used on this
    // thread only and destroyed before it ends; `data` points into `shared`,
    // which outlives the display; the interface tables are statics.
    unsafe {
        let display = wl_display_create();
        assert!(!display.is_null(), "wl_display_create failed");
        let peer = wl_global_create(display, peer_iface(), 3, data, bind_peer);
        let compositor = wl_global_create(
            display,
            iface(&crate::wayland::wl_compositor_interface),
            4,
            data,
            bind_other,
        );
        assert!(!peer.is_null() && !compositor.is_null(), "wl_global_create failed");
        // The library owns the descriptor from here on.
        let client = wl_client_create(display, fd.into_raw_fd());
        assert!(!client.is_null(), "wl_client_create failed");
        ready.send(()).unwrap();
        let event_loop = wl_display_get_event_loop(display);
        while !shared.stop.load(Ordering::SeqCst) {
            wl_event_loop_dispatch(event_loop, 10);
            wl_display_flush_clients(display);
        }
        wl_display_destroy_clients(display);
        wl_display_destroy(display);
    }
}

fn iface(table: &'static mernhold::protocol::wl_interface) -> *const c_void {
    table as *const _ as *const c_void
}

fn peer_iface() -> *const c_void {
    iface(&crate::interop::it_peer_interface)
}

fn child_iface() -> *const c_void {
    iface(&crate::interop::it_child_interface)
}

/// # Safety
/// `data` is the `Shared` the server thread handed to the library.
unsafe fn shared<'a>(data: *const c_void) -> &'a Shared {
    // SAFETY: the caller's guarantee; `Shared` outlives the display.
    unsafe { &*(data as *const Shared) }
}

/// # Safety
/// `s` is null or a NUL-terminated string.
unsafe fn bytes(s: *const c_char) -> Option<Vec<u8>> {
    // SAFETY: the caller's guarantee.
    (!s.is_null()).then(|| unsafe { CStr::from_ptr(s) }.to_bytes().to_vec())
}

/// # Safety
/// `s` is null or a NUL-terminated string.
unsafe fn text(s: *const c_char) -> String {
    // SAFETY: the caller's guarantee.
    String::from_utf8_lossy(&unsafe { bytes(s) }.unwrap_or_default()).into_owned()
}

/// # Safety
/// `a` points to a valid `wl_array`.
unsafe fn array(a: *mut wl_array) -> Vec<u8> {
    // SAFETY: the caller's guarantee; `data` holds `size` bytes.
    unsafe {
        let a = &*a;
        if a.size == 0 {
            return Vec::new();
        }
        std::slice::from_raw_parts(a.data as *const u8, a.size).to_vec()
    }
}

/// Posts event `opcode` of `resource` with the given arguments.
///
/// # Safety
/// `resource` is live and `args` fit the event's signature.
unsafe fn post(resource: *mut c_void, opcode: u32, args: &mut [wl_argument]) {
    // SAFETY: the caller's guarantee; the library copies what it needs.
    unsafe { wl_resource_post_event_array(resource, opcode, args.as_mut_ptr()) }
}

/// # Safety
/// `client` is live; `data` is the server's `Shared`.
unsafe fn new_child(client: *mut c_void, version: c_int, id: u32, data: *const c_void) -> *mut c_void {
    // SAFETY: the caller's guarantee.
    unsafe {
        let child = wl_resource_create(client, child_iface(), version, id);
        assert!(!child.is_null(), "wl_resource_create failed");
        wl_resource_set_dispatcher(child, child_requests, data, std::ptr::null_mut(), None);
        child
    }
}

unsafe extern "C" fn bind_peer(client: *mut c_void, data: *mut c_void, version: u32, id: u32) {
    // SAFETY: called by the library with a live client and our data.
    unsafe {
        let peer = wl_resource_create(client, peer_iface(), version as c_int, id);
        assert!(!peer.is_null(), "wl_resource_create failed");
        wl_resource_set_dispatcher(peer, peer_requests, data, std::ptr::null_mut(), None);
        shared(data).saw(Seen::Bind {
            interface: "it_peer".into(),
            version,
            id,
        });
    }
}

unsafe extern "C" fn bind_other(client: *mut c_void, data: *mut c_void, version: u32, id: u32) {
    // SAFETY: called by the library with a live client and our data; the
    // resource gets no dispatcher, the tests send it nothing.
    unsafe {
        let resource = wl_resource_create(
            client,
            iface(&crate::wayland::wl_compositor_interface),
            version as c_int,
            id,
        );
        assert!(!resource.is_null(), "wl_resource_create failed");
        shared(data).saw(Seen::Bind {
            interface: text(wl_resource_get_class(resource)),
            version,
            id,
        });
    }
}

unsafe extern "C" fn peer_requests(
    data: *const c_void,
    target: *mut c_void,
    opcode: u32,
    _: *const c_void,
    args: *mut wl_argument,
) -> c_int {
    // SAFETY: called by the library with the arguments of request `opcode`
    // of it_peer, laid out as its signature says; fd arguments are ours to
    // close.
    unsafe {
        let shared = shared(data);
        let client = wl_resource_get_client(target);
        let version = wl_resource_get_version(target);
        match opcode {
            0 => {
                let arg = std::slice::from_raw_parts(args, 9);
                let object = |p: *mut c_void| (!p.is_null()).then(|| wl_resource_get_id(p));
                let fd = OwnedFd::from_raw_fd(arg[8].h);
                shared.saw(Seen::SendAll(AllArgs {
                    i: arg[0].i,
                    u: arg[1].u,
                    f: arg[2].f,
                    s: bytes(arg[3].s).unwrap_or_default(),
                    ns: bytes(arg[4].s),
                    o: object(arg[5].o).unwrap_or(0),
                    no: object(arg[6].o),
                    a: array(arg[7].a),
                    h: contents(fd.as_fd()),
                }));
                // The same values back; the library duplicates the descriptor.
                wl_resource_post_event_array(target, 0, args);
                drop(fd);
            }
            1 => {
                let (id, tag) = ((*args).n, (*args.add(1)).u);
                let child = new_child(client, version, id, data);
                shared.saw(Seen::MakeChild {
                    id,
                    version: version as u32,
                    tag,
                });
                post(child, 0, &mut [wl_argument { u: tag }]);
            }
            2 => {
                let arg = std::slice::from_raw_parts(args, 3);
                let interface = text(arg[0].s);
                let (version, id) = (arg[1].u, arg[2].n);
                shared.saw(Seen::MakeAny {
                    interface: interface.clone(),
                    version,
                    id,
                });
                if interface == "it_child" {
                    new_child(client, version as c_int, id, data);
                } else {
                    wl_resource_post_error(target, 0, c"no such interface: %s".as_ptr(), arg[0].s);
                }
            }
            3 => {
                let tag = (*args).u;
                let made = new_child(client, version, 0, data);
                shared.saw(Seen::Spawn {
                    id: wl_resource_get_id(made),
                    tag,
                });
                post(target, 1, &mut [wl_argument { o: made }, wl_argument { u: tag }]);
                post(made, 0, &mut [wl_argument { u: tag }]);
            }
            4 => {
                let (child, count) = ((*args).o, (*args.add(1)).u);
                shared.saw(Seen::Flood {
                    target: wl_resource_get_id(child),
                    count,
                });
                for n in 0..count {
                    let fd = memfd(format!("flood-{n}").as_bytes());
                    post(child, 1, &mut [wl_argument { h: fd.as_raw_fd() }, wl_argument { u: n }]);
                }
            }
            5 => {
                let arg = std::slice::from_raw_parts(args, 3);
                let on = if arg[0].o.is_null() { target } else { arg[0].o };
                let (code, message) = (arg[1].u, arg[2].s);
                shared.saw(Seen::Fail {
                    target: wl_resource_get_id(on),
                    code,
                    message: text(message),
                });
                wl_resource_post_error(on, code, c"%s".as_ptr(), message);
            }
            _ => return -1,
        }
        0
    }
}

unsafe extern "C" fn child_requests(
    data: *const c_void,
    target: *mut c_void,
    opcode: u32,
    _: *const c_void,
    args: *mut wl_argument,
) -> c_int {
    // SAFETY: called by the library with the arguments of request `opcode`
    // of it_child.
    unsafe {
        let shared = shared(data);
        let id = wl_resource_get_id(target);
        match opcode {
            0 => {
                let tag = (*args).u;
                shared.saw(Seen::Hello { id, tag });
                post(target, 0, &mut [wl_argument { u: tag }]);
            }
            1 => {
                shared.saw(Seen::Destroy { id });
                wl_resource_destroy(target);
            }
            _ => return -1,
        }
        0
    }
}
