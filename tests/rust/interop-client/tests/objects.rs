//! Destroying objects: the id of a destroyed object is taken again only
//! after the server's delete_id, and a stale handle never reaches the object
//! that took its id.

use quorlin::{Error, Proxy};
use wlgen_interop_client_test::client::{bounded, Ev, Setup, LIMIT};
use wlgen_interop_client_test::server::Seen;

#[test]
fn a_destroyed_id_is_reused_only_after_delete_id() {
    bounded(LIMIT, || {
        let mut s = Setup::new();
        let peer = s.peer("peer", 3..=3);
        s.roundtrip();
        s.server.take_seen();

        let first = peer.make_child(1, &s.qh, "first".to_string());
        let mut events = s.roundtrip();
        let id = first.id().protocol_id();
        first.destroy();
        assert!(!first.is_alive(), "a destroyed object is still alive");
        // Before delete_id has come back, the id is not free.
        let second = peer.make_child(2, &s.qh, "second".to_string());
        let second_id = second.id().protocol_id();
        assert_ne!(second_id, id, "id taken again before delete_id");
        events.extend(s.roundtrip());
        // After it, the lowest free id is the freed one. The C library takes
        // the id freed last instead: the round trip's callback's, which came
        // right after second's.
        let third = peer.make_child(3, &s.qh, "third".to_string());
        let third_id = third.id().protocol_id();
        if cfg!(feature = "c-backend") {
            assert_eq!(third_id, second_id + 1, "the callback's freed id was not taken again");
        } else {
            assert_eq!(third_id, id, "the freed id was not taken again");
        }
        third.hello(4);
        events.extend(s.roundtrip());

        let ping = |id, label: &str, tag| Ev::Ping {
            id,
            label: label.into(),
            tag,
        };
        assert_eq!(
            events,
            [
                ping(id, "first", 1),
                ping(second_id, "second", 2),
                ping(third_id, "third", 3),
                ping(third_id, "third", 4)
            ]
        );
        assert_eq!(
            s.server.take_seen(),
            [
                Seen::MakeChild { id, version: 3, tag: 1 },
                Seen::Destroy { id },
                Seen::MakeChild {
                    id: second_id,
                    version: 3,
                    tag: 2
                },
                Seen::MakeChild { id: third_id, version: 3, tag: 3 },
                Seen::Hello { id: third_id, tag: 4 },
            ]
        );

        // The stale handle does not reach the object that took its id: the
        // request is refused on the client and reported by the next dispatch.
        first.hello(99);
        let refused = s.queue.roundtrip(&mut s.state);
        assert!(matches!(refused, Err(Error::Request { .. })), "{refused:?}");
        s.roundtrip();
        assert_eq!(s.server.take_seen(), []);
        assert_eq!(s.state.take(), []);
    });
}

#[test]
fn a_server_made_id_is_taken_again_right_after_destroy() {
    // The server frees its own ids at once and sends no delete_id for them.
    bounded(LIMIT, || {
        let mut s = Setup::new();
        let peer = s.peer("peer", 3..=3);
        s.roundtrip();
        let mut ids = Vec::new();
        for tag in [1, 2, 3] {
            peer.spawn(tag);
            let events = s.roundtrip();
            let spawned = s.state.spawned.pop().expect("no child event");
            let id = spawned.id().protocol_id();
            let ping = Ev::Ping {
                id,
                label: wlgen_interop_client_test::client::SPAWNED.into(),
                tag,
            };
            assert_eq!(events[1..], [ping], "spawn {tag}: {events:?}");
            spawned.hello(tag + 10);
            spawned.destroy();
            ids.push(id);
        }
        s.roundtrip();
        assert_eq!(
            ids, [0xff00_0000; 3],
            "the server took its freed id again, so must the client"
        );
        let destroyed = s
            .server
            .take_seen()
            .into_iter()
            .filter(|seen| matches!(seen, Seen::Destroy { .. }))
            .count();
        assert_eq!(destroyed, 3);
    });
}
