//! What the client reports when things go wrong: a protocol error posted by
//! the C server, and the server going away (after either, every call reports
//! it; none waits); a request the client cannot send (reported, and the
//! stream stays whole).

use std::os::fd::AsFd;
use std::time::{Duration, Instant};

use quorlin::{Error, Proxy};
use wlgen_interop_client_test::client::{bounded, Ev, Setup, LIMIT};
use wlgen_interop_client_test::interop::{it_child::ItChild, it_peer::ItPeer};
use wlgen_interop_client_test::server::Seen;
use wlgen_interop_client_test::wayland::wl_display::WlDisplay;

type Call = (&'static str, fn(&mut Setup) -> Result<(), Error>);

/// Every call of the connection and the queue that talks to the server.
const CALLS: &[Call] = &[
    ("Connection::flush", |s| s.conn.flush()),
    ("Connection::roundtrip", |s| s.conn.roundtrip()),
    ("Connection::prepare_read", |s| s.conn.prepare_read().map(drop)),
    ("EventQueue::flush", |s| s.queue.flush()),
    ("EventQueue::dispatch_pending", |s| {
        s.queue.dispatch_pending(&mut s.state).map(drop)
    }),
    ("EventQueue::blocking_dispatch", |s| {
        s.queue.blocking_dispatch(&mut s.state).map(drop)
    }),
    ("EventQueue::roundtrip", |s| s.queue.roundtrip(&mut s.state).map(drop)),
];

/// Runs every call; `check` judges each result.
fn every_call(s: &mut Setup, when: &str, check: impl Fn(&str, Result<(), Error>)) {
    for (name, call) in CALLS {
        check(&format!("{name} {when}"), call(s));
    }
}

#[derive(Clone, Copy, Debug)]
enum Provoke {
    /// `fail` without a target: the error is on the peer, with code 0 and
    /// an empty message; nothing else is on the way.
    OnPeer,
    /// `fail` naming a child, right after a request that the server answers
    /// first: the error is on the child, behind an event.
    OnChild,
    /// A bind above the global's version, on a new registry whose globals
    /// come first: the C library's own error.
    BindAboveVersion,
}

#[test]
fn a_protocol_error_arrives_with_its_object_code_and_message() {
    for provoke in [Provoke::OnPeer, Provoke::OnChild, Provoke::BindAboveVersion] {
        bounded(LIMIT, move || protocol_error(provoke));
    }
}

fn protocol_error(provoke: Provoke) {
    let mut s = Setup::new();
    let peer = s.peer("peer", 3..=3);
    let child = peer.make_child(1, &s.qh, "child".to_string());
    s.roundtrip();
    s.server.take_seen();
    let message = "no such thing: ü ✓";
    let (interface, id, code) = match provoke {
        Provoke::OnChild => {
            child.hello(2);
            peer.fail(Some(&child), 42, message.into());
            ("it_child", child.id().protocol_id(), 42)
        }
        Provoke::OnPeer => {
            peer.fail(None, 0, String::new());
            ("it_peer", peer.id().protocol_id(), 0)
        }
        Provoke::BindAboveVersion => {
            let display: WlDisplay = s.conn.display();
            let registry = display.get_registry(&s.qh, ());
            let name = s.globals.contents()[0].name;
            let _: ItPeer = registry.bind(name, 4, &s.qh, "too new");
            ("wl_registry", registry.id().protocol_id(), 0)
        }
    };
    let first = match s.queue.roundtrip(&mut s.state) {
        Err(Error::Protocol(error)) => error,
        other => panic!("{provoke:?}: expected a protocol error, got {other:?}"),
    };
    assert_eq!(
        (first.object_interface.as_str(), first.object_id, first.code),
        (interface, id, code),
        "{provoke:?}: {first:?}"
    );
    match provoke {
        Provoke::OnChild => assert_eq!(first.message, message),
        Provoke::OnPeer => assert_eq!(first.message, ""),
        // The library words it; it names the global.
        Provoke::BindAboveVersion => assert!(first.message.contains("it_peer"), "{first:?}"),
    }
    let shown = Error::Protocol(first.clone()).to_string();
    assert!(shown.contains(&format!("{interface}@{id}")), "{provoke:?}: {shown}");
    assert_eq!(s.conn.protocol_error(), Some(first.clone()));

    // From now on every call reports it, and requests stay home; also once
    // the server has closed the socket.
    let same = |what: &str, result: Result<(), Error>| match result {
        Err(Error::Protocol(e)) if e == first => {}
        other => panic!("{provoke:?}: {what}: expected the protocol error again, got {other:?}"),
    };
    peer.spawn(1);
    every_call(&mut s, "after the error", same);
    s.server.shutdown();
    every_call(&mut s, "after the server closed", same);
    assert_eq!(s.conn.protocol_error(), Some(first));
    let late: Vec<_> = s
        .server
        .take_seen()
        .into_iter()
        .filter(|seen| matches!(seen, Seen::Spawn { .. }))
        .collect();
    assert_eq!(late, [], "{provoke:?}: a request after the error reached the server");
}

#[derive(Clone, Copy, Debug)]
enum Moment {
    /// Gone before the next round trip.
    BeforeRoundtrip,
    /// Gone while the client waits in blocking_dispatch on another thread.
    WhileWaiting,
    /// Gone before the client sends a pile of requests.
    BeforeRequests,
    /// Gone right after sending events the client has not read yet.
    AfterEvents,
}

#[test]
fn the_server_going_away_is_an_io_error() {
    for moment in [
        Moment::BeforeRoundtrip,
        Moment::WhileWaiting,
        Moment::BeforeRequests,
        Moment::AfterEvents,
    ] {
        bounded(LIMIT, move || server_gone(moment));
    }
}

fn server_gone(moment: Moment) {
    let mut s = Setup::new();
    let peer = s.peer("peer", 3..=3);
    s.roundtrip();
    let io = |what: &str, result: Result<(), Error>| match result {
        Err(Error::Io(_)) => {}
        other => panic!("{moment:?}: {what}: expected an I/O error, got {other:?}"),
    };
    match moment {
        Moment::BeforeRoundtrip => {
            s.server.shutdown();
            io("roundtrip", s.queue.roundtrip(&mut s.state).map(drop));
        }
        Moment::WhileWaiting => {
            let (mut queue, mut state) = (s.conn.new_event_queue(), Default::default());
            std::mem::swap(&mut queue, &mut s.queue);
            std::mem::swap(&mut state, &mut s.state);
            let (tx, rx) = std::sync::mpsc::channel();
            std::thread::spawn(move || {
                let result = queue.blocking_dispatch(&mut state).map(drop);
                let _ = tx.send(result);
            });
            // Give the waiter time to block (it must not matter if it has not).
            std::thread::sleep(Duration::from_millis(100));
            s.server.shutdown();
            let result = rx
                .recv_timeout(Duration::from_secs(10))
                .expect("blocking_dispatch did not return");
            io("blocking_dispatch", result);
        }
        Moment::BeforeRequests => {
            s.server.shutdown();
            for n in 0..10_000 {
                peer.spawn(n);
            }
            io("flush", s.conn.flush());
        }
        Moment::AfterEvents => {
            peer.spawn(1);
            s.conn.flush().expect("flush");
            let deadline = Instant::now() + Duration::from_secs(5);
            while !s.server.seen().iter().any(|seen| matches!(seen, Seen::Spawn { .. })) {
                assert!(Instant::now() < deadline, "the server did not get the request");
                std::thread::sleep(Duration::from_millis(5));
            }
            s.server.shutdown();
            io("roundtrip", s.queue.roundtrip(&mut s.state).map(drop));
        }
    }
    every_call(&mut s, "after the server went away", io);
    assert_eq!(s.conn.protocol_error(), None);
}

#[derive(Clone, Copy, Debug)]
enum Refused {
    /// A message over 4096 bytes.
    TooLarge,
    /// A request above the object's version (make_any is since 2).
    AboveVersion,
}

#[test]
fn a_request_the_client_cannot_send_is_reported_and_the_stream_stays_whole() {
    for refused in [Refused::TooLarge, Refused::AboveVersion] {
        bounded(LIMIT, move || {
            let mut s = Setup::new();
            let peer = s.peer("peer", 1..=1);
            s.roundtrip();
            s.server.take_seen();
            let fd = wlgen_interop_client_test::memfd(b"fd");
            match refused {
                Refused::TooLarge => peer.send_all(1, 2, 3.0, "s".into(), None, &peer, None, vec![0; 5000], fd.as_fd()),
                Refused::AboveVersion => {
                    let _: ItChild = peer.make_any(1, &s.qh, "any".to_string());
                }
            }
            let result = s.queue.roundtrip(&mut s.state);
            assert!(matches!(result, Err(Error::Request { .. })), "{refused:?}: {result:?}");
            // Nothing of it reached the server, and what follows arrives; a
            // new id is the next one (the C server refuses ids that skip).
            let child = peer.make_child(7, &s.qh, "next".to_string());
            let id = child.id().protocol_id();
            let events = s.roundtrip();
            assert_eq!(
                s.server.take_seen(),
                [Seen::MakeChild { id, version: 1, tag: 7 }],
                "{refused:?}"
            );
            assert_eq!(
                events,
                [Ev::Ping {
                    id,
                    label: "next".into(),
                    tag: 7
                }],
                "{refused:?}"
            );
        });
    }
}
