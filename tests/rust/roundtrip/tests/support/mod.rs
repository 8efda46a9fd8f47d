//! A client and a server side of one in-memory connection whose display
//! object is an `rt_root`, with helpers that carry the queued messages over
//! and decode them with the generated decoders.
#![allow(dead_code, unused_imports)]

use std::fs::File;
use std::os::unix::fs::MetadataExt;
use std::os::unix::io::OwnedFd;

pub use mernhold::protocol::{Argument, Message, WEnum};
pub use mernhold::{DispatchError, ObjectId};
pub use quorlin::{Connection, Proxy, QueueHandle};
pub use tavisk::{DisplayHandle, New, Resource};
pub use wlgen_roundtrip_test::roundtrip::{client as c, protocol as p, server as s};

/// Client state: objects carry a `u32` tag as user data.
pub struct Client;
impl quorlin::Dispatch<c::rt_item::RtItem, u32> for Client {}

pub struct Pair {
    pub conn: Connection,
    pub dh: DisplayHandle,
    pub qh: QueueHandle<Client>,
    pub root: c::rt_root::RtRoot,
    pub s_root: s::rt_root::RtRoot,
}

pub fn pair() -> Pair {
    let conn = Connection::new(&p::RT_ROOT_INTERFACE);
    let dh = DisplayHandle::new(&p::RT_ROOT_INTERFACE);
    let root = conn.display::<c::rt_root::RtRoot>();
    let s_root = s::rt_root::RtRoot::from_id(&dh, dh.display_id()).unwrap();
    Pair { conn, dh, qh: QueueHandle::new(), root, s_root }
}

impl Pair {
    /// The requests queued so far, accepted by the server side.
    pub fn to_server(&self) -> Vec<Message<ObjectId, OwnedFd>> {
        self.dh.receive_all(self.conn.take_outgoing()).expect("the server side refused a request")
    }

    /// The events queued so far, accepted by the client side.
    pub fn to_client(&self) -> Vec<Message<ObjectId, OwnedFd>> {
        self.conn.receive_all(self.dh.take_outgoing()).expect("the client side refused an event")
    }

    /// The queued requests, all to the root, decoded by the server.
    pub fn root_requests(&self) -> Vec<s::rt_root::Request> {
        self.to_server()
            .into_iter()
            .map(|msg| {
                let (target, request) = s::rt_root::RtRoot::parse_request(&self.dh, msg).expect("decoding a request");
                assert_eq!(target, self.s_root);
                request
            })
            .collect()
    }

    pub fn root_request(&self) -> s::rt_root::Request {
        let mut requests = self.root_requests();
        assert_eq!(requests.len(), 1, "{requests:?}");
        requests.pop().unwrap()
    }

    /// The queued events, all to the root, decoded by the client.
    pub fn root_events(&self) -> Vec<c::rt_root::Event> {
        self.to_client()
            .into_iter()
            .map(|msg| {
                let (target, event) = c::rt_root::RtRoot::parse_event(&self.conn, msg).expect("decoding an event");
                assert_eq!(target, self.root);
                event
            })
            .collect()
    }

    pub fn root_event(&self) -> c::rt_root::Event {
        let mut events = self.root_events();
        assert_eq!(events.len(), 1, "{events:?}");
        events.pop().unwrap()
    }

    /// An rt_item on both sides, made by the client's typed constructor; both
    /// ends carry `tag` as user data.
    pub fn item(&self, tag: u32) -> (c::rt_item::RtItem, s::rt_item::RtItem) {
        let item = self.root.make_item(tag, &self.qh, tag);
        let s::rt_root::Request::MakeItem { id, tag: sent } = self.root_request() else { panic!("not make_item") };
        assert_eq!(sent, tag);
        (item, self.dh.init(id, tag))
    }
}

/// A message record made by hand.
pub fn message(sender_id: ObjectId, opcode: u16, args: Vec<Argument<ObjectId, OwnedFd>>) -> Message<ObjectId, OwnedFd> {
    Message { sender_id, opcode, args: args.into() }
}

pub fn string_arg(bytes: &[u8]) -> Argument<ObjectId, OwnedFd> {
    Argument::Str(Some(Box::new(std::ffi::CString::new(bytes).unwrap())))
}

/// An anonymous temporary file (unlinked at once).
pub fn temp_file(tag: &str) -> File {
    let path = std::env::temp_dir().join(format!("wlgen-roundtrip-{}-{tag}", std::process::id()));
    let file = File::options().read(true).write(true).create_new(true).open(&path).unwrap();
    std::fs::remove_file(&path).unwrap();
    file
}

/// Asserts that a descriptor that crossed over refers to `original`: the same
/// device and inode, and bytes written through it are read through the other.
pub fn assert_same_file(received: OwnedFd, original: &File) {
    use std::os::unix::fs::FileExt;
    let received = File::from(received);
    let (a, b) = (received.metadata().unwrap(), original.metadata().unwrap());
    assert_eq!((a.dev(), a.ino()), (b.dev(), b.ino()));
    received.write_all_at(b"crossed", 0).unwrap();
    let mut buf = [0u8; 7];
    original.read_exact_at(&mut buf, 0).unwrap();
    assert_eq!(&buf, b"crossed");
}

/// Integer arguments (an `int`, a `uint` and the `int` named `move`) at the
/// ends of their ranges and across the sign bit.
pub const INTEGERS: &[(i32, u32, i32)] = &[(0, 0, 0), (i32::MIN, u32::MAX, -1), (i32::MAX, 1, i32::MIN), (-1, 0x8000_0000, i32::MAX)];

/// Values that a fixed-point argument arrives as: multiplied by 256, cut to
/// an `i32` toward zero (saturating, NaN to 0) and divided by 256 again.
pub const FIXED: &[(f64, f64)] = &[
    (0.0, 0.0),
    (1.5, 1.5),
    (-0.25, -0.25),
    (100.00390625, 100.00390625), // 1/256 is the finest step
    (0.001, 0.0),                 // below one step
    (-0.001, 0.0),
    (2.0 / 3.0, 0.6640625), // 170.67 / 256, cut to 170 / 256
    (-1.999, -1.99609375),  // -511.74 / 256, cut toward zero to -511 / 256
    (8388607.99609375, 8388607.99609375), // i32::MAX / 256
    (-8388608.0, -8388608.0),             // i32::MIN / 256
    (1e10, 8388607.99609375),             // saturates
    (-1e10, -8388608.0),
    (f64::NAN, 0.0),
];

/// Strings that cross over unchanged.
pub const STRINGS: &[&str] = &["", "plain", "héllo wörld ✓ 🦀", "\u{FFFD}", "tab\tnew\nline"];
