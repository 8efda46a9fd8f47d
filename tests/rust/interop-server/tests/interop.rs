//! The C client library as the client of a server on the generated server
//! code: registry, bind, every argument type both ways, objects made by
//! either side, destruction, and protocol errors.

use wlgen_interop_server_test::cclient::{logged, CClient, Event, Proxy};
use wlgen_interop_server_test::interop::{IS_PEER_INTERFACE, IS_SECRET_INTERFACE};
use wlgen_interop_server_test::server::{ClientInfo, Server};
use wlgen_interop_server_test::{bounded, Values, LIMIT};

fn client(server: &Server, sees_secret: bool) -> CClient {
    let (_, stream) = server.connect(ClientInfo { sees_secret, ..Default::default() });
    let c = CClient::connect(stream);
    c.roundtrip().expect("first roundtrip");
    c
}

#[test]
fn registry_shows_each_client_the_globals_it_may_see() {
    bounded(LIMIT, || {
        let server = Server::start();
        let plain = client(&server, false);
        let trusted = client(&server, true);
        assert_eq!(plain.globals(), [(1, "is_peer".to_string(), 3)]);
        assert_eq!(trusted.globals(), [(1, "is_peer".to_string(), 3), (2, "is_secret".to_string(), 1)]);

        // Binding below the advertised version gives the object that version.
        let peer = plain.bind_peer(2);
        trusted.bind(2, &IS_SECRET_INTERFACE, 1);
        plain.roundtrip().unwrap();
        trusted.roundtrip().unwrap();
        assert_eq!(plain.version(peer), 2);
        let mut binds = server.seen().binds.clone();
        binds.sort();
        assert_eq!(binds, [("is_peer".to_string(), 2), ("is_secret".to_string(), 1)]);

        // Globals created and disabled later reach the registries.
        let extra = server.dh.create_global::<wlgen_interop_server_test::server::State, wlgen_interop_server_test::interop::is_peer::IsPeer, ()>(1, ());
        plain.roundtrip().unwrap();
        server.dh.disable_global(extra);
        plain.roundtrip().unwrap();
        let later: Vec<Event> = plain.take_events().into_iter().filter(|e| !matches!(e, Event::Global { name: 1, .. })).collect();
        assert_eq!(
            later,
            [
                Event::Global { name: 3, interface: "is_peer".into(), version: 1 },
                Event::GlobalRemove { name: 3 }
            ]
        );
    });
}

#[test]
fn bind_errors_are_protocol_errors_on_the_registry() {
    // (what, name, interface, version, message the C library logs)
    let cases: &[(&str, u32, &'static mernhold::protocol::Interface, u32, &str)] = &[
        ("above the version", 1, &IS_PEER_INTERFACE, 4, "invalid version for global is_peer (1): have 3, wanted 4"),
        #[cfg(not(feature = "c-backend"))]
        ("version 0", 1, &IS_PEER_INTERFACE, 0, "invalid version for global is_peer (1): have 3, wanted 0"),
        // The C library's own words for it.
        #[cfg(feature = "c-backend")]
        ("version 0", 1, &IS_PEER_INTERFACE, 0, "invalid version for global is_peer (1): 0 is not a valid version"),
        ("unknown name", 9, &IS_PEER_INTERFACE, 1, "invalid global is_peer (9)"),
        ("hidden global", 2, &IS_SECRET_INTERFACE, 1, "invalid global is_secret (2)"),
        #[cfg(not(feature = "c-backend"))]
        ("wrong interface", 1, &IS_SECRET_INTERFACE, 1, "invalid interface for global 1: have is_peer, wanted is_secret"),
        // The C library names the client's interface first.
        #[cfg(feature = "c-backend")]
        ("wrong interface", 1, &IS_SECRET_INTERFACE, 1, "invalid interface for global 1: have is_secret, wanted is_peer"),
    ];
    for &(what, name, interface, version, message) in cases {
        bounded(LIMIT, move || {
            let server = Server::start();
            let c = client(&server, false);
            c.bind(name, interface, version);
            assert!(c.roundtrip().is_err(), "{what}");
            assert_eq!(c.protocol_error(), Some(("wl_registry".to_string(), 2, 0)), "{what}");
            assert!(logged().iter().any(|l| l.contains(message)), "{what}: {:?}", logged());
        });
    }
}

#[test]
fn every_argument_type_both_ways() {
    bounded(LIMIT, || {
        let server = Server::start();
        let c = client(&server, false);
        let peer = c.bind_peer(3);
        let other = c.bind_peer(3);
        c.roundtrip().unwrap();
        let (peer_id, other_id) = (c.id(peer), c.id(other));
        let cases = [
            Values { i: i32::MIN, u: 0, f: i32::MIN, s: String::new(), ns: None, o: peer_id, no: 0, a: vec![], h: vec![] },
            Values {
                i: i32::MAX,
                u: u32::MAX,
                f: i32::MAX,
                s: "grüße ✓ 日本".into(),
                ns: Some(String::new()),
                o: other_id,
                no: peer_id,
                a: vec![1, 2, 3],
                h: b"file contents".to_vec(),
            },
            Values {
                i: -1,
                u: 1,
                f: -384, // -1.5
                s: "x".repeat(1000),
                ns: Some("not null".into()),
                o: peer_id,
                no: other_id,
                a: (0..=255).collect(),
                h: vec![0xAB; 10_000],
            },
        ];
        for v in &cases {
            let proxy = |id| if id == 0 { Proxy::NULL } else if id == peer_id { peer } else { other };
            c.send_all(peer, v, proxy(v.o), proxy(v.no));
        }
        c.roundtrip().unwrap();
        assert_eq!(server.seen().values, cases, "what the server received");
        let got: Vec<Values> = c
            .take_events()
            .into_iter()
            .filter_map(|e| match e {
                Event::All(v) => Some(v),
                _ => None,
            })
            .collect();
        assert_eq!(got, cases, "what the client got back");
    });
}

#[test]
fn objects_made_by_either_side_live_and_die() {
    bounded(LIMIT, || {
        let server = Server::start();
        let c = client(&server, false);
        let peer = c.bind_peer(3);
        let first = c.make_child(peer, 10);
        let second = c.make_child(peer, 20);
        c.spawn(peer, 30);
        c.roundtrip().unwrap();
        let spawned = c
            .take_events()
            .into_iter()
            .find_map(|e| match e {
                Event::Child { id, tag: 30 } => Some(id),
                _ => None,
            })
            .expect("child event");
        assert!(spawned >= 0xFF00_0000, "server ids come from the server range: {spawned:#x}");
        let (first_id, second_id) = (c.id(first), c.id(second));
        c.hello(first, 1);
        c.hello(second, 2);
        c.hello(c.spawned(spawned), 3);
        c.roundtrip().unwrap();
        let pings: Vec<Event> = c.take_events();
        assert_eq!(
            pings,
            [
                Event::Ping { on: first_id, tag: 1, payload: 0 },
                Event::Ping { on: second_id, tag: 2, payload: 0 },
                Event::Ping { on: spawned, tag: 3, payload: 0 },
            ]
        );

        // The destructor frees the id: after delete_id the C library hands
        // it out again (its free list is last-freed first, behind the
        // round trip's callback id), and the new object answers as itself.
        c.destroy(first);
        c.roundtrip().unwrap();
        assert!(server.seen().destroyed.contains(&format!("is_child@{first_id}")));
        let fresh = [c.make_child(peer, 40), c.make_child(peer, 41)];
        assert!(fresh.iter().any(|&p| c.id(p) == first_id), "the freed id is reused");
        let again = fresh.into_iter().find(|&p| c.id(p) == first_id).unwrap();
        c.hello(again, 4);
        c.roundtrip().unwrap();
        assert_eq!(c.take_events(), [Event::Ping { on: first_id, tag: 4, payload: 0 }]);

        // Disconnecting runs `destroyed` for everything the client had left.
        let fresh_ids: Vec<u32> = fresh.iter().map(|&p| c.id(p)).collect();
        drop(c);
        server.wait_for("the disconnection", |s| s.destroyed.len() >= 6);
        let mut destroyed = server.seen().destroyed.clone();
        destroyed.sort();
        let mut expected = vec![
            format!("is_child@{first_id}"),
            format!("is_child@{}", fresh_ids[0]),
            format!("is_child@{}", fresh_ids[1]),
            format!("is_child@{second_id}"),
            format!("is_child@{spawned}"),
            "is_peer@3".to_string(),
        ];
        expected.sort();
        assert_eq!(destroyed, expected);
    });
}

#[test]
fn protocol_errors_reach_the_c_client_with_object_code_and_message() {
    bounded(LIMIT, || {
        let server = Server::start();
        let bystander = client(&server, false);
        let bystander_peer = bystander.bind_peer(3);

        // An error the server's code posts on an object.
        let c = client(&server, false);
        let peer = c.bind_peer(3);
        let child = c.make_child(peer, 1);
        c.roundtrip().unwrap();
        let child_id = c.id(child);
        c.fail(peer, child, 7, "no such thing: ü ✓");
        assert!(c.roundtrip().is_err());
        assert_eq!(c.protocol_error(), Some(("is_child".to_string(), child_id, 7)));
        assert!(logged().iter().any(|l| l.contains("no such thing: ü ✓")), "{:?}", logged());

        // A request above the object's version: the runtime's own check.
        let c = client(&server, false);
        let peer = c.bind_peer(1);
        let child = c.make_child(peer, 1);
        c.flood(peer, child, 1);
        assert!(c.roundtrip().is_err());
        // The C library reports it about the display.
        let on = if cfg!(feature = "c-backend") { ("wl_display".to_string(), 1) } else { ("is_peer".to_string(), c.id(peer)) };
        assert_eq!(c.protocol_error(), Some((on.0, on.1, 1)));

        // A new object the server's code does not initialise.
        let c = client(&server, false);
        let peer = c.bind_peer(3);
        let forgotten = c.forget(peer);
        let forgotten_id = c.id(forgotten);
        assert!(c.roundtrip().is_err());
        assert_eq!(c.protocol_error(), Some(("is_child".to_string(), forgotten_id, 3)));
        assert!(logged().iter().any(|l| l.contains(&format!("is_child@{forgotten_id} was created but the server did not initialise it"))));

        // The bystander never noticed.
        let child = bystander.make_child(bystander_peer, 5);
        bystander.hello(child, 5);
        bystander.roundtrip().unwrap();
        assert!(bystander.take_events().contains(&Event::Ping { on: bystander.id(child), tag: 5, payload: 0 }));
    });
}

#[test]
fn a_stale_resource_never_reaches_the_object_that_reuses_its_id() {
    bounded(LIMIT, || {
        use tavisk::Resource;
        use wlgen_interop_server_test::interop::is_child;
        let server = Server::start();
        let c = client(&server, false);
        let peer = c.bind_peer(3);
        let first = c.make_child(peer, 1);
        c.roundtrip().unwrap();
        let id = c.id(first);
        c.destroy(first);
        c.roundtrip().unwrap();
        // Two new children: the C library hands out the freed id again.
        let fresh = [c.make_child(peer, 2), c.make_child(peer, 3)];
        c.roundtrip().unwrap();
        assert!(fresh.iter().any(|&p| c.id(p) == id));
        let children = server.seen().children.clone();
        let (old, new) = (&children[0], children.iter().rfind(|ch| ch.id().protocol_id() == id).unwrap());
        assert_eq!(old.id().protocol_id(), new.id().protocol_id());
        assert_ne!(old, new, "the serial tells them apart");
        assert!(!old.is_alive() && new.is_alive());
        assert!(old.downgrade().upgrade().is_err());
        let stale = old.send_event(is_child::Event::Ping { tag: 99, payload: vec![] });
        assert_eq!(stale, Err(tavisk::InvalidId));
        assert_eq!(*old.data::<u32>().unwrap(), 1, "a dead resource keeps its data");
        new.ping(100, vec![]);
        server.dh.flush_clients();
        c.roundtrip().unwrap();
        let pings: Vec<Event> = c.take_events().into_iter().filter(|e| matches!(e, Event::Ping { .. })).collect();
        assert_eq!(pings, [Event::Ping { on: id, tag: 100, payload: 0 }]);
    });
}

#[test]
fn a_disabled_global_still_binds_and_a_removed_one_does_not() {
    bounded(LIMIT, || {
        let server = Server::start();
        let c = client(&server, false);
        server.dh.disable_global(server.peer_global);
        // The client has not seen global_remove yet when it binds.
        let peer = c.bind(1, &IS_PEER_INTERFACE, 3);
        c.roundtrip().unwrap();
        assert!(c.take_events().contains(&Event::GlobalRemove { name: 1 }));
        assert_eq!(c.version(peer), 3);
        assert_eq!(server.seen().binds, [("is_peer".to_string(), 3)]);

        server.dh.remove_global(server.peer_global);
        c.bind(1, &IS_PEER_INTERFACE, 3);
        assert!(c.roundtrip().is_err());
        assert_eq!(c.protocol_error(), Some(("wl_registry".to_string(), 2, 0)));
        // A client connecting now is not told of either.
        let late = client(&server, false);
        assert_eq!(late.globals(), []);
    });
}

#[test]
fn a_new_id_without_interface_is_made_by_name() {
    bounded(LIMIT, || {
        use tavisk::Resource;
        use wlgen_interop_server_test::interop::IS_CHILD_INTERFACE;
        let server = Server::start();
        let c = client(&server, false);
        let peer = c.bind_peer(3);
        let child = c.make_any(peer, &IS_CHILD_INTERFACE, "is_child", 2);
        c.hello(child, 8);
        c.roundtrip().unwrap();
        assert!(c.take_events().contains(&Event::Ping { on: c.id(child), tag: 8, payload: 0 }));
        let made = server.seen().children.clone();
        assert_eq!((made[0].id().protocol_id(), made[0].version(), *made[0].data::<u32>().unwrap()), (c.id(child), 2, 2));

        // (interface name, version, message of the error)
        for (name, version, message) in [
            ("is_nothing", 1, "unknown interface \"is_nothing\""),
            ("is_child", 4, "version 4 of is_child, which has 3"),
        ] {
            let c = client(&server, false);
            let peer = c.bind_peer(3);
            c.make_any(peer, &IS_CHILD_INTERFACE, name, version);
            assert!(c.roundtrip().is_err());
            assert_eq!(c.protocol_error(), Some(("wl_display".to_string(), 1, 1)), "{name}");
            assert!(logged().iter().any(|l| l.contains(message)), "{name}: {:?}", logged());
        }
    });
}
