//! Events in flight for an object the client has destroyed: they are parsed
//! (their descriptors taken off the queue, so that later descriptors stay
//! with their own messages), dropped without reaching a handler, and their
//! descriptors closed. Alone in its test binary: it counts the descriptors
//! of the whole process.

use std::os::fd::AsFd;
use std::time::{Duration, Instant};

use quorlin::Proxy;
use wlgen_interop_client_test::client::{bounded, Ev, Setup, LIMIT};
use wlgen_interop_client_test::server::{AllArgs, Seen};
use wlgen_interop_client_test::{memfd, open_fds};

/// The descriptor count once it settles on `expected`, or after a second:
/// the server thread closes its copies of sent descriptors just after
/// sending them, which may be a moment after the client got its answer.
fn settled_fds(expected: usize) -> usize {
    let deadline = Instant::now() + Duration::from_secs(1);
    loop {
        let now = open_fds();
        if now == expected || Instant::now() > deadline {
            return now;
        }
        std::thread::sleep(Duration::from_millis(5));
    }
}

#[test]
fn events_for_a_destroyed_object_are_dropped_with_their_fds() {
    bounded(LIMIT, || {
        let mut s = Setup::new();
        let peer = s.peer("peer", 3..=3);
        let live = peer.make_child(1, &s.qh, "live".to_string());
        let dead = peer.make_child(2, &s.qh, "dead".to_string());
        s.roundtrip();
        s.server.take_seen();
        let baseline = open_fds();

        // More descriptors than one sendmsg carries, to a live object: each
        // reaches the handler with its own contents and is closed after it.
        peer.flood(&live, 40);
        let events = s.roundtrip();
        let live_id = live.id().protocol_id();
        let expected: Vec<_> = (0..40)
            .map(|n| Ev::File {
                id: live_id,
                label: "live".into(),
                n,
                contents: format!("flood-{n}").into_bytes(),
            })
            .collect();
        assert_eq!(events, expected);
        assert_eq!(
            s.server.take_seen(),
            [Seen::Flood {
                target: live_id,
                count: 40
            }]
        );
        assert_eq!(
            settled_fds(baseline),
            baseline,
            "descriptors of handled events left open"
        );

        // The same to an object destroyed before its events arrive.
        let dead_id = dead.id().protocol_id();
        peer.flood(&dead, 40);
        dead.hello(3);
        dead.destroy();
        assert_eq!(s.roundtrip(), [], "events of a destroyed object reached a handler");
        assert_eq!(
            s.server.take_seen(),
            [
                Seen::Flood {
                    target: dead_id,
                    count: 40
                },
                Seen::Hello { id: dead_id, tag: 3 },
                Seen::Destroy { id: dead_id }
            ]
        );
        assert_eq!(
            settled_fds(baseline),
            baseline,
            "descriptors of dropped events left open"
        );

        // The next descriptor still travels with its own message.
        {
            let fd = memfd(b"after the dropped ones");
            peer.send_all(0, 0, 0.0, String::new(), None, &peer, None, Vec::new(), fd.as_fd());
        }
        let events = s.roundtrip();
        let args = AllArgs {
            i: 0,
            u: 0,
            f: 0,
            s: Vec::new(),
            ns: None,
            o: peer.id().protocol_id(),
            no: None,
            a: Vec::new(),
            h: b"after the dropped ones".to_vec(),
        };
        assert_eq!(events, [Ev::All { peer: "peer", args }]);
        assert_eq!(settled_fds(baseline), baseline);
    });
}
