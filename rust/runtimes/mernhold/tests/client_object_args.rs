//! Object arguments of events as the client backend hands them on: a live
//! object, a destroyed one (not yet deleted), null where allowed, and the
//! errors (null where not allowed, an unknown object). Events made only of
//! numbers and objects take the backend's fast decoding path, the others
//! (here: one with a string) the general one; both must agree.
//!
//! The wire backend's own decoding: the backend over the C libraries leaves
//! it to the C library (its tests run the same events through quorlin).
#![cfg(not(feature = "c-backend"))]

use std::ffi::CString;
use std::os::unix::io::{AsFd, BorrowedFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::{Arc, Mutex};
use std::time::Duration;

use mernhold::core::display;
use mernhold::protocol::{AllowNull, Argument, ArgumentType as T, Interface, Message, MessageDesc};
use mernhold::buffer::OutBuffer;
use mernhold::{Backend, Error, ObjectData, ObjectId};

const POKE: &[T] = &[T::Uint, T::Object(AllowNull::Yes)];
const POKE_NAMED: &[T] = &[T::Str(AllowNull::No), T::Object(AllowNull::Yes)];
const STRICT: &[T] = &[T::Object(AllowNull::No)];

static ITEM: Interface = Interface {
    name: "test_item",
    version: 1,
    requests: &[MessageDesc {
        name: "destroy",
        signature: &[],
        since: 1,
        is_destructor: true,
        child_interface: None,
        arg_interfaces: &[],
    }],
    events: &[
        MessageDesc { name: "poke", signature: POKE, since: 1, is_destructor: false, child_interface: None, arg_interfaces: &[&ITEM] },
        MessageDesc { name: "poke_named", signature: POKE_NAMED, since: 1, is_destructor: false, child_interface: None, arg_interfaces: &[&ITEM] },
        MessageDesc { name: "strict", signature: STRICT, since: 1, is_destructor: false, child_interface: None, arg_interfaces: &[&ITEM] },
    ],
    c_ptr: None,
};

/// What an event's object argument was: a live object by id, or null.
#[derive(Debug, PartialEq, Eq)]
enum Seen {
    Object(u32),
    Null,
}

#[derive(Default)]
struct Recorder {
    seen: Mutex<Vec<Seen>>,
}

impl ObjectData for Recorder {
    fn data_as_any(&self) -> &dyn std::any::Any {
        self
    }

    fn event(self: Arc<Self>, msg: Message<ObjectId, OwnedFd>) {
        let Some(Argument::Object(id)) = msg.args.last() else { panic!("{msg:?}") };
        let seen = if id.is_null() { Seen::Null } else { Seen::Object(id.protocol_id()) };
        self.seen.lock().unwrap().push(seen);
    }
}

/// A client backend with two `test_item` objects (ids 2 and 3, made the
/// way a sync makes its callback), the second destroyed by its destructor
/// request, and the server's end of the socket.
fn set_up() -> (Backend, Arc<Recorder>, UnixStream) {
    let (client, server) = UnixStream::pair().unwrap();
    let backend = Backend::from_stream(client).unwrap();
    let recorder = Arc::new(Recorder::default());
    let make = || {
        let msg: Message<ObjectId, BorrowedFd<'_>> = Message {
            sender_id: backend.display_id(),
            opcode: display::REQ_SYNC,
            args: mernhold::smallvec::smallvec![Argument::NewId(ObjectId::null())],
        };
        backend.send_request(msg, Some(recorder.clone()), Some((&ITEM, 1))).unwrap()
    };
    let (first, second) = (make(), make());
    assert_eq!((first.protocol_id(), second.protocol_id()), (2, 3));
    let destroy: Message<ObjectId, BorrowedFd<'_>> =
        Message { sender_id: second, opcode: 0, args: mernhold::smallvec::SmallVec::new() };
    backend.send_request(destroy, None, None).unwrap();
    (backend, recorder, server)
}

/// An event for object 2: opcode, signature, arguments.
type Event<'a> = (u16, &'static [T], Vec<Argument<u32, BorrowedFd<'a>>>);

/// Sends events for object 2. Encoding allows null objects everywhere, so
/// that the server can send what the client must refuse.
fn send(server: &UnixStream, events: &[Event<'_>]) {
    let mut out = OutBuffer::new();
    for (opcode, signature, args) in events {
        let lax: Vec<T> = signature.iter().map(|t| if let T::Object(_) = t { T::Object(AllowNull::Yes) } else { *t }).collect();
        out.push(2, *opcode, &lax, args).unwrap();
    }
    mernhold::socket::flush(server.as_fd(), &mut out).unwrap();
}

/// Reads until `count` events were handed on or the connection failed.
fn read(backend: &Backend, recorder: &Recorder, count: usize) -> Result<(), Error> {
    while recorder.seen.lock().unwrap().len() < count {
        let guard = backend.prepare_read()?;
        assert!(guard.wait(Some(Duration::from_secs(10))).unwrap(), "no event in time");
        guard.read()?;
    }
    Ok(())
}

fn name() -> Argument<u32, BorrowedFd<'static>> {
    Argument::Str(Some(Box::new(CString::new("n").unwrap())))
}

#[test]
fn live_destroyed_and_null_objects_read_the_same_on_both_paths() {
    let (backend, recorder, server) = set_up();
    let events: Vec<Event<'_>> = vec![
        (0, POKE, vec![Argument::Uint(1), Argument::Object(2)]),
        (0, POKE, vec![Argument::Uint(2), Argument::Object(3)]),
        (0, POKE, vec![Argument::Uint(3), Argument::Object(0)]),
        (1, POKE_NAMED, vec![name(), Argument::Object(2)]),
        (1, POKE_NAMED, vec![name(), Argument::Object(3)]),
        (1, POKE_NAMED, vec![name(), Argument::Object(0)]),
    ];
    send(&server, &events);
    read(&backend, &recorder, events.len()).unwrap();
    let expected = [Seen::Object(2), Seen::Null, Seen::Null];
    let seen = recorder.seen.lock().unwrap();
    assert_eq!(seen[..3], expected, "fast path");
    assert_eq!(seen[3..], expected, "general path");
}

#[test]
fn null_where_not_allowed_and_unknown_objects_end_the_connection() {
    type Case = (u16, &'static [T], fn() -> Vec<Argument<u32, BorrowedFd<'static>>>, &'static str);
    let cases: [Case; 3] = [
        (2, STRICT, || vec![Argument::Object(0)], "argument 0 must not be null"),
        (0, POKE, || vec![Argument::Uint(1), Argument::Object(99)], "unknown object 99"),
        (1, POKE_NAMED, || vec![name(), Argument::Object(99)], "unknown object 99"),
    ];
    for (opcode, signature, args, reason) in cases {
        let (backend, recorder, server) = set_up();
        send(&server, &[(opcode, signature, args())]);
        match read(&backend, &recorder, 1) {
            Err(e @ Error::Malformed { .. }) => assert!(e.to_string().contains(reason), "{e}"),
            other => panic!("opcode {opcode}: {other:?}"),
        }
        assert!(recorder.seen.lock().unwrap().is_empty());
    }
}
