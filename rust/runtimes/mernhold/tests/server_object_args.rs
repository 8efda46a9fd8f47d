//! Object arguments of requests as the server backend hands them on: an
//! object of the expected interface, null where allowed, and the errors (null where not allowed, an unknown object, an
//! object of another interface). Requests made only of numbers and objects
//! take the backend's fast decoding path, the others (here: one with a
//! string) the general one; both must agree.

use std::ffi::CString;
use std::os::unix::io::{AsFd, BorrowedFd};
use std::os::unix::net::UnixStream;
use std::sync::Arc;
use std::time::Duration;

use mernhold::core::WL_DISPLAY_INTERFACE;
use mernhold::protocol::{AllowNull, Argument, ArgumentType as T, Interface, MessageDesc};
use mernhold::server::{Handle, Incoming};
use mernhold::buffer::{InBuffer, OutBuffer};
use mernhold::wire;

const POKE: &[T] = &[T::Uint, T::Object(AllowNull::Yes)];
const POKE_NAMED: &[T] = &[T::Str(AllowNull::No), T::Object(AllowNull::Yes)];
const STRICT: &[T] = &[T::Object(AllowNull::No)];

static ITEM: Interface = Interface {
    name: "test_item",
    version: 1,
    requests: &[
        MessageDesc { name: "poke", signature: POKE, since: 1, is_destructor: false, child_interface: None, arg_interfaces: &[&ITEM] },
        MessageDesc { name: "poke_named", signature: POKE_NAMED, since: 1, is_destructor: false, child_interface: None, arg_interfaces: &[&ITEM] },
        MessageDesc { name: "strict", signature: STRICT, since: 1, is_destructor: false, child_interface: None, arg_interfaces: &[&ITEM] },
    ],
    events: &[],
    c_ptr: None,
};

/// The first server-made id.
const FIRST: u32 = 0xFF00_0000;

/// A request to `FIRST`: opcode, signature, arguments.
type Request = (u16, &'static [T], Vec<Argument<u32, BorrowedFd<'static>>>);

/// A handle with one client that has a `test_item` object (`FIRST`), and
/// the client's end.
fn set_up() -> (Handle, UnixStream) {
    let handle = Handle::new().unwrap();
    let (client, server) = UnixStream::pair().unwrap();
    let id = handle.insert_client(server, Arc::new(())).unwrap();
    let item = handle.create_object(id, &ITEM, 1, Arc::new(()), &()).unwrap();
    assert_eq!(item.protocol_id(), FIRST);
    (handle, client)
}

/// Sends requests to `FIRST`. Encoding allows null objects everywhere, so
/// that the client can send what the server must refuse.
fn send(client: &UnixStream, requests: &[Request]) {
    let mut out = OutBuffer::new();
    for (opcode, signature, args) in requests {
        let lax: Vec<T> = signature.iter().map(|t| if let T::Object(_) = t { T::Object(AllowNull::Yes) } else { *t }).collect();
        out.push(FIRST, *opcode, &lax, args).unwrap();
    }
    mernhold::socket::flush(client.as_fd(), &mut out).unwrap();
}

/// The object argument of each of the next `count` requests: `Some(id)` for
/// an object, `None` for null.
fn receive(handle: &Handle, count: usize) -> Vec<Option<u32>> {
    let mut seen = Vec::new();
    while seen.len() < count {
        assert!(handle.wait(Some(Duration::from_secs(10))).unwrap(), "no request in time");
        handle.read_clients().unwrap();
        while let Some(incoming) = handle.next_incoming() {
            if let Incoming::Request { msg, .. } = incoming {
                let Some(Argument::Object(id)) = msg.args.last() else { panic!("{:?}", msg.args) };
                seen.push((!id.is_null()).then(|| id.protocol_id()));
            }
        }
    }
    seen
}

/// The message of the `wl_display.error` the client got.
fn error_message(client: &UnixStream) -> String {
    client.set_nonblocking(true).unwrap();
    let mut input = InBuffer::new();
    loop {
        assert!(mernhold::socket::wait(client.as_fd(), true, false, Some(Duration::from_secs(10))).unwrap(), "no error in time");
        let closed = mernhold::socket::fill(client.as_fd(), &mut input).unwrap();
        let (bytes, fds) = input.parts();
        let error = &WL_DISPLAY_INTERFACE.events[0];
        if let Some((header, args)) = wire::decode_message(bytes, fds, |_, _| Ok(error.signature)).unwrap() {
            assert_eq!((header.object, header.opcode), (1, 0), "the first event is the error");
            let Some(Argument::Str(Some(message))) = args.get(2) else { panic!("{args:?}") };
            return message.to_string_lossy().into_owned();
        }
        assert!(!closed, "closed without an error");
    }
}

fn name() -> Argument<u32, BorrowedFd<'static>> {
    Argument::Str(Some(Box::new(CString::new("n").unwrap())))
}

#[test]
fn objects_and_null_read_the_same_on_both_paths() {
    let (handle, client) = set_up();
    let requests: Vec<Request> = vec![
        (0, POKE, vec![Argument::Uint(1), Argument::Object(FIRST)]),
        (0, POKE, vec![Argument::Uint(2), Argument::Object(0)]),
        (1, POKE_NAMED, vec![name(), Argument::Object(FIRST)]),
        (1, POKE_NAMED, vec![name(), Argument::Object(0)]),
    ];
    send(&client, &requests);
    let seen = receive(&handle, requests.len());
    let expected = [Some(FIRST), None];
    assert_eq!(seen[..2], expected, "fast path");
    assert_eq!(seen[2..], expected, "general path");
}

#[test]
fn null_where_not_allowed_unknown_objects_and_other_interfaces_are_protocol_errors() {
    type Case = (u16, &'static [T], fn() -> Vec<Argument<u32, BorrowedFd<'static>>>, &'static str);
    let cases: [Case; 5] = [
        (2, STRICT, || vec![Argument::Object(0)], "argument 0 must not be null"),
        (0, POKE, || vec![Argument::Uint(1), Argument::Object(77)], "unknown object 77"),
        (1, POKE_NAMED, || vec![name(), Argument::Object(77)], "unknown object 77"),
        (0, POKE, || vec![Argument::Uint(1), Argument::Object(1)], "is a wl_display, not a test_item"),
        (1, POKE_NAMED, || vec![name(), Argument::Object(1)], "is a wl_display, not a test_item"),
    ];
    for (opcode, signature, args, reason) in cases {
        let (handle, client) = set_up();
        send(&client, &[(opcode, signature, args())]);
        assert!(handle.wait(Some(Duration::from_secs(10))).unwrap());
        handle.read_clients().unwrap();
        while let Some(incoming) = handle.next_incoming() {
            assert!(!matches!(incoming, Incoming::Request { .. }), "opcode {opcode}: {incoming:?} handed on");
        }
        let message = error_message(&client);
        assert!(message.contains(reason), "opcode {opcode}: {message}");
    }
}
