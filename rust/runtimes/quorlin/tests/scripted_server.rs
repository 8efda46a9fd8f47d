//! The client library against a scripted server on the other end of a
//! socket pair: the server side is written with the backend's codec, so each
//! test says exactly which bytes the client gets.

use std::collections::HashMap;
use std::ffi::CString;
use std::os::unix::io::{AsFd, BorrowedFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::Arc;
use std::thread;
use std::time::{Duration, Instant};

use mernhold::core::{WL_CALLBACK_INTERFACE, WL_DISPLAY_INTERFACE, WL_REGISTRY_INTERFACE};
use mernhold::protocol::{Argument, ArgumentType, Interface, Message, MessageDesc};
use mernhold::buffer::{InBuffer, OutBuffer};
use mernhold::wire::{self, WireError};
use mernhold::{ObjectData, ObjectId};
use quorlin::globals::{BindError, Global, GlobalList};
use quorlin::{Connection, Error};

/// An interface with one request and no events, to bind and flood.
static SINK_INTERFACE: Interface = Interface {
    name: "test_sink",
    version: 2,
    requests: &[MessageDesc {
        name: "poke",
        signature: &[ArgumentType::Uint],
        since: 1,
        is_destructor: false,
        child_interface: None,
        arg_interfaces: &[],
    }],
    events: &[],
    c_ptr: SINK_C,
};

/// Its C tables, for the backend over the C library.
#[cfg(feature = "c-backend")]
const SINK_C: Option<&'static mernhold::protocol::wl_interface> = Some(&SINK_TABLE);
#[cfg(not(feature = "c-backend"))]
const SINK_C: Option<&'static mernhold::protocol::wl_interface> = None;

#[cfg(feature = "c-backend")]
static SINK_TABLE: mernhold::protocol::wl_interface = mernhold::protocol::wl_interface {
    name: c"test_sink".as_ptr(),
    version: 2,
    request_count: 1,
    requests: &raw const SINK_REQUESTS[0],
    event_count: 0,
    events: std::ptr::null(),
};

#[cfg(feature = "c-backend")]
static SINK_REQUESTS: [mernhold::protocol::wl_message; 1] =
    [mernhold::protocol::wl_message { name: c"poke".as_ptr(), signature: c"u".as_ptr(), types: std::ptr::null() }];

type Args = Vec<Argument<u32, OwnedFd>>;

/// The server end: decodes the requests of the core objects and of
/// `test_sink`, and sends whatever events a test scripts.
struct Server {
    socket: UnixStream,
    input: InBuffer,
    output: OutBuffer,
    objects: HashMap<u32, &'static Interface>,
}

impl Server {
    fn new(socket: UnixStream) -> Server {
        socket.set_nonblocking(true).unwrap();
        Server { socket, input: InBuffer::new(), output: OutBuffer::new(), objects: HashMap::from([(1, &WL_DISPLAY_INTERFACE)]) }
    }

    /// The next request: (object, interface, opcode, arguments); `None` once
    /// the client has closed.
    fn next(&mut self, timeout: Duration) -> Option<(u32, &'static str, u16, Args)> {
        let deadline = Instant::now() + timeout;
        loop {
            let objects = &self.objects;
            let mut interface = None;
            let (bytes, fds) = self.input.parts();
            let decoded = wire::decode_message(bytes, fds, |id, opcode| {
                let i = *objects.get(&id).ok_or(WireError::UnknownObject { id })?;
                interface = Some(i);
                let desc = i.requests.get(usize::from(opcode)).ok_or(WireError::UnknownOpcode { interface: i.name, opcode })?;
                Ok(desc.signature)
            });
            if let Some((header, args)) = decoded.expect("the client sent a malformed request") {
                self.input.consume(header.size);
                let interface = interface.unwrap();
                let desc = &interface.requests[usize::from(header.opcode)];
                // Objects that requests create: typed children, or the
                // registry's bind (interface name before the id).
                for arg in &args {
                    if let Argument::NewId(id) = arg {
                        let child = desc.child_interface.unwrap_or(&SINK_INTERFACE);
                        self.objects.insert(*id, child);
                    }
                }
                return Some((header.object, interface.name, header.opcode, args.into_vec()));
            }
            let left = deadline.checked_duration_since(Instant::now()).expect("no request in time");
            mernhold::socket::wait(self.socket.as_fd(), true, false, Some(left)).unwrap();
            if mernhold::socket::fill(self.socket.as_fd(), &mut self.input).unwrap() && self.input.bytes().is_empty() {
                return None;
            }
        }
    }

    fn expect(&mut self, interface: &str, opcode: u16) -> (u32, Args) {
        let (object, got, got_opcode, args) = self.next(Duration::from_secs(10)).expect("the client closed");
        assert_eq!((got, got_opcode), (interface, opcode), "request {got}@{object} #{got_opcode} {args:?}");
        (object, args)
    }

    fn send(&mut self, object: u32, opcode: u16, signature: &[ArgumentType], args: Vec<Argument<u32, BorrowedFd<'_>>>) {
        self.output.push(object, opcode, signature, &args).unwrap();
        mernhold::socket::flush(self.socket.as_fd(), &mut self.output).unwrap();
    }

    fn send_raw(&mut self, bytes: &[u8]) {
        use std::io::Write;
        self.socket.set_nonblocking(false).unwrap();
        (&self.socket).write_all(bytes).unwrap();
        self.socket.set_nonblocking(true).unwrap();
    }

    fn global(&mut self, registry: u32, name: u32, interface: &str, version: u32) {
        let sig = WL_REGISTRY_INTERFACE.events[0].signature;
        self.send(registry, 0, sig, vec![Argument::Uint(name), string(interface), Argument::Uint(version)]);
    }

    /// Answers a sync: `done`, then `delete_id` of the callback.
    fn answer_sync(&mut self) {
        let (_, args) = self.expect("wl_display", 0);
        let [Argument::NewId(callback)] = args[..] else { panic!("{args:?}") };
        // In one write, as a server flushes them: the client reads both
        // at once.
        let done: [Argument<u32, BorrowedFd<'_>>; 1] = [Argument::Uint(7)];
        self.output.push(callback, 0, WL_CALLBACK_INTERFACE.events[0].signature, &done).unwrap();
        let delete: [Argument<u32, BorrowedFd<'_>>; 1] = [Argument::Uint(callback)];
        self.output.push(1, 1, &[ArgumentType::Uint], &delete).unwrap();
        mernhold::socket::flush(self.socket.as_fd(), &mut self.output).unwrap();
    }

    /// Answers `get_registry` and a round trip with the given globals.
    fn registry(&mut self, globals: &[(u32, &str, u32)]) -> u32 {
        let (_, args) = self.expect("wl_display", 1);
        let [Argument::NewId(registry)] = args[..] else { panic!("{args:?}") };
        for &(name, interface, version) in globals {
            self.global(registry, name, interface, version);
        }
        self.answer_sync();
        registry
    }
}

fn string<Fd>(s: &str) -> Argument<u32, Fd> {
    Argument::Str(Some(Box::new(CString::new(s).unwrap())))
}

fn pair() -> (Connection, Server) {
    let (client, server) = UnixStream::pair().unwrap();
    (Connection::from_socket(client).unwrap(), Server::new(server))
}

/// Runs the server script on its own thread, the client part here.
fn with_server<T: Send + 'static>(script: impl FnOnce(&mut Server) -> T + Send + 'static) -> (Connection, thread::JoinHandle<T>) {
    let (conn, mut server) = pair();
    (conn, thread::spawn(move || script(&mut server)))
}

struct Dummy;
impl ObjectData for Dummy {
    fn data_as_any(&self) -> &dyn std::any::Any {
        self
    }
    fn event(self: Arc<Self>, _msg: Message<ObjectId, OwnedFd>) {}
}

#[test]
fn connection_is_send_and_sync() {
    fn check<T: Send + Sync>() {}
    check::<Connection>();
    check::<quorlin::QueueHandle<std::rc::Rc<u8>>>();
}

#[test]
fn globals_in_announced_order_and_binding_by_name() {
    let (conn, server) = with_server(|s| {
        let registry = s.registry(&[(1, "wl_compositor", 6), (2, "test_sink", 2), (5, "wl_shm", 1)]);
        // bind(name, interface, version, id), as the client chose it.
        let (object, args) = s.expect("wl_registry", 0);
        assert_eq!(object, registry);
        match &args[..] {
            [Argument::Uint(2), Argument::Str(Some(name)), Argument::Uint(2), Argument::NewId(id)] => {
                assert_eq!(name.to_str().unwrap(), "test_sink");
                assert_eq!(*id, 3, "the round trip's callback was deleted, so its id is the lowest free one");
            }
            other => panic!("{other:?}"),
        }
    });
    let globals = GlobalList::new(&conn).unwrap();
    let names: Vec<Global> = globals.contents();
    assert_eq!(
        names,
        [
            Global { name: 1, interface: "wl_compositor".into(), version: 6 },
            Global { name: 2, interface: "test_sink".into(), version: 2 },
            Global { name: 5, interface: "wl_shm".into(), version: 1 },
        ]
    );
    // Binding goes through the raw backend here (no generated proxy type).
    let backend = conn.backend();
    let msg: Message<ObjectId, BorrowedFd<'static>> = Message {
        sender_id: globals.registry(),
        opcode: 0,
        args: mernhold::smallvec::smallvec![
            Argument::Uint(2),
            Argument::Str(Some(Box::new(CString::new("test_sink").unwrap()))),
            Argument::Uint(2),
            Argument::NewId(ObjectId::null()),
        ],
    };
    let sink = backend.send_request(msg, Some(Arc::new(Dummy)), Some((&SINK_INTERFACE, 2))).unwrap();
    assert_eq!(sink.protocol_id(), 3);
    conn.flush().unwrap();
    let _ = server.join();
}

#[test]
fn bind_errors_name_the_interface() {
    let cases = [
        (BindError::Missing { interface: "wl_seat" }, "the compositor has no wl_seat global"),
        (
            BindError::TooOld { interface: "wl_seat", version: 2, wanted: 5..=7 },
            "the compositor's wl_seat has version 2, at least 5 is needed",
        ),
    ];
    for (error, text) in cases {
        assert_eq!(error.to_string(), text);
    }
}

#[test]
fn a_million_requests_without_flush_all_arrive() {
    const COUNT: u32 = 1_000_000;
    let (conn, server) = with_server(|s| {
        s.registry(&[(1, "test_sink", 1)]);
        s.expect("wl_registry", 0);
        let mut next = 0;
        while next < COUNT {
            let (_, args) = s.expect("test_sink", 0);
            assert!(matches!(args[..], [Argument::Uint(n)] if n == next), "{args:?} at {next}");
            next += 1;
        }
        s.answer_sync();
        next
    });
    let globals = GlobalList::new(&conn).unwrap();
    let backend = conn.backend();
    let bind: Message<ObjectId, BorrowedFd<'static>> = Message {
        sender_id: globals.registry(),
        opcode: 0,
        args: mernhold::smallvec::smallvec![
            Argument::Uint(1),
            Argument::Str(Some(Box::new(CString::new("test_sink").unwrap()))),
            Argument::Uint(1),
            Argument::NewId(ObjectId::null()),
        ],
    };
    let sink = backend.send_request(bind, Some(Arc::new(Dummy)), Some((&SINK_INTERFACE, 1))).unwrap();
    for n in 0..COUNT {
        let msg: Message<ObjectId, BorrowedFd<'static>> =
            Message { sender_id: sink.clone(), opcode: 0, args: mernhold::smallvec::smallvec![Argument::Uint(n)] };
        backend.send_request(msg, None, None).unwrap();
    }
    conn.roundtrip().unwrap();
    assert_eq!(server.join().unwrap(), COUNT);
}

#[test]
fn protocol_error_names_object_code_and_message_and_sticks() {
    let (conn, server) = with_server(|s| {
        let (_, args) = s.expect("wl_display", 1);
        let [Argument::NewId(registry)] = args[..] else { panic!() };
        s.expect("wl_display", 0);
        let sig = WL_DISPLAY_INTERFACE.events[0].signature;
        s.send(1, 0, sig, vec![Argument::Object(registry), Argument::Uint(3), string("no such global")]);
    });
    let error = GlobalList::new(&conn).unwrap_err();
    assert_eq!(error.to_string(), "protocol error on wl_registry@2: error 3: no such global");
    let Error::Protocol(e) = &error else { panic!("{error:?}") };
    assert_eq!((e.object_interface.as_str(), e.object_id, e.code), ("wl_registry", 2, 3));
    assert_eq!(conn.protocol_error().as_ref(), Some(e));
    // Every later call reports it instead of sending.
    assert_eq!(conn.flush().unwrap_err().to_string(), error.to_string());
    assert_eq!(conn.roundtrip().unwrap_err().to_string(), error.to_string());
    server.join().unwrap();
}

#[test]
fn a_lost_server_is_an_io_error_not_a_hang() {
    let (conn, server) = with_server(|s| {
        s.expect("wl_display", 1);
        s.expect("wl_display", 0);
    });
    let t = thread::spawn(move || GlobalList::new(&conn).map(|_| ()));
    server.join().unwrap();
    let error = t.join().unwrap().unwrap_err();
    assert!(matches!(&error, Error::Io(e) if e.kind() == std::io::ErrorKind::ConnectionReset), "{error:?}");
    assert_eq!(error.to_string(), "connection: the server closed the connection");
}

#[test]
fn malformed_events_end_the_connection_with_a_reason() {
    let word = |v: u32| v.to_ne_bytes();
    let header = |id: u32, size: u32, opcode: u32| [word(id), word(size << 16 | opcode)].concat();
    let string_event = |len: u32, body: &[u8]| [header(2, 12 + 4 + body.len() as u32 + 4, 0), word(1).to_vec(), word(len).to_vec(), body.to_vec(), word(1).to_vec()].concat();
    // (what, bytes, reason on the wire backend, reason on the backend over
    // the C library: `None` where that library takes the event — it drops
    // events for unknown objects and cuts a string at its first NUL).
    type Case = (&'static str, Vec<u8>, &'static str, Option<&'static str>);
    let cases: Vec<Case> = vec![
        ("unknown object", header(9, 8, 0), "unknown object 9", None),
        ("unknown opcode", header(2, 8, 7), "wl_registry has no message with opcode 7", Some("has no event 7")),
        ("size below the header", header(2, 4, 0), "bad message size 4", Some("invalid header")),
        ("string without its NUL", string_event(4, b"abcd"), "not terminated", Some("not nul-terminated")),
        ("NUL inside a string", string_event(4, b"a\0c\0"), "nul byte inside", None),
    ];
    for (what, bytes, wire_reason, c_reason) in cases {
        let reason = if cfg!(feature = "c-backend") { c_reason } else { Some(wire_reason) };
        let (conn, server) = with_server(move |s| {
            s.expect("wl_display", 1);
            let (_, args) = s.expect("wl_display", 0);
            s.send_raw(&bytes);
            if reason.is_none() {
                let [Argument::NewId(callback)] = args[..] else { panic!("{args:?}") };
                s.send(callback, 0, &[ArgumentType::Uint], vec![Argument::Uint(1)]);
            }
            // Keep the socket open until the client has read.
            let _ = s.next(Duration::from_secs(10));
        });
        match (GlobalList::new(&conn), reason) {
            (Err(error), Some(reason)) => {
                assert!(matches!(error, Error::Malformed { .. }), "{what}: {error:?}");
                assert!(error.to_string().contains(reason), "{what}: {error}");
            }
            (Ok(_), None) => {}
            (got, _) => panic!("{what}: {:?}", got.map(|_| ())),
        }
        drop(conn);
        server.join().unwrap();
    }
}

#[test]
fn events_for_a_destroyed_object_are_dropped_with_their_fds() {
    // A queue-less check: after the client destroys nothing can reach it;
    // here a callback that already got `done` receives a stray event,
    // which is parsed (its fd taken) and dropped.
    let (conn, server) = with_server(|s| {
        let (_, args) = s.expect("wl_display", 0);
        let [Argument::NewId(callback)] = args[..] else { panic!() };
        s.send(callback, 0, &[ArgumentType::Uint], vec![Argument::Uint(1)]);
        // A second done, after the destructor event: parsed and dropped.
        s.send(callback, 0, &[ArgumentType::Uint], vec![Argument::Uint(2)]);
        s.send(1, 1, &[ArgumentType::Uint], vec![Argument::Uint(callback)]);
        s.answer_sync();
    });
    conn.roundtrip().unwrap();
    conn.roundtrip().unwrap();
    server.join().unwrap();
}

#[test]
fn a_poll_loop_of_the_users_own_reads_through_prepare_read() {
    let (go, wait_for_go) = std::sync::mpsc::channel::<()>();
    let (conn, server) = with_server(move |s| {
        let registry = s.registry(&[(1, "wl_compositor", 4)]);
        // Once both client threads are waiting on the socket.
        wait_for_go.recv_timeout(Duration::from_secs(10)).unwrap();
        s.global(registry, 2, "wl_output", 3);
        // Keep the socket open until the client is done.
        let _ = wait_for_go.recv_timeout(Duration::from_secs(10));
    });
    let globals = GlobalList::new(&conn).unwrap();
    // Two threads announce a read; both wait on the connection's fd with
    // poll, and the last one to call read() does the reading.
    let other = {
        let guard = conn.prepare_read().unwrap();
        thread::spawn(move || {
            assert!(mernhold::socket::wait(guard.connection_fd(), true, false, Some(Duration::from_secs(10))).unwrap());
            guard.read().unwrap()
        })
    };
    let guard = conn.prepare_read().unwrap();
    go.send(()).unwrap();
    let mut fd = libc::pollfd { fd: std::os::unix::io::AsRawFd::as_raw_fd(&conn.as_fd()), events: libc::POLLIN, revents: 0 };
    // SAFETY: one valid pollfd.
    assert_eq!(unsafe { libc::poll(&mut fd, 1, 10_000) }, 1);
    let here = guard.read().unwrap();
    let there = other.join().unwrap();
    assert_eq!(here + there, 1, "one of the two read the one event");
    assert_eq!(globals.contents().last(), Some(&Global { name: 2, interface: "wl_output".into(), version: 3 }));
    drop(go);
    server.join().unwrap();
}

/// An interface whose one request allows no nulls, with C tables for the
/// backend over the C library (which aborts the process on a null it
/// cannot marshal).
static PICKY_INTERFACE: Interface = Interface {
    name: "test_picky",
    version: 1,
    requests: &[MessageDesc {
        name: "take",
        signature: &[ArgumentType::Str(mernhold::protocol::AllowNull::No), ArgumentType::Object(mernhold::protocol::AllowNull::No)],
        since: 1,
        is_destructor: false,
        child_interface: None,
        arg_interfaces: &[],
    }],
    events: &[],
    c_ptr: PICKY_C,
};

#[cfg(feature = "c-backend")]
const PICKY_C: Option<&'static mernhold::protocol::wl_interface> = Some(&PICKY_TABLE);
#[cfg(not(feature = "c-backend"))]
const PICKY_C: Option<&'static mernhold::protocol::wl_interface> = None;

#[cfg(feature = "c-backend")]
static PICKY_TABLE: mernhold::protocol::wl_interface = mernhold::protocol::wl_interface {
    name: c"test_picky".as_ptr(),
    version: 1,
    request_count: 1,
    requests: &raw const PICKY_REQUESTS[0],
    event_count: 0,
    events: std::ptr::null(),
};

#[cfg(feature = "c-backend")]
static PICKY_REQUESTS: [mernhold::protocol::wl_message; 1] =
    [mernhold::protocol::wl_message { name: c"take".as_ptr(), signature: c"so".as_ptr(), types: std::ptr::null() }];

/// The same interface without C tables.
static UNTABLED_INTERFACE: Interface = Interface { name: "test_untabled", c_ptr: None, ..PICKY_INTERFACE };

#[test]
fn requests_that_cannot_be_sent_are_refused_with_the_same_errors_on_both_backends() {
    let (conn, server) = with_server(|s| {
        s.registry(&[(3, "test_picky", 1), (4, "test_untabled", 1)]);
        s.expect("wl_registry", 0);
        // The callback made below, then two round trips.
        s.answer_sync();
        s.answer_sync();
        s.answer_sync();
        // Nothing else arrived: every refused request stayed on the client.
        s.next(Duration::from_secs(10))
    });
    let globals = GlobalList::new(&conn).unwrap();
    let backend = conn.backend();
    let bind = |name: u32, interface: &'static Interface| {
        let msg: Message<ObjectId, BorrowedFd<'static>> = Message {
            sender_id: globals.registry(),
            opcode: 0,
            args: mernhold::smallvec::smallvec![
                Argument::Uint(name),
                Argument::Str(Some(Box::new(CString::new(interface.name).unwrap()))),
                Argument::Uint(1),
                Argument::NewId(ObjectId::null()),
            ],
        };
        backend.send_request(msg, Some(Arc::new(Dummy)), Some((interface, 1)))
    };
    let picky = bind(3, &PICKY_INTERFACE).unwrap();
    // A dead object: a callback after its `done`.
    let sync: Message<ObjectId, BorrowedFd<'static>> = Message {
        sender_id: backend.display_id(),
        opcode: 0,
        args: mernhold::smallvec::smallvec![Argument::NewId(ObjectId::null())],
    };
    let dead = backend.send_request(sync, Some(Arc::new(Dummy)), Some((&WL_CALLBACK_INTERFACE, 1))).unwrap();
    conn.roundtrip().unwrap();
    assert!(!backend.object_info(&dead).is_ok_and(|info| info.alive));

    let text = || Argument::Str(Some(Box::new(CString::new("x").unwrap())));
    let live = Argument::Object(globals.registry());
    // (opcode, arguments, what the refusal says)
    type Case = (u16, Vec<Argument<ObjectId, BorrowedFd<'static>>>, String);
    let cases: Vec<Case> = vec![
        (0, vec![Argument::Str(None), live.clone()], "take: argument 0 must not be null".into()),
        (0, vec![text(), Argument::Object(ObjectId::null())], "take: argument 1 must not be null".into()),
        (0, vec![text(), Argument::Object(dead.clone())], format!("take: argument 1 ({dead}) is not a live object")),
        (0, vec![text()], "take: 1 arguments, signature has 2".into()),
        (0, vec![live.clone(), text()], "take: argument 0 is not of the signature's type".into()),
        (9, vec![], "test_picky has no request with opcode 9".into()),
    ];
    for (opcode, args, reason) in cases {
        let msg = Message { sender_id: picky.clone(), opcode, args: args.into_iter().collect() };
        assert!(backend.send_request(msg, None, None).is_err(), "{reason}");
        let error = backend.take_error().unwrap();
        assert!(matches!(&error, Error::Request { .. }) && error.to_string().ends_with(&reason), "{error} / {reason}");
        assert!(!error.is_fatal());
    }
    // A descriptor without C tables: the backend over the C library
    // cannot hand it over, and says so at its first use.
    if cfg!(feature = "c-backend") {
        assert!(bind(4, &UNTABLED_INTERFACE).is_err());
        let error = backend.take_error().unwrap();
        assert!(error.to_string().contains("test_untabled has no C tables"), "{error}");
    }
    conn.roundtrip().unwrap();
    drop((conn, globals, backend));
    assert!(server.join().unwrap().is_none());
}
