//! Unit tests of one client's protocol state: no socket, and the time
//! handed in, so the grace and linger rules are checked at the exact
//! instants around their bounds.

use std::io;
use std::sync::Arc;
use std::time::{Duration, Instant};

use crate::core::{display, registry, WL_CALLBACK_INTERFACE};
use crate::protocol::{AllowNull, ArgumentType, Interface, MessageDesc};

use super::client::{Client, Context, Decoded, Flushed, Interest, Life, Slot};
use super::error::{Fault, FaultReason};
use super::globals::Global;
use super::{ClientId, DisconnectReason, Incoming, Limits, CLOSING_GRACE};

fn client() -> Client {
    Client::new(ClientId(1), Arc::new(()))
}

fn ms(n: u64) -> Duration {
    Duration::from_millis(n)
}

fn would_block() -> io::Result<()> {
    Err(io::ErrorKind::WouldBlock.into())
}

/// Everything the client's output holds, as the socket would take it.
fn sent(c: &mut Client) -> Vec<u8> {
    let mut all = Vec::new();
    loop {
        let Some((bytes, _)) = c.output.next_send() else { return all };
        all.extend_from_slice(bytes);
        let n = bytes.len();
        c.output.advance(n);
    }
}

/// The words of a message as the wire has them (native byte order).
fn words(words: &[u32]) -> Vec<u8> {
    words.iter().flat_map(|w| w.to_ne_bytes()).collect()
}

#[test]
fn a_posted_error_is_queued_once_and_stops_reading() {
    let t0 = Instant::now();
    let mut c = client();
    assert!(c.post_fault(Fault::display(FaultReason::UnknownObject(7)), t0));
    // wl_display@1.error(wl_display@1, invalid_object = 0, "invalid object 7"): header,
    // object, code, string length with its nul, the text padded to 20 bytes.
    let mut expected = words(&[1, 40 << 16, 1, 0, 17]);
    expected.extend_from_slice(b"invalid object 7\0\0\0\0");
    let queued = sent(&mut c);
    assert_eq!(queued, expected);
    let Life::Closing { error, since } = &c.life else { panic!("{:?}", c.life) };
    assert_eq!((error.object_id, error.code, error.message.as_str(), *since), (1, 0, "invalid object 7", t0));
    // A second error is not queued; nothing more is read or decoded.
    assert!(!c.post_fault(Fault::display(FaultReason::TooManyFds), t0 + ms(1)));
    assert!(c.output.is_empty());
    assert_eq!(c.interest(false), Some(Interest { read: false, write: false }));
    assert_eq!(c.interest(true), Some(Interest { read: false, write: true }));
}

#[test]
fn a_closing_client_goes_once_its_error_is_out_or_the_grace_is_over() {
    let t0 = Instant::now();
    // (time of the send since the error, what the send gave, what follows)
    let cases: [(Duration, io::Result<()>, bool); 6] = [
        (ms(0), Ok(()), true),
        (CLOSING_GRACE, Ok(()), true),
        (ms(0), would_block(), false),
        (CLOSING_GRACE, would_block(), false),
        (CLOSING_GRACE + ms(1), would_block(), true),
        (ms(0), Err(io::ErrorKind::BrokenPipe.into()), true),
    ];
    for (at, sent, goes) in cases {
        let mut c = client();
        c.post_fault(Fault::display(FaultReason::TooManyFds), t0);
        let what = format!("{at:?} {sent:?}");
        match c.flushed(sent, t0 + at) {
            Flushed::Disconnect(DisconnectReason::ProtocolError(e)) => {
                assert!(goes, "{what}");
                assert_eq!(e.message, "too many file descriptors", "{what}");
            }
            Flushed::Blocked => assert!(!goes, "{what}"),
            other => panic!("{what}: {other:?}"),
        }
    }
}

#[test]
fn an_open_client_reads_a_send_by_its_outcome() {
    let t0 = Instant::now();
    let cases: [(io::Result<()>, Flushed); 5] = [
        (Ok(()), Flushed::Done),
        (would_block(), Flushed::Blocked),
        (Err(io::ErrorKind::BrokenPipe.into()), Flushed::Disconnect(DisconnectReason::ConnectionClosed)),
        (Err(io::ErrorKind::ConnectionReset.into()), Flushed::Disconnect(DisconnectReason::ConnectionClosed)),
        (Err(io::Error::other("disk on fire")), Flushed::Disconnect(DisconnectReason::Io(Arc::new(io::Error::other("disk on fire"))))),
    ];
    for (sent, expected) in cases {
        let mut c = client();
        // Long after any grace: an open client has none to run out.
        assert_eq!(c.flushed(sent, t0 + ms(60_000)), expected);
        assert!(matches!(c.life, Life::Open));
    }
    let mut c = client();
    assert_eq!(c.interest(false), Some(Interest { read: true, write: false }));
    assert_eq!(c.interest(true), Some(Interest { read: true, write: true }));
    // A client that hung up is out of the watch; what is answered still
    // goes out as far as the socket takes it, with no grace to run out.
    c.life = Life::HungUp;
    assert_eq!(c.interest(true), None);
    assert_eq!(c.flushed(would_block(), t0 + ms(60_000)), Flushed::Blocked);
    assert!(!c.life.is_closing());
}

#[test]
fn a_socket_lingers_only_after_its_error_went_out() {
    let t0 = Instant::now();
    let error = DisconnectReason::ProtocolError(Fault::display(FaultReason::TooManyFds).to_protocol_error());
    let mut c = client();
    c.post_fault(Fault::display(FaultReason::TooManyFds), t0);
    assert!(!c.lingers(&error), "the error is still queued");
    sent(&mut c);
    assert!(c.lingers(&error));
    for other in [DisconnectReason::ConnectionClosed, DisconnectReason::Killed, DisconnectReason::NotReading { pending: 1 }] {
        assert!(!c.lingers(&other), "{other}");
    }
    let lingering = Client::lingering(&c, t0 + ms(5));
    assert!(matches!(lingering.life, Life::Lingering { since } if since == t0 + ms(5)));
    assert!(lingering.map.is_empty() && lingering.life.is_closing());
    assert_eq!(lingering.interest(false), Some(Interest { read: true, write: false }));
}

#[test]
fn a_linger_ends_when_the_peer_closes_or_after_the_grace() {
    let t0 = Instant::now();
    let cases = [
        (ms(0), false, false),
        (ms(0), true, true),
        (CLOSING_GRACE, false, false),
        (CLOSING_GRACE, true, true),
        (CLOSING_GRACE + ms(1), false, true),
    ];
    for (at, peer_closed, over) in cases {
        assert_eq!(Life::linger_over(t0, t0 + at, peer_closed), over, "{at:?} {peer_closed}");
    }
}

/// A global of `interface` at version 1, for binds.
fn global(interface: &'static Interface) -> Option<Global> {
    static HANDLER: () = ();
    Some(Global { interface, version: 1, data: Arc::new(()), handler: &HANDLER, filter: None, enabled: true })
}

/// A string argument: length with the nul, the bytes, the nul, padding.
fn string(text: &str) -> Vec<u8> {
    let mut bytes = words(&[text.len() as u32 + 1]);
    bytes.extend_from_slice(text.as_bytes());
    bytes.resize(bytes.len() + 4 - text.len() % 4, 0);
    bytes
}

/// A message: the header, then the body.
fn message(object: u32, opcode: u16, body: &[u8]) -> Vec<u8> {
    let mut bytes = words(&[object, ((8 + body.len() as u32) << 16) | u32::from(opcode)]);
    bytes.extend_from_slice(body);
    bytes
}

/// Decodes `bytes` (all of them) with the display's `globals` and
/// `limits`, as the display does, and gives what the last message gave.
fn decode_all(c: &mut Client, bytes: &[u8], globals: &[Option<Global>], limits: Limits) -> Decoded {
    c.input.extend(bytes, []);
    let mut serial = 0;
    let mut last = Decoded::Partial;
    loop {
        let mut ctx = Context { limits, globals, serial: &mut serial };
        match c.decode_next(&mut ctx) {
            Decoded::Partial => return last,
            Decoded::Done => last = Decoded::Done,
            other => return other,
        }
    }
}

#[test]
fn sync_is_answered_from_the_state_alone() {
    let mut c = client();
    let decoded = decode_all(&mut c, &message(1, display::REQ_SYNC, &words(&[2])), &[], Limits::default());
    assert!(matches!(decoded, Decoded::Done));
    // wl_callback@2.done(1), then wl_display@1.delete_id(2).
    let queued = sent(&mut c);
    assert_eq!(queued, words(&[2, 12 << 16, 1, 1, (12 << 16) | 1, 2]));
    assert!(c.map.get(2).is_some_and(|o| !o.alive), "the id waits for the client to take it again");
}

#[test]
fn faulty_requests_give_the_error_the_client_reads() {
    use display::{ERROR_INVALID_METHOD as METHOD, ERROR_INVALID_OBJECT as OBJECT, ERROR_NO_MEMORY as MEMORY};
    let registry = message(1, display::REQ_GET_REGISTRY, &words(&[2]));
    let bind = |name: u32, interface: &str, version: u32, id: u32| {
        let mut body = words(&[name]);
        body.extend(string(interface));
        body.extend(words(&[version, id]));
        [registry.clone(), message(2, registry::REQ_BIND, &body)].concat()
    };
    let small = Limits { message_size: 16, objects: 1, ..Limits::default() };
    let globals = [global(&WL_CALLBACK_INTERFACE)];
    // (what, bytes, limits, the error's object, code and text)
    type Case = (&'static str, Vec<u8>, Limits, u32, u32, &'static str);
    let cases: Vec<Case> = vec![
        ("short header", words(&[1, 4 << 16]), Limits::default(), 1, METHOD, "malformed message: bad message size 4"),
        ("over the size limit", message(1, 0, &[0; 12]), small, 1, METHOD, "message of 20 bytes exceeds the limit of 16"),
        ("unknown object", message(7, 0, &[]), Limits::default(), 1, OBJECT, "invalid object 7"),
        ("unknown opcode", message(1, 5, &[]), Limits::default(), 1, METHOD, "invalid method 5, object wl_display@1"),
        (
            "body too short",
            message(1, display::REQ_SYNC, &[]),
            Limits::default(),
            1,
            METHOD,
            "invalid arguments for wl_display@1.sync: message ends inside argument 0",
        ),
        ("new id in the server's range", message(1, display::REQ_SYNC, &words(&[0xff00_0000])), Limits::default(), 1, METHOD, "invalid new id 4278190080"),
        ("new id taken", [registry.clone(), registry.clone()].concat(), Limits::default(), 1, METHOD, "invalid new id 2"),
        (
            "past the object limit",
            [registry.clone(), message(1, display::REQ_SYNC, &words(&[3]))].concat(),
            small,
            1,
            MEMORY,
            "too many objects: a client may hold 1 (the server's object limit)",
        ),
        ("bind of no global", bind(2, "wl_callback", 1, 3), Limits::default(), 2, OBJECT, "invalid global wl_callback (2)"),
        ("bind of another interface", bind(1, "wl_foo", 1, 3), Limits::default(), 2, OBJECT, "invalid interface for global 1: have wl_callback, wanted wl_foo"),
        ("bind above the version", bind(1, "wl_callback", 2, 3), Limits::default(), 2, OBJECT, "invalid version for global wl_callback (1): have 1, wanted 2"),
        ("bind of version 0", bind(1, "wl_callback", 0, 3), Limits::default(), 2, OBJECT, "invalid version for global wl_callback (1): have 1, wanted 0"),
    ];
    for (what, bytes, limits, object, code, text) in cases {
        let mut c = client();
        let Decoded::Fault(fault) = decode_all(&mut c, &bytes, &globals, limits) else { panic!("{what}: no fault") };
        let error = fault.to_protocol_error();
        assert_eq!((error.object_id, error.code, error.message.as_str()), (object, code, text), "{what}");
    }
}

#[test]
fn a_bind_goes_to_the_program_with_its_new_object() {
    let mut c = client();
    let mut body = words(&[1]);
    body.extend(string("wl_callback"));
    body.extend(words(&[1, 3]));
    let bytes = [message(1, display::REQ_GET_REGISTRY, &words(&[2])), message(2, registry::REQ_BIND, &body)].concat();
    let Decoded::Out(Incoming::Bind { global, object, .. }, pending) = decode_all(&mut c, &bytes, &[global(&WL_CALLBACK_INTERFACE)], Limits::default())
    else {
        panic!("no bind")
    };
    assert_eq!((global.name(), object.protocol_id(), object.interface().name), (1, 3, "wl_callback"));
    assert_eq!(pending.created.as_slice(), [object]);
    // The registry heard of the global first: wl_registry@2.global(1, "wl_callback", 1).
    let mut announced = words(&[2, 0, 1]);
    announced.extend(string("wl_callback"));
    announced.extend(words(&[1]));
    let size = (announced.len() as u32) << 16;
    announced[4..8].copy_from_slice(&size.to_ne_bytes());
    let queued = sent(&mut c);
    assert_eq!(queued, announced);
}

/// `test_maker`: `make(new_id test_maker, new_id test_maker)`,
/// `make_any(string, uint, new_id)`, `poke(object test_maker)`.
static MAKER: Interface = Interface { name: "test_maker", version: 1, requests: &MAKER_REQUESTS, events: &[], c_ptr: None };
static MAKER_REQUESTS: [MessageDesc; 3] = [
    MessageDesc {
        name: "make",
        signature: &[ArgumentType::NewId, ArgumentType::NewId],
        since: 1,
        is_destructor: false,
        child_interface: Some(&MAKER),
        arg_interfaces: &[],
    },
    MessageDesc {
        name: "make_any",
        signature: &[ArgumentType::Str(AllowNull::No), ArgumentType::Uint, ArgumentType::NewId],
        since: 1,
        is_destructor: false,
        child_interface: None,
        arg_interfaces: &[],
    },
    MessageDesc {
        name: "poke",
        signature: &[ArgumentType::Object(AllowNull::No)],
        since: 1,
        is_destructor: false,
        child_interface: None,
        arg_interfaces: &[&MAKER],
    },
];

#[test]
fn requests_to_program_objects_map_their_ids_or_say_why_not() {
    use display::{ERROR_INVALID_METHOD as METHOD, ERROR_NO_MEMORY as MEMORY};
    static HANDLER: () = ();
    let make_any = |name: &str, version: u32, id: u32| {
        let mut body = string(name);
        body.extend(words(&[version, id]));
        message(2, 1, &body)
    };
    // (what, bytes, object limit, Ok(the created object's id) or Err((code, text)))
    type Case = (&'static str, Vec<u8>, usize, Result<u32, (u32, &'static str)>);
    let cases: Vec<Case> = vec![
        ("untyped, of an interface a global leads to", make_any("test_maker", 1, 3), 10, Ok(3)),
        ("two new ids", message(2, 0, &words(&[3, 4])), 10, Err((METHOD, "invalid arguments for test_maker@2.make: a second new id"))),
        (
            "untyped, unknown",
            make_any("nope", 1, 3),
            10,
            Err((METHOD, "invalid arguments for test_maker@2.make_any: new id 3: unknown interface \"nope\"")),
        ),
        (
            "untyped, version 0",
            make_any("test_maker", 0, 3),
            10,
            Err((METHOD, "invalid arguments for test_maker@2.make_any: new id 3: version 0 of test_maker, which has 1")),
        ),
        ("past the object limit", make_any("test_maker", 1, 3), 1, Err((MEMORY, "too many objects: a client may hold 1 (the server's object limit)"))),
        ("object of another interface", message(2, 2, &words(&[1])), 10, Err((METHOD, "invalid arguments for test_maker@2.poke: argument 0 is a wl_display, not a test_maker"))),
        ("unknown object", message(2, 2, &words(&[9])), 10, Err((METHOD, "invalid arguments for test_maker@2.poke: unknown object 9 in argument 0"))),
    ];
    for (what, bytes, objects, expected) in cases {
        let mut c = client();
        c.map.insert_at(2, &MAKER, 1, Some(Slot::User { data: Arc::new(()), handler: &HANDLER })).unwrap();
        let limits = Limits { objects, ..Limits::default() };
        match (decode_all(&mut c, &bytes, &[global(&MAKER)], limits), expected) {
            (Decoded::Out(Incoming::Request { created, .. }, pending), Ok(id)) => {
                assert_eq!(created.iter().map(|o| o.protocol_id()).collect::<Vec<_>>(), [id], "{what}");
                assert_eq!(pending.created, created, "{what}");
                assert!(c.map.get(id).is_some_and(|o| o.alive && o.data.is_none()), "{what}: made, for the program to initialise");
            }
            (Decoded::Fault(fault), Err((code, text))) => {
                let error = fault.to_protocol_error();
                assert_eq!((error.object_id, error.code, error.message.as_str()), (1, code, text), "{what}");
                // The map is as before the request.
                assert!(c.map.get(3).is_none(), "{what}");
            }
            (_, expected) => panic!("{what}: expected {expected:?}"),
        }
    }
}
