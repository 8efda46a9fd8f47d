//! The codec against the C server library over a real socket: requests that
//! `wire::encode` writes are parsed by the C library, and the events it
//! writes back are parsed by `wire::decode_message`. A test interface echoes
//! every argument type, descriptors included, and announces a server-created
//! object. Malformed requests must be refused by both the C library and the
//! codec.
#![deny(unsafe_op_in_unsafe_fn)]

use std::collections::VecDeque;
use std::ffi::{c_char, c_int, c_void, CStr, CString};
use std::io::Write;
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, IntoRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::ptr::{null, null_mut};
use std::time::{Duration, Instant};

use mernhold::protocol::{wl_interface, wl_message, AllowNull, Argument, ArgumentType};
use mernhold::wire::{self, WireError};
use values::{value, V};
use AllowNull::{No, Yes};

mod values;
use ArgumentType as T;

#[repr(C)]
struct WlArray {
    size: usize,
    alloc: usize,
    data: *mut c_void,
}

type BindFn = unsafe extern "C" fn(*mut c_void, *mut c_void, u32, u32);

#[link(name = ":libwayland-server.so.0")]
extern "C" {
    fn wl_display_create() -> *mut c_void;
    fn wl_display_destroy(display: *mut c_void);
    fn wl_display_get_event_loop(display: *mut c_void) -> *mut c_void;
    fn wl_display_flush_clients(display: *mut c_void);
    fn wl_event_loop_dispatch(event_loop: *mut c_void, timeout: c_int) -> c_int;
    fn wl_client_create(display: *mut c_void, fd: c_int) -> *mut c_void;
    fn wl_global_create(
        display: *mut c_void,
        interface: *const wl_interface,
        version: c_int,
        data: *mut c_void,
        bind: BindFn,
    ) -> *mut c_void;
    fn wl_resource_create(client: *mut c_void, interface: *const wl_interface, version: c_int, id: u32) -> *mut c_void;
    fn wl_resource_set_implementation(
        resource: *mut c_void,
        implementation: *const c_void,
        data: *mut c_void,
        destroy: Option<unsafe extern "C" fn(*mut c_void)>,
    );
    fn wl_resource_post_event(resource: *mut c_void, opcode: u32, ...);
    fn wl_log_set_handler_server(handler: unsafe extern "C" fn(*const c_char, *mut c_void));
}

/// Keeps the library's complaints about the malformed requests out of the
/// test output.
unsafe extern "C" fn quiet(_format: *const c_char, _args: *mut c_void) {}

// The test interface `wire_probe`, version 1, as the C library reads it.
//   requests: echo(i u f s ?s ?o a h), spawn(), poke(o)
//   events:   echoed(i u f s ?s ?o a h), born(n wire_probe)
struct Table<T>(T);
// SAFETY: the tables are immutable statics that point only at other statics.
unsafe impl<T> Sync for Table<T> {}

const ECHO_SIG: &CStr = c"iufs?s?oah";
static NO_TYPES: Table<[*const wl_interface; 8]> = Table([null(); 8]);
static BORN_TYPES: Table<[*const wl_interface; 1]> = Table([&PROBE as *const wl_interface]);
static REQUESTS: Table<[wl_message; 3]> = Table([
    wl_message { name: c"echo".as_ptr(), signature: ECHO_SIG.as_ptr(), types: &NO_TYPES.0 as *const _ as *const _ },
    wl_message { name: c"spawn".as_ptr(), signature: c"".as_ptr(), types: &NO_TYPES.0 as *const _ as *const _ },
    wl_message { name: c"poke".as_ptr(), signature: c"o".as_ptr(), types: &NO_TYPES.0 as *const _ as *const _ },
]);
static EVENTS: Table<[wl_message; 2]> = Table([
    wl_message { name: c"echoed".as_ptr(), signature: ECHO_SIG.as_ptr(), types: &NO_TYPES.0 as *const _ as *const _ },
    wl_message { name: c"born".as_ptr(), signature: c"n".as_ptr(), types: &BORN_TYPES.0 as *const _ as *const _ },
]);
static PROBE: wl_interface = wl_interface {
    name: c"wire_probe".as_ptr(),
    version: 1,
    request_count: 3,
    requests: &REQUESTS.0 as *const _ as *const wl_message,
    event_count: 2,
    events: &EVENTS.0 as *const _ as *const wl_message,
};

#[allow(clippy::too_many_arguments)]
unsafe extern "C" fn echo(
    _client: *mut c_void,
    resource: *mut c_void,
    i: i32,
    u: u32,
    f: i32,
    s: *const c_char,
    ns: *const c_char,
    o: *mut c_void,
    a: *mut WlArray,
    fd: i32,
) {
    // SAFETY: the arguments are what the C library decoded for this
    // signature; posting them back uses the same signature. The library
    // duplicates the descriptor for the event, so ours is closed here.
    unsafe {
        wl_resource_post_event(resource, 0, i, u, f, s, ns, o, a, fd);
        libc::close(fd);
    }
}

unsafe extern "C" fn spawn(client: *mut c_void, resource: *mut c_void) {
    // SAFETY: `client` and `resource` are live; id 0 asks for a new
    // server-side id.
    unsafe {
        let child = wl_resource_create(client, &PROBE, 1, 0);
        wl_resource_post_event(resource, 1, child);
    }
}

unsafe extern "C" fn poke(_client: *mut c_void, _resource: *mut c_void, _object: *mut c_void) {}

#[repr(C)]
struct ProbeImpl {
    echo: unsafe extern "C" fn(*mut c_void, *mut c_void, i32, u32, i32, *const c_char, *const c_char, *mut c_void, *mut WlArray, i32),
    spawn: unsafe extern "C" fn(*mut c_void, *mut c_void),
    poke: unsafe extern "C" fn(*mut c_void, *mut c_void, *mut c_void),
}

static PROBE_IMPL: ProbeImpl = ProbeImpl { echo, spawn, poke };

unsafe extern "C" fn bind(client: *mut c_void, _data: *mut c_void, version: u32, id: u32) {
    // SAFETY: called by the library for a live client with the id the
    // client chose; the implementation is a static of the right layout.
    unsafe {
        let resource = wl_resource_create(client, &PROBE, version as c_int, id);
        wl_resource_set_implementation(resource, &PROBE_IMPL as *const ProbeImpl as *const c_void, null_mut(), None);
    }
}

const ECHO: [ArgumentType; 8] = [T::Int, T::Uint, T::Fixed, T::Str(No), T::Str(Yes), T::Object(Yes), T::Array, T::Fd];
const DISPLAY: u32 = 1;
const REGISTRY: u32 = 2;
const PROBE_ID: u32 = 4;

/// A C server with the probe global and one client connected to it.
struct Server {
    display: *mut c_void,
    ours: UnixStream,
    inbox: Vec<u8>,
    fds: VecDeque<OwnedFd>,
}

impl Server {
    fn new() -> Server {
        let (ours, theirs) = UnixStream::pair().unwrap();
        ours.set_nonblocking(true).unwrap();
        theirs.set_nonblocking(true).unwrap();
        // SAFETY: plain calls into the C library; the client takes over the
        // descriptor, which is given up here.
        let display = unsafe {
            wl_log_set_handler_server(quiet);
            let display = wl_display_create();
            assert!(!display.is_null());
            assert!(!wl_global_create(display, &PROBE, 1, null_mut(), bind).is_null());
            assert!(!wl_client_create(display, theirs.into_raw_fd()).is_null());
            display
        };
        Server { display, ours, inbox: Vec::new(), fds: VecDeque::new() }
    }

    fn send(&mut self, object: u32, opcode: u16, sig: &[ArgumentType], args: &[Argument<u32, BorrowedFd>]) {
        let (mut bytes, mut fds) = (Vec::new(), Vec::new());
        wire::encode(object, opcode, sig, args, &mut bytes, &mut fds).unwrap();
        self.send_raw(&bytes, &fds);
    }

    fn send_raw(&mut self, bytes: &[u8], fds: &[OwnedFd]) {
        if fds.is_empty() {
            self.ours.write_all(bytes).unwrap();
            return;
        }
        let raw: Vec<c_int> = fds.iter().map(|fd| fd.as_raw_fd()).collect();
        let fd_bytes = std::mem::size_of_val(raw.as_slice());
        // SAFETY: CMSG_SPACE only computes a size.
        let space = unsafe { libc::CMSG_SPACE(fd_bytes as u32) } as usize;
        let mut control = vec![0u64; space.div_ceil(8)];
        let mut iov = libc::iovec { iov_base: bytes.as_ptr() as *mut c_void, iov_len: bytes.len() };
        // SAFETY: msghdr is plain data; every pointer set below points into
        // buffers that outlive the sendmsg call, and the control buffer has
        // room for one header with the descriptors.
        let sent = unsafe {
            let mut msg: libc::msghdr = std::mem::zeroed();
            msg.msg_iov = &mut iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.as_mut_ptr() as *mut c_void;
            msg.msg_controllen = space as _;
            let cmsg = libc::CMSG_FIRSTHDR(&msg);
            (*cmsg).cmsg_level = libc::SOL_SOCKET;
            (*cmsg).cmsg_type = libc::SCM_RIGHTS;
            (*cmsg).cmsg_len = libc::CMSG_LEN(fd_bytes as u32) as _;
            std::ptr::copy_nonoverlapping(raw.as_ptr(), libc::CMSG_DATA(cmsg) as *mut c_int, raw.len());
            libc::sendmsg(self.ours.as_raw_fd(), &msg, libc::MSG_NOSIGNAL)
        };
        assert_eq!(sent, bytes.len() as isize, "sendmsg: {}", std::io::Error::last_os_error());
    }

    /// Lets the server handle what arrived and reads what it sent back.
    fn pump(&mut self) -> bool {
        // SAFETY: the display is alive until drop.
        unsafe {
            wl_event_loop_dispatch(wl_display_get_event_loop(self.display), 0);
            wl_display_flush_clients(self.display);
        }
        let mut buf = [0u8; 4096];
        let mut control = [0u64; 64];
        let mut iov = libc::iovec { iov_base: buf.as_mut_ptr() as *mut c_void, iov_len: buf.len() };
        // SAFETY: as in send_raw; received descriptors are taken over below
        // from the control data the kernel filled in.
        let n = unsafe {
            let mut msg: libc::msghdr = std::mem::zeroed();
            msg.msg_iov = &mut iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.as_mut_ptr() as *mut c_void;
            msg.msg_controllen = std::mem::size_of_val(&control) as _;
            let n = libc::recvmsg(self.ours.as_raw_fd(), &mut msg, libc::MSG_DONTWAIT | libc::MSG_CMSG_CLOEXEC);
            let mut cmsg = libc::CMSG_FIRSTHDR(&msg);
            while !cmsg.is_null() {
                if (*cmsg).cmsg_level == libc::SOL_SOCKET && (*cmsg).cmsg_type == libc::SCM_RIGHTS {
                    let count = ((*cmsg).cmsg_len as usize - libc::CMSG_LEN(0) as usize) / std::mem::size_of::<c_int>();
                    let data = libc::CMSG_DATA(cmsg) as *const c_int;
                    for k in 0..count {
                        self.fds.push_back(std::os::unix::io::FromRawFd::from_raw_fd(data.add(k).read_unaligned()));
                    }
                }
                cmsg = libc::CMSG_NXTHDR(&msg, cmsg);
            }
            n
        };
        if n > 0 {
            self.inbox.extend_from_slice(&buf[..n as usize]);
        }
        n != 0
    }

    /// Decodes the events that arrived until `done` says enough, within a
    /// few seconds.
    fn events(&mut self, mut done: impl FnMut(&Event) -> bool) -> Vec<Event> {
        let deadline = Instant::now() + Duration::from_secs(5);
        let mut events = Vec::new();
        loop {
            let open = self.pump();
            loop {
                let bytes = std::mem::take(&mut self.inbox);
                let decoded = wire::decode_message(&bytes, &mut self.fds, event_signature).unwrap();
                let Some((header, args)) = decoded else {
                    self.inbox = bytes;
                    break;
                };
                self.inbox = bytes[header.size..].to_vec();
                let event = (header.object, header.opcode, args.iter().map(value).collect());
                let stop = done(&event);
                events.push(event);
                if stop {
                    return events;
                }
            }
            assert!(open, "the server closed the connection; events so far: {events:?}");
            assert!(Instant::now() < deadline, "timed out; events so far: {events:?}");
            std::thread::sleep(Duration::from_millis(1));
        }
    }

    /// get_registry, sync and binding the probe at id 4.
    fn bind_probe(&mut self) {
        self.send(DISPLAY, 1, &[T::NewId], &[Argument::NewId(REGISTRY)]);
        self.send(DISPLAY, 0, &[T::NewId], &[Argument::NewId(3)]);
        let events = self.events(|e| e.0 == 3);
        let name = events
            .iter()
            .find_map(|e| match &e.2[..] {
                [V::Uint(name), V::Str(Some(iface)), V::Uint(1)] if e.0 == REGISTRY && iface == b"wire_probe" => Some(*name),
                _ => None,
            })
            .unwrap_or_else(|| panic!("no probe global in {events:?}"));
        self.send(
            REGISTRY,
            0,
            &[T::Uint, T::Str(No), T::Uint, T::NewId],
            &[Argument::Uint(name), Argument::Str(Some(Box::new(c"wire_probe".into()))), Argument::Uint(1), Argument::NewId(PROBE_ID)],
        );
    }
}

impl Drop for Server {
    fn drop(&mut self) {
        // SAFETY: destroys the display with its clients, once.
        unsafe { wl_display_destroy(self.display) }
    }
}

/// The signatures of the events this client can receive.
fn event_signature(object: u32, opcode: u16) -> Result<&'static [ArgumentType], WireError> {
    match (object, opcode) {
        (DISPLAY, 0) => Ok(&[T::Object(Yes), T::Uint, T::Str(No)]),
        (DISPLAY, 1) | (REGISTRY, 1) | (3, 0) | (5, 0) => Ok(&[T::Uint]),
        (REGISTRY, 0) => Ok(&[T::Uint, T::Str(No), T::Uint]),
        (PROBE_ID, 0) => Ok(&ECHO),
        (PROBE_ID, 1) => Ok(&[T::NewId]),
        (DISPLAY | REGISTRY | 3 | 5 | PROBE_ID, _) => Err(WireError::UnknownOpcode { interface: "?", opcode }),
        _ => Err(WireError::UnknownObject { id: object }),
    }
}

type Event = (u32, u16, Vec<V>);

fn string(text: &str) -> Argument<u32, BorrowedFd<'static>> {
    Argument::Str(Some(Box::new(CString::new(text).unwrap())))
}

#[test]
fn the_c_server_reads_what_we_write_and_we_read_what_it_writes() {
    let mut server = Server::new();
    server.bind_probe();
    let (a, b) = UnixStream::pair().unwrap();
    let echoes: Vec<Vec<Argument<u32, BorrowedFd>>> = vec![
        vec![
            Argument::Int(i32::MIN),
            Argument::Uint(u32::MAX),
            Argument::Fixed(-256),
            string("žluťoučký kůň"),
            Argument::Str(None),
            Argument::Object(PROBE_ID),
            Argument::Array(Box::new(b"12345".to_vec())),
            Argument::Fd(a.as_fd()),
        ],
        vec![
            Argument::Int(i32::MAX),
            Argument::Uint(0),
            Argument::Fixed(i32::MIN),
            string(""),
            string("abc"),
            Argument::Object(0),
            Argument::Array(Box::default()),
            Argument::Fd(b.as_fd()),
        ],
        vec![
            Argument::Int(-1),
            Argument::Uint(1),
            Argument::Fixed(1),
            string(&"x".repeat(1000)),
            string("abcd"),
            Argument::Object(0),
            Argument::Array(Box::new((0..=255).collect())),
            Argument::Fd(a.as_fd()),
        ],
    ];
    for args in &echoes {
        server.send(PROBE_ID, 0, &ECHO, args);
    }
    server.send(PROBE_ID, 1, &[], &[]);
    server.send(DISPLAY, 0, &[T::NewId], &[Argument::NewId(5)]);
    let events = server.events(|e| e.0 == 5);

    let echoed: Vec<&Vec<V>> = events.iter().filter(|e| (e.0, e.1) == (PROBE_ID, 0)).map(|e| &e.2).collect();
    let sent: Vec<Vec<V>> = echoes.iter().map(|args| args.iter().map(value).collect()).collect();
    assert_eq!(echoed.len(), sent.len(), "{events:?}");
    for (got, want) in echoed.iter().zip(&sent) {
        assert_eq!(*got, want);
    }
    let born: Vec<&Vec<V>> = events.iter().filter(|e| (e.0, e.1) == (PROBE_ID, 1)).map(|e| &e.2).collect();
    assert_eq!(born, [&vec![V::NewId(0xff00_0000)]]);
    assert!(events.iter().all(|e| e.0 != DISPLAY || e.1 != 0), "protocol error: {events:?}");
}

/// Request bytes to the probe (object 4), size word from the body.
fn request(opcode: u32, body: &[u32]) -> Vec<u8> {
    let size = 8 + 4 * body.len() as u32;
    [PROBE_ID, size << 16 | opcode].iter().chain(body).flat_map(|w| w.to_ne_bytes()).collect()
}

fn text(bytes: &[u8; 4]) -> u32 {
    u32::from_ne_bytes(*bytes)
}

/// What is wrong, the request, the fds sent with it, the signature, the
/// codec's error.
type Malformed = (&'static str, Vec<u8>, usize, Vec<ArgumentType>, WireError);

#[test]
fn malformed_requests_are_refused_by_both() {
    let good_tail = |w: &mut Vec<u32>| w.extend([0, PROBE_ID, 0]); // ?s null, ?o, empty array
    let echo_with = |s: &[u32]| {
        let mut w = vec![1, 2, 3];
        w.extend_from_slice(s);
        good_tail(&mut w);
        request(0, &w)
    };
    let cases: Vec<Malformed> = vec![
        ("string without NUL", echo_with(&[4, text(b"abcd")]), 1, ECHO.to_vec(), WireError::StringNotTerminated { index: 3 }),
        ("string NUL in the padding", echo_with(&[3, text(b"abc\0")]), 1, ECHO.to_vec(), WireError::StringNotTerminated { index: 3 }),
        ("null string", echo_with(&[0]), 1, ECHO.to_vec(), WireError::NullNotAllowed { index: 3 }),
        ("string length past the end", echo_with(&[0xffff_ffff]), 1, ECHO.to_vec(), WireError::ArgumentsPastEnd { index: 3 }),
        ("array length past the end", request(0, &[1, 2, 3, 1, 0, 0, PROBE_ID, 64]), 1, ECHO.to_vec(), WireError::ArgumentsPastEnd { index: 6 }),
        ("message ends early", request(0, &[1, 2, 3]), 1, ECHO.to_vec(), WireError::ArgumentsPastEnd { index: 3 }),
        ("no descriptor", echo_with(&[1, 0]), 0, ECHO.to_vec(), WireError::MissingFds { needed: 1, available: 0 }),
        ("null object", request(2, &[0]), 0, vec![T::Object(No)], WireError::NullNotAllowed { index: 0 }),
    ];
    for (what, bytes, nfds, sig, expected) in cases {
        let fds: Vec<OwnedFd> = (0..nfds).map(|_| OwnedFd::from(UnixStream::pair().unwrap().0)).collect();
        // The codec refuses the bytes...
        let mut queue: VecDeque<OwnedFd> = fds.iter().map(|fd| fd.try_clone().unwrap()).collect();
        let got = wire::decode_message(&bytes, &mut queue, |_, _| Ok(&sig)).map(|m| m.is_some());
        assert_eq!(got, Err(expected), "{what}");
        // ...and so does the C server, with wl_display.error on the probe.
        let mut server = Server::new();
        server.bind_probe();
        server.send_raw(&bytes, &fds);
        server.send(DISPLAY, 0, &[T::NewId], &[Argument::NewId(5)]);
        let events = server.events(|e| e.0 == DISPLAY && e.1 == 0 || e.0 == 5);
        let last = events.last().unwrap();
        assert_eq!((last.0, last.1), (DISPLAY, 0), "{what}: accepted by the C server: {events:?}");
        let [V::Object(DISPLAY), V::Uint(1), V::Str(Some(message))] = &last.2[..] else {
            panic!("{what}: not an invalid_method error: {events:?}");
        };
        let message = String::from_utf8_lossy(message);
        assert!(message.contains("wire_probe@4"), "{what}: {message}");
    }
}
