//! The registry of the C server through the registry helper and through
//! generated code alone, and binding with version ranges.

use quorlin::globals::BindError;
use quorlin::Proxy;
use wlgen_interop_client_test::client::{bounded, Ev, Setup, LIMIT};
use wlgen_interop_client_test::interop::it_peer::ItPeer;
use wlgen_interop_client_test::server::Seen;
use wlgen_interop_client_test::wayland::{wl_display::WlDisplay, wl_shm::WlShm};

#[test]
fn globals_arrive_in_the_order_announced() {
    bounded(LIMIT, || {
        let mut s = Setup::new();
        let listed: Vec<_> = s
            .globals
            .contents()
            .into_iter()
            .map(|g| (g.name, g.interface, g.version))
            .collect();
        let interfaces: Vec<_> = listed.iter().map(|(_, i, v)| (i.as_str(), *v)).collect();
        assert_eq!(interfaces, [("it_peer", 3), ("wl_compositor", 4)]);
        assert_ne!(listed[0].0, listed[1].0, "two globals with one name");

        // A registry of our own, through the generated methods and our
        // Dispatch implementation, sees the same.
        let display: WlDisplay = s.conn.display();
        let _registry = display.get_registry(&s.qh, ());
        let seen = s.roundtrip();
        let expected: Vec<_> = listed
            .into_iter()
            .map(|(name, interface, version)| Ev::Global {
                name,
                interface,
                version,
            })
            .collect();
        assert_eq!(seen, expected);
    });
}

#[test]
fn bind_takes_the_highest_version_both_sides_have() {
    // (versions asked for, version the object gets; None: too old)
    let cases = [
        (1..=3, Some(3)),
        (1..=9, Some(3)),
        (1..=2, Some(2)),
        (2..=2, Some(2)),
        (4..=5, None),
    ];
    bounded(LIMIT, move || {
        let mut s = Setup::new();
        for (versions, expected) in cases {
            let asked = versions.clone();
            let result: Result<ItPeer, _> = s.globals.bind(&s.qh, versions, "peer");
            s.roundtrip();
            match (expected, result) {
                (Some(version), Ok(peer)) => {
                    assert_eq!(peer.version(), version, "{asked:?}");
                    let id = peer.id().protocol_id();
                    let bind = Seen::Bind {
                        interface: "it_peer".into(),
                        version,
                        id,
                    };
                    assert_eq!(s.server.take_seen(), [bind], "{asked:?}");
                }
                (None, Err(BindError::TooOld { .. })) => {
                    assert_eq!(s.server.take_seen(), [], "{asked:?}: a refused bind reached the server");
                }
                (expected, result) => panic!("{asked:?}: expected {expected:?}, got {result:?}"),
            }
        }
        let missing: Result<WlShm, _> = s.globals.bind(&s.qh, 1..=1, ());
        assert!(matches!(missing, Err(BindError::Missing { .. })), "{missing:?}");
        // The connection is still fine after the refusals.
        s.roundtrip();
    });
}
