//! The types array of a message that holds an untyped new_id next to
//! objects of named interfaces, as the Wayland C server library reads it.
//!
//! `un_factory.create` has the signature `suno?o`: the untyped new_id is the
//! three wire values `s`, `u`, `n`, so the peer object is signature argument
//! 3 and the other object argument 4. The server library checks each
//! received object against the types entry at its signature position, so a
//! request is accepted only when both objects have the interfaces that the
//! generated array gives at those positions. The requests are written to the
//! socket by hand, byte for byte, so no client library is involved.

use std::cell::RefCell;
use std::ffi::{c_char, c_int, c_void, CStr};

use mernhold::protocol::wl_interface;

use crate::untyped_new_id::{un_factory_interface, un_other_interface};

#[repr(C)]
#[derive(Clone, Copy)]
union WlArgument {
    i: i32,
    u: u32,
    s: *const c_char,
    o: *mut c_void,
}

type Dispatcher =
    unsafe extern "C" fn(*const c_void, *mut c_void, u32, *const c_void, *mut WlArgument) -> c_int;

extern "C" {
    fn wl_display_create() -> *mut c_void;
    fn wl_display_destroy(display: *mut c_void);
    fn wl_display_get_event_loop(display: *mut c_void) -> *mut c_void;
    fn wl_display_flush_clients(display: *mut c_void);
    fn wl_event_loop_dispatch(event_loop: *mut c_void, timeout: c_int) -> c_int;
    fn wl_client_create(display: *mut c_void, fd: c_int) -> *mut c_void;
    fn wl_resource_create(
        client: *mut c_void,
        interface: *const wl_interface,
        version: c_int,
        id: u32,
    ) -> *mut c_void;
    fn wl_resource_set_dispatcher(
        resource: *mut c_void,
        dispatcher: Dispatcher,
        implementation: *const c_void,
        data: *mut c_void,
        destroy: Option<unsafe extern "C" fn(*mut c_void)>,
    );
    fn wl_resource_get_id(resource: *mut c_void) -> u32;

    fn socketpair(domain: c_int, ty: c_int, protocol: c_int, fds: *mut c_int) -> c_int;
    fn send(fd: c_int, buf: *const c_void, len: usize, flags: c_int) -> isize;
    fn recv(fd: c_int, buf: *mut c_void, len: usize, flags: c_int) -> isize;
    fn close(fd: c_int) -> c_int;
}

const AF_UNIX: c_int = 1;
const SOCK_STREAM: c_int = 1;
const SOCK_CLOEXEC: c_int = 0o2000000;
const MSG_DONTWAIT: c_int = 0x40;

const FACTORY_ID: u32 = 2;
const OTHER_ID: u32 = 3;
const NEW_ID: u32 = 4;

/// What the server's `create` handler received.
#[derive(Debug, PartialEq)]
struct Created {
    interface: String,
    version: u32,
    id: u32,
    peer: u32,
    other: Option<u32>,
}

type Seen = RefCell<Vec<Created>>;

unsafe extern "C" fn factory_requests(
    implementation: *const c_void,
    _target: *mut c_void,
    opcode: u32,
    _message: *const c_void,
    args: *mut WlArgument,
) -> c_int {
    assert_eq!(opcode, 0);
    let seen = &*(implementation as *const Seen);
    let args = std::slice::from_raw_parts(args, 5);
    let object = |p: *mut c_void| (!p.is_null()).then(|| wl_resource_get_id(p));
    seen.borrow_mut().push(Created {
        interface: CStr::from_ptr(args[0].s).to_string_lossy().into_owned(),
        version: args[1].u,
        id: args[2].u,
        peer: object(args[3].o).unwrap_or(0),
        other: object(args[4].o),
    });
    0
}

unsafe extern "C" fn no_requests(
    _: *const c_void,
    _: *mut c_void,
    _: u32,
    _: *const c_void,
    _: *mut WlArgument,
) -> c_int {
    -1
}

/// A server display with one client whose objects 2 (un_factory) and
/// 3 (un_other) exist; `peer` is the client's end of the socket.
struct Server {
    display: *mut c_void,
    peer: c_int,
}

impl Server {
    unsafe fn new(seen: &Seen) -> Server {
        let display = wl_display_create();
        assert!(!display.is_null());
        let mut fds = [0 as c_int; 2];
        assert_eq!(
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.as_mut_ptr()),
            0
        );
        let client = wl_client_create(display, fds[0]);
        assert!(!client.is_null());
        let factory = wl_resource_create(client, &un_factory_interface, 1, FACTORY_ID);
        let other = wl_resource_create(client, &un_other_interface, 1, OTHER_ID);
        assert!(!factory.is_null() && !other.is_null());
        let implementation = seen as *const Seen as *const c_void;
        wl_resource_set_dispatcher(
            factory,
            factory_requests,
            implementation,
            std::ptr::null_mut(),
            None,
        );
        wl_resource_set_dispatcher(
            other,
            no_requests,
            std::ptr::null(),
            std::ptr::null_mut(),
            None,
        );
        Server {
            display,
            peer: fds[1],
        }
    }

    /// Sends `un_factory.create` with the given object ids (0 for null) and
    /// lets the server handle it; returns what the server sent back.
    unsafe fn create(&self, interface: &str, version: u32, peer: u32, other: u32) -> Vec<u8> {
        let mut body = Vec::new();
        let name_len = interface.len() as u32 + 1;
        body.extend_from_slice(&name_len.to_ne_bytes());
        body.extend_from_slice(interface.as_bytes());
        body.push(0);
        while body.len() % 4 != 0 {
            body.push(0);
        }
        for word in [version, NEW_ID, peer, other] {
            body.extend_from_slice(&word.to_ne_bytes());
        }
        let mut message = Vec::new();
        let size = (8 + body.len()) as u32;
        message.extend_from_slice(&FACTORY_ID.to_ne_bytes());
        message.extend_from_slice(&(size << 16).to_ne_bytes()); // opcode 0
        message.extend_from_slice(&body);
        let sent = send(
            self.peer,
            message.as_ptr() as *const c_void,
            message.len(),
            0,
        );
        assert_eq!(sent, message.len() as isize);

        wl_event_loop_dispatch(wl_display_get_event_loop(self.display), 0);
        wl_display_flush_clients(self.display);
        let mut reply = vec![0u8; 4096];
        let got = recv(
            self.peer,
            reply.as_mut_ptr() as *mut c_void,
            reply.len(),
            MSG_DONTWAIT,
        );
        reply.truncate(got.max(0) as usize);
        reply
    }
}

impl Drop for Server {
    fn drop(&mut self) {
        unsafe {
            wl_display_destroy(self.display);
            close(self.peer);
        }
    }
}

/// The sender and opcode of the first event in a reply and the text of
/// its last argument: a `wl_display.error` is sender 1, opcode 0, with the
/// object, the code and the message text as its arguments.
fn first_event(reply: &[u8]) -> Option<(u32, u32, String)> {
    let word = |i: usize| u32::from_ne_bytes(reply[4 * i..4 * i + 4].try_into().unwrap());
    if reply.len() < 20 {
        return None;
    }
    let text = String::from_utf8_lossy(&reply[20..])
        .trim_end_matches('\0')
        .to_string();
    Some((word(0), word(1) & 0xffff, text))
}

#[test]
fn objects_at_their_signature_positions_are_accepted() {
    let seen = Seen::default();
    let server = unsafe { Server::new(&seen) };
    let reply = unsafe { server.create("un_other", 1, FACTORY_ID, OTHER_ID) };
    assert_eq!(first_event(&reply), None, "server replied {reply:?}");
    assert_eq!(
        *seen.borrow(),
        vec![Created {
            interface: "un_other".into(),
            version: 1,
            id: NEW_ID,
            peer: FACTORY_ID,
            other: Some(OTHER_ID),
        }]
    );

    let seen = Seen::default();
    let server = unsafe { Server::new(&seen) };
    let reply = unsafe { server.create("un_factory", 1, FACTORY_ID, 0) };
    assert_eq!(first_event(&reply), None, "server replied {reply:?}");
    assert_eq!(seen.borrow().len(), 1);
    assert_eq!(seen.borrow()[0].other, None);
}

// An object of the wrong interface at either position (and only there) is
// refused with a protocol error, so the library reads entries 3 and 4 and
// finds the right interfaces there.
#[test]
fn objects_of_other_interfaces_are_refused() {
    for (peer, other) in [(OTHER_ID, OTHER_ID), (FACTORY_ID, FACTORY_ID)] {
        let seen = Seen::default();
        let server = unsafe { Server::new(&seen) };
        let reply = unsafe { server.create("un_other", 1, peer, other) };
        let (sender, opcode, text) = first_event(&reply).expect("no error event");
        assert_eq!(
            (sender, opcode),
            (1, 0),
            "peer {peer}, other {other}: {reply:?}"
        );
        assert!(text.contains("un_factory@2.create"), "{text}");
        assert!(seen.borrow().is_empty());
    }
}
