//! One client and one server in the same process, the server on its own
//! thread (the server library is used from that thread only), connected by
//! a socket pair. The client sends every request of the test protocol; the
//! server records what it decoded and answers with events, which the client
//! records in turn. Objects are compared by protocol id, which both sides
//! share, and file descriptors by inode, since the libraries duplicate them.

use std::ffi::{c_int, c_void, CStr, CString};
use std::fs::File;
use std::os::fd::{AsRawFd, FromRawFd};
use std::os::unix::fs::MetadataExt;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::Mutex;

use crate::ffi::*;

fn iface(table: &'static mernhold::protocol::wl_interface) -> *const c_void {
    table as *const _ as *const c_void
}
fn peer_iface() -> *const c_void {
    iface(&crate::wire::wt_peer_interface)
}
fn child_iface() -> *const c_void {
    iface(&crate::wire::wt_child_interface)
}

/// The arguments of `send_all` and `all` as seen by one side.
#[derive(Clone, Debug, PartialEq)]
struct AllArgs {
    i: i32,
    u: u32,
    f: i32,
    s: Vec<u8>,
    ns: Option<Vec<u8>>,
    o: u32,
    no: Option<u32>,
    a: Vec<u8>,
    h: u64,
}

#[derive(Clone, Debug, PartialEq)]
enum Seen {
    SendAll(AllArgs),
    MakeChild {
        id: u32,
        tag: u32,
        class: String,
    },
    MakeAny {
        interface: String,
        version: u32,
        id: u32,
    },
    AnyObject {
        what: u32,
        n: i32,
        m: i32,
    },
    Hello {
        child: u32,
        tag: u32,
    },
    Destroy {
        child: u32,
    },
    All(AllArgs),
    Child {
        id: u32,
        class: String,
        tag: u32,
    },
    Ping {
        child: u32,
        tag: u32,
    },
}

static SERVER_SEEN: Mutex<Vec<Seen>> = Mutex::new(Vec::new());
static CLIENT_SEEN: Mutex<Vec<Seen>> = Mutex::new(Vec::new());
static STOP_SERVER: AtomicBool = AtomicBool::new(false);

fn inode(fd: i32) -> u64 {
    // Borrow the descriptor without taking it over.
    let file = std::mem::ManuallyDrop::new(unsafe { File::from_raw_fd(fd) });
    file.metadata().map(|m| m.ino()).unwrap_or(0)
}

unsafe fn bytes(s: *const std::ffi::c_char) -> Option<Vec<u8>> {
    (!s.is_null()).then(|| CStr::from_ptr(s).to_bytes().to_vec())
}

unsafe fn text(s: *const std::ffi::c_char) -> String {
    String::from_utf8_lossy(&bytes(s).unwrap_or_default()).into_owned()
}

unsafe fn array(a: *mut wl_array) -> Vec<u8> {
    let a = &*a;
    if a.size == 0 {
        return Vec::new();
    }
    std::slice::from_raw_parts(a.data as *const u8, a.size).to_vec()
}

/// Decodes the nine arguments of `send_all` / `all`; `object_id` maps an
/// object argument to its protocol id on this side.
unsafe fn all_args(args: *mut wl_argument, object_id: unsafe fn(*mut c_void) -> u32) -> AllArgs {
    let args = std::slice::from_raw_parts(args, 9);
    let obj = |p: *mut c_void| (!p.is_null()).then(|| object_id(p));
    AllArgs {
        i: args[0].i,
        u: args[1].u,
        f: args[2].f,
        s: bytes(args[3].s).unwrap_or_default(),
        ns: bytes(args[4].s),
        o: obj(args[5].o).unwrap_or(0),
        no: obj(args[6].o),
        a: array(args[7].a),
        h: inode(args[8].h),
    }
}

// ---- server side -------------------------------------------------------

unsafe fn resource_id(r: *mut c_void) -> u32 {
    wl_resource_get_id(r)
}

fn server_saw(seen: Seen) {
    SERVER_SEEN.lock().unwrap().push(seen);
}

unsafe extern "C" fn child_requests(
    _: *const c_void,
    target: *mut c_void,
    opcode: u32,
    _: *const c_void,
    args: *mut wl_argument,
) -> c_int {
    let child = wl_resource_get_id(target);
    match opcode {
        0 => server_saw(Seen::Hello {
            child,
            tag: (*args).u,
        }),
        1 => {
            server_saw(Seen::Destroy { child });
            wl_resource_destroy(target);
        }
        _ => return -1,
    }
    0
}

unsafe fn new_child(client: *mut c_void, id: u32) -> *mut c_void {
    let child = wl_resource_create(client, child_iface(), 1, id);
    wl_resource_set_dispatcher(
        child,
        child_requests,
        std::ptr::null(),
        std::ptr::null_mut(),
        None,
    );
    child
}

unsafe extern "C" fn peer_requests(
    _: *const c_void,
    target: *mut c_void,
    opcode: u32,
    _: *const c_void,
    args: *mut wl_argument,
) -> c_int {
    let client = wl_resource_get_client(target);
    match opcode {
        0 => {
            server_saw(Seen::SendAll(all_args(args, resource_id)));
            // Echo the same values; the library duplicates the descriptor,
            // which the handler owns and closes.
            wl_resource_post_event_array(target, 0, args);
            drop(File::from_raw_fd((*args.add(8)).h));
        }
        1 => {
            let (id, tag) = ((*args).n, (*args.add(1)).u);
            let child = new_child(client, id);
            server_saw(Seen::MakeChild {
                id,
                tag,
                class: text(wl_resource_get_class(child)),
            });
            // A server-created object travels back in the `child` event; both
            // objects then get a ping.
            let made = new_child(client, 0);
            let mut event = [wl_argument { o: made }, wl_argument { u: tag + 100 }];
            wl_resource_post_event_array(target, 1, event.as_mut_ptr());
            let mut ping = [wl_argument { u: tag + 200 }];
            wl_resource_post_event_array(made, 0, ping.as_mut_ptr());
            let mut ping = [wl_argument { u: tag }];
            wl_resource_post_event_array(child, 0, ping.as_mut_ptr());
        }
        2 => {
            let args = std::slice::from_raw_parts(args, 3);
            let interface = text(args[0].s);
            let (version, id) = (args[1].u, args[2].n);
            if interface == "wt_child" {
                new_child(client, id);
            }
            server_saw(Seen::MakeAny {
                interface,
                version,
                id,
            });
        }
        3 => {
            let args = std::slice::from_raw_parts(args, 3);
            server_saw(Seen::AnyObject {
                what: resource_id(args[0].o),
                n: args[1].i,
                m: args[2].i,
            });
        }
        _ => return -1,
    }
    0
}

unsafe extern "C" fn bind_peer(client: *mut c_void, _: *mut c_void, version: u32, id: u32) {
    let peer = wl_resource_create(client, peer_iface(), version as c_int, id);
    wl_resource_set_dispatcher(
        peer,
        peer_requests,
        std::ptr::null(),
        std::ptr::null_mut(),
        None,
    );
}

fn run_server(fd: i32, ready: std::sync::mpsc::Sender<()>) {
    unsafe {
        let display = wl_display_create();
        assert!(!display.is_null());
        let global = wl_global_create(display, peer_iface(), 3, std::ptr::null_mut(), bind_peer);
        assert!(!global.is_null());
        let client = wl_client_create(display, fd);
        assert!(!client.is_null());
        ready.send(()).unwrap();
        let event_loop = wl_display_get_event_loop(display);
        while !STOP_SERVER.load(Ordering::SeqCst) {
            wl_event_loop_dispatch(event_loop, 10);
            wl_display_flush_clients(display);
        }
        wl_display_destroy_clients(display);
        wl_display_destroy(display);
    }
}

// ---- client side -------------------------------------------------------

unsafe fn proxy_id(p: *mut c_void) -> u32 {
    wl_proxy_get_id(p)
}

fn client_saw(seen: Seen) {
    CLIENT_SEEN.lock().unwrap().push(seen);
}

static GLOBALS: Mutex<Vec<(u32, String, u32)>> = Mutex::new(Vec::new());

unsafe extern "C" fn registry_events(
    _: *const c_void,
    _: *mut c_void,
    opcode: u32,
    _: *const c_void,
    args: *mut wl_argument,
) -> c_int {
    if opcode == 0 {
        let args = std::slice::from_raw_parts(args, 3);
        GLOBALS
            .lock()
            .unwrap()
            .push((args[0].u, text(args[1].s), args[2].u));
    }
    0
}

unsafe extern "C" fn child_events(
    _: *const c_void,
    target: *mut c_void,
    opcode: u32,
    _: *const c_void,
    args: *mut wl_argument,
) -> c_int {
    if opcode != 0 {
        return -1;
    }
    client_saw(Seen::Ping {
        child: wl_proxy_get_id(target),
        tag: (*args).u,
    });
    0
}

unsafe extern "C" fn peer_events(
    _: *const c_void,
    _: *mut c_void,
    opcode: u32,
    _: *const c_void,
    args: *mut wl_argument,
) -> c_int {
    match opcode {
        0 => {
            client_saw(Seen::All(all_args(args, proxy_id)));
            drop(File::from_raw_fd((*args.add(8)).h));
        }
        1 => {
            // The library made the proxy from the event's types table.
            let made = (*args).o;
            wl_proxy_add_dispatcher(made, child_events, std::ptr::null(), std::ptr::null_mut());
            client_saw(Seen::Child {
                id: wl_proxy_get_id(made),
                class: text(wl_proxy_get_class(made)),
                tag: (*args.add(1)).u,
            });
        }
        _ => return -1,
    }
    0
}

/// Client-side values of one `send_all`, with the wire arguments pointing
/// into it.
struct Outgoing {
    s: CString,
    ns: Option<CString>,
    a: Vec<u8>,
    array: wl_array,
}

unsafe fn send_all(peer: *mut c_void, values: &AllArgs, no: *mut c_void, fd: i32) {
    let mut out = Outgoing {
        s: CString::new(values.s.clone()).unwrap(),
        ns: values.ns.clone().map(|v| CString::new(v).unwrap()),
        a: values.a.clone(),
        array: wl_array {
            size: 0,
            alloc: 0,
            data: std::ptr::null_mut(),
        },
    };
    out.array = wl_array {
        size: out.a.len(),
        alloc: out.a.len(),
        data: out.a.as_mut_ptr().cast(),
    };
    let mut args = [
        wl_argument { i: values.i },
        wl_argument { u: values.u },
        wl_argument { f: values.f },
        wl_argument { s: out.s.as_ptr() },
        wl_argument {
            s: out.ns.as_ref().map_or(std::ptr::null(), |s| s.as_ptr()),
        },
        wl_argument { o: peer },
        wl_argument { o: no },
        wl_argument { a: &mut out.array },
        wl_argument { h: fd },
    ];
    wl_proxy_marshal_array_flags(peer, 0, std::ptr::null(), 0, 0, args.as_mut_ptr());
}

#[test]
fn every_argument_type_crosses_the_c_libraries() {
    unsafe {
        let mut fds = [0 as c_int; 2];
        assert_eq!(
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.as_mut_ptr()),
            0
        );
        let (ready_tx, ready_rx) = std::sync::mpsc::channel();
        let server_fd = fds[0];
        let server = std::thread::spawn(move || run_server(server_fd, ready_tx));
        ready_rx.recv().unwrap();

        let display = wl_display_connect_to_fd(fds[1]);
        assert!(!display.is_null());
        // wl_display.get_registry, described by the generated wl_registry table.
        let mut args = [wl_argument { n: 0 }];
        let registry = wl_proxy_marshal_array_flags(
            display,
            1,
            iface(&crate::core::wl_registry_interface),
            wl_proxy_get_version(display),
            0,
            args.as_mut_ptr(),
        );
        assert!(!registry.is_null());
        wl_proxy_add_dispatcher(
            registry,
            registry_events,
            std::ptr::null(),
            std::ptr::null_mut(),
        );
        assert!(wl_display_roundtrip(display) >= 0);
        let globals = GLOBALS.lock().unwrap().clone();
        let &(name, _, version) = globals
            .iter()
            .find(|g| g.1 == "wt_peer")
            .unwrap_or_else(|| panic!("no wt_peer global in {globals:?}"));
        assert_eq!(version, 3);

        // wl_registry.bind with its untyped new_id (interface name, version, id).
        let peer = wl_proxy_marshal_constructor_versioned(
            registry,
            0,
            peer_iface(),
            3,
            name,
            c"wt_peer".as_ptr(),
            3u32,
            std::ptr::null_mut::<c_void>(),
        );
        assert!(!peer.is_null());
        wl_proxy_add_dispatcher(peer, peer_events, std::ptr::null(), std::ptr::null_mut());
        let peer_id = wl_proxy_get_id(peer);

        let (pipe_r, pipe_w) = std::io::pipe().unwrap();
        let pipe_ino = inode(pipe_r.as_raw_fd());
        let first = AllArgs {
            i: -123456,
            u: 0xdead_beef,
            f: -(3 * 256) - 1,
            s: "grüße, wire".as_bytes().to_vec(),
            ns: None,
            o: peer_id,
            no: None,
            a: vec![0, 1, 2, 255, 7],
            h: pipe_ino,
        };
        let second = AllArgs {
            i: i32::MIN,
            u: u32::MAX,
            f: 1 << 30,
            s: Vec::new(),
            ns: Some(b"not null".to_vec()),
            no: Some(peer_id),
            a: Vec::new(),
            ..first.clone()
        };
        send_all(peer, &first, std::ptr::null_mut(), pipe_r.as_raw_fd());
        send_all(peer, &second, peer, pipe_w.as_raw_fd());
        let second = AllArgs {
            h: inode(pipe_w.as_raw_fd()),
            ..second
        };

        // new_id with an interface, and one without (interface name and
        // version travel as a string and a uint).
        let mut args = [wl_argument { n: 0 }, wl_argument { u: 7 }];
        let child = wl_proxy_marshal_array_flags(peer, 1, child_iface(), 1, 0, args.as_mut_ptr());
        wl_proxy_add_dispatcher(child, child_events, std::ptr::null(), std::ptr::null_mut());
        let name = c"wt_child";
        let mut args = [
            wl_argument { s: name.as_ptr() },
            wl_argument { u: 1 },
            wl_argument { n: 0 },
        ];
        let any = wl_proxy_marshal_array_flags(peer, 2, child_iface(), 1, 0, args.as_mut_ptr());
        let (child_id, any_id) = (wl_proxy_get_id(child), wl_proxy_get_id(any));

        let mut args = [
            wl_argument { o: any },
            wl_argument { i: -1 },
            wl_argument { i: 42 },
        ];
        wl_proxy_marshal_array_flags(peer, 3, std::ptr::null(), 0, 0, args.as_mut_ptr());
        let mut args = [wl_argument { u: 8 }];
        wl_proxy_marshal_array_flags(child, 0, std::ptr::null(), 0, 0, args.as_mut_ptr());
        let mut args = [wl_argument { u: 9 }];
        wl_proxy_marshal_array_flags(any, 0, std::ptr::null(), 0, 0, args.as_mut_ptr());
        let mut none: [wl_argument; 0] = [];
        let flags = MARSHAL_FLAG_DESTROY;
        wl_proxy_marshal_array_flags(any, 1, std::ptr::null(), 0, flags, none.as_mut_ptr());

        assert!(wl_display_roundtrip(display) >= 0);
        assert_eq!(wl_display_get_error(display), 0);

        let server_seen = SERVER_SEEN.lock().unwrap().clone();
        assert_eq!(
            server_seen,
            vec![
                Seen::SendAll(first.clone()),
                Seen::SendAll(second.clone()),
                Seen::MakeChild {
                    id: child_id,
                    tag: 7,
                    class: "wt_child".into()
                },
                Seen::MakeAny {
                    interface: "wt_child".into(),
                    version: 1,
                    id: any_id
                },
                Seen::AnyObject {
                    what: any_id,
                    n: -1,
                    m: 42
                },
                Seen::Hello {
                    child: child_id,
                    tag: 8
                },
                Seen::Hello {
                    child: any_id,
                    tag: 9
                },
                Seen::Destroy { child: any_id },
            ]
        );

        let client_seen = CLIENT_SEEN.lock().unwrap().clone();
        // Server-allocated ids start at 0xff000000.
        let made_id = match client_seen.get(2) {
            Some(Seen::Child { id, .. }) => *id,
            other => panic!("expected the child event third, got {other:?}"),
        };
        assert!(made_id >= 0xff00_0000, "server-side id {made_id:#x}");
        assert_eq!(
            client_seen,
            vec![
                Seen::All(first),
                Seen::All(second),
                Seen::Child {
                    id: made_id,
                    class: "wt_child".into(),
                    tag: 107
                },
                Seen::Ping {
                    child: made_id,
                    tag: 207
                },
                Seen::Ping {
                    child: child_id,
                    tag: 7
                },
            ]
        );

        wl_proxy_destroy(child);
        wl_proxy_destroy(peer);
        wl_proxy_destroy(registry);
        wl_display_disconnect(display);
        STOP_SERVER.store(true, Ordering::SeqCst);
        server.join().unwrap();
    }
}
