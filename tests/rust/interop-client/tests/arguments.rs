//! Every argument type in both directions: the client sends `send_all`, the
//! C server records what it decoded and echoes the same values in `all`,
//! which the client records in turn. Both records must equal what was sent.
//! Then new ids: typed and untyped from the client, typed from the server.

use std::os::fd::AsFd;

use quorlin::Proxy;
use wlgen_interop_client_test::client::{bounded, Ev, Setup, LIMIT, SPAWNED};
use wlgen_interop_client_test::interop::it_child::ItChild;
use wlgen_interop_client_test::memfd;
use wlgen_interop_client_test::server::{AllArgs, Seen};

/// One case: the values, with `o` / `no` naming the peer to send
/// ("peer" or "other", no for null) and the contents of the descriptor.
struct Case {
    i: i32,
    u: u32,
    f: f64,
    s: &'static str,
    ns: Option<&'static str>,
    o: &'static str,
    no: Option<&'static str>,
    a: Vec<u8>,
    h: &'static [u8],
}

#[test]
fn every_argument_type_crosses_both_ways() {
    let long = "ß".repeat(500);
    let long: &'static str = Box::leak(long.into_boxed_str());
    let cases = [
        Case {
            i: 0,
            u: 0,
            f: 0.0,
            s: "",
            ns: None,
            o: "peer",
            no: None,
            a: vec![],
            h: b"",
        },
        Case {
            i: i32::MIN,
            u: u32::MAX,
            f: -8_388_608.0,
            s: "grüße, ✓ 日本",
            ns: Some(""),
            o: "other",
            no: Some("peer"),
            a: vec![7],
            h: b"first file",
        },
        Case {
            i: i32::MAX,
            u: 1,
            f: 8_388_607.996_093_75,
            s: "a",
            ns: Some("not null"),
            o: "peer",
            no: Some("other"),
            a: vec![0, 1, 2, 255, 7],
            h: &[0, 255, 10, 13],
        },
        Case {
            i: -1,
            u: 0x8000_0000,
            f: -1.0 / 256.0,
            s: long,
            ns: Some(long),
            o: "peer",
            no: None,
            a: vec![0xa5; 1000],
            h: b"x",
        },
        Case {
            i: 1,
            u: 2,
            f: 1.5,
            s: "abc",
            ns: None,
            o: "other",
            no: Some("other"),
            a: vec![1, 2, 3, 4],
            h: b"\n",
        },
    ];
    bounded(LIMIT, move || {
        let mut s = Setup::new();
        let peer = s.peer("peer", 3..=3);
        let other = s.peer("other", 3..=3);
        let by_name = |name: &str| if name == "peer" { &peer } else { &other };
        s.roundtrip();
        s.server.take_seen();
        for (index, case) in cases.into_iter().enumerate() {
            let fd = memfd(case.h);
            let expected = AllArgs {
                i: case.i,
                u: case.u,
                f: (case.f * 256.0) as i32,
                s: case.s.as_bytes().to_vec(),
                ns: case.ns.map(|s| s.as_bytes().to_vec()),
                o: by_name(case.o).id().protocol_id(),
                no: case.no.map(|n| by_name(n).id().protocol_id()),
                a: case.a.clone(),
                h: case.h.to_vec(),
            };
            peer.send_all(
                case.i,
                case.u,
                case.f,
                case.s.to_owned(),
                case.ns.map(str::to_owned),
                by_name(case.o),
                case.no.map(by_name),
                case.a,
                fd.as_fd(),
            );
            let seen = s.roundtrip();
            assert_eq!(
                s.server.take_seen(),
                [Seen::SendAll(expected.clone())],
                "case {index}: the server decoded"
            );
            assert_eq!(
                seen,
                [Ev::All {
                    peer: "peer",
                    args: expected
                }],
                "case {index}: the client decoded"
            );
        }
    });
}

#[test]
fn new_ids_made_by_either_side() {
    bounded(LIMIT, || {
        let mut s = Setup::new();
        let peer = s.peer("peer", 3..=3);
        s.roundtrip();
        s.server.take_seen();

        // Typed new_id from the client: the child has the parent's version.
        let made = peer.make_child(5, &s.qh, "made".to_string());
        // Untyped new_id: interface name and version travel beside the id.
        let any: ItChild = peer.make_any(2, &s.qh, "any".to_string());
        // Typed new_id from the server, with user data from the parent's hook.
        peer.spawn(6);
        any.hello(7);
        let events = s.roundtrip();

        let (made_id, any_id) = (made.id().protocol_id(), any.id().protocol_id());
        assert_eq!((made.version(), any.version()), (3, 2));
        let server = s.server.take_seen();
        let spawned_id = match server.get(2) {
            Some(Seen::Spawn { id, .. }) => *id,
            other => panic!("expected the spawn third, got {other:?} in {server:?}"),
        };
        assert!(spawned_id >= 0xff00_0000, "server-made id {spawned_id:#x}");
        assert_eq!(
            server,
            [
                Seen::MakeChild {
                    id: made_id,
                    version: 3,
                    tag: 5
                },
                Seen::MakeAny {
                    interface: "it_child".into(),
                    version: 2,
                    id: any_id
                },
                Seen::Spawn { id: spawned_id, tag: 6 },
                Seen::Hello { id: any_id, tag: 7 },
            ]
        );
        let ping = |id, label: &str, tag| Ev::Ping {
            id,
            label: label.into(),
            tag,
        };
        assert_eq!(
            events,
            [
                ping(made_id, "made", 5),
                Ev::Child {
                    id: spawned_id,
                    label: SPAWNED.into(),
                    tag: 6
                },
                ping(spawned_id, SPAWNED, 6),
                ping(any_id, "any", 7),
            ]
        );

        // The server-made object takes requests like any other.
        let spawned = s.state.spawned.pop().expect("the spawned child");
        assert_eq!((spawned.id().protocol_id(), spawned.version()), (spawned_id, 3));
        spawned.hello(8);
        assert_eq!(s.roundtrip(), [ping(spawned_id, SPAWNED, 8)]);
        assert_eq!(s.server.take_seen(), [Seen::Hello { id: spawned_id, tag: 8 }]);
    });
}
