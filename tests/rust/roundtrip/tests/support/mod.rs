//! A client and a server of one connection over a real socket pair, in one
//! thread: the server is a `tavisk::Display` whose state records the
//! requests its `Dispatch` implementations get, the client a `quorlin`
//! connection whose event queue's state records the events. `exchange`
//! carries everything sent so far across, in both directions, ending with a
//! `wl_display.sync` whose answer shows that the server has handled every
//! request before it and that the client has read every event before that.
//!
//! The roundtrip protocol's `rt_root` is a global the client binds.
#![allow(dead_code, unused_imports)]

use std::any::Any;
use std::fs::File;
use std::io;
use std::os::unix::fs::MetadataExt;
use std::os::unix::io::{BorrowedFd, OwnedFd};
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::Arc;
use std::time::{Duration, Instant};

pub use mernhold::protocol::{Argument, Message, WEnum};
pub use mernhold::{DispatchError, ObjectData, ObjectId};
pub use quorlin::globals::GlobalList;
pub use quorlin::{Connection, EventQueue, Proxy, QueueHandle};
pub use tavisk::{DataInit, Display, DisplayHandle, New, Resource};
pub use wlgen_roundtrip_test::roundtrip::{client as c, protocol as p, server as s};

/// Longest wait for the other side in any one step.
pub const TIMEOUT: Duration = Duration::from_secs(10);

/// One connection: the server display with its state, the client
/// connection with its queue and state.
pub struct Wire<S: 'static, C: 'static> {
    pub display: Display<S>,
    pub dh: DisplayHandle,
    pub server: S,
    /// The server's view of the client.
    pub s_client: tavisk::Client,
    pub conn: Connection,
    pub queue: EventQueue<C>,
    pub qh: QueueHandle<C>,
    pub client: C,
}

/// The data of the `wl_callback` that ends an exchange.
struct Answered(AtomicBool);

impl ObjectData for Answered {
    fn data_as_any(&self) -> &dyn Any {
        self
    }

    fn event(self: Arc<Self>, _msg: Message<ObjectId, OwnedFd>) {
        self.0.store(true, Ordering::Release);
    }
}

impl<S: 'static, C: 'static> Wire<S, C> {
    pub fn new(server: S, client: C) -> Self {
        let display = Display::<S>::new().expect("a display");
        let dh = display.handle();
        let (s_client, stream) = dh.insert_client_pair(Arc::new(())).expect("a socket pair");
        let conn = Connection::from_socket(stream).expect("a connection");
        let queue = conn.new_event_queue::<C>();
        let qh = queue.handle();
        Wire { display, dh, server, s_client, conn, queue, qh, client }
    }

    /// The globals, through the client library's registry helper. Its round
    /// trip blocks, so it runs on a thread of its own while this one serves.
    pub fn globals(&mut self) -> GlobalList {
        let conn = self.conn.clone();
        let (display, server, dh, s_client) = (&mut self.display, &mut self.server, &self.dh, &self.s_client);
        std::thread::scope(|scope| {
            let job = scope.spawn(move || GlobalList::new(&conn));
            let deadline = Instant::now() + TIMEOUT;
            while !job.is_finished() {
                if Instant::now() > deadline {
                    // Ends the blocked round trip, so that the thread ends.
                    s_client.kill(dh);
                    break;
                }
                display.wait(Some(Duration::from_millis(20))).expect("waiting for the display");
                display.dispatch_clients(server).expect("server dispatch");
                display.flush_clients();
            }
            job.join().expect("the registry thread").expect("the registry's round trip")
        })
    }

    /// Carries what either side sent across; the client's events are then
    /// dispatched to its state. Gives the connection's error if it ended.
    pub fn exchange(&mut self) -> Result<(), quorlin::Error> {
        let backend = self.conn.backend();
        let answered = Arc::new(Answered(AtomicBool::new(false)));
        let sync = Message {
            sender_id: backend.display_id(),
            opcode: mernhold::core::display::REQ_SYNC,
            args: mernhold::smallvec::smallvec![Argument::NewId(ObjectId::null())],
        };
        let sent = backend.send_request(sync, Some(answered.clone()), Some((&mernhold::core::WL_CALLBACK_INTERFACE, 1)));
        if sent.is_err() {
            return Err(self.drain_then(backend.take_error()));
        }
        let deadline = Instant::now() + TIMEOUT;
        while !answered.0.load(Ordering::Acquire) {
            assert!(Instant::now() < deadline, "the server did not answer within {TIMEOUT:?}");
            match self.conn.flush() {
                Err(quorlin::Error::WouldBlock) => {}
                Err(e) => return Err(self.drain_then(Some(e))),
                Ok(()) => {}
            }
            self.display.dispatch_clients(&mut self.server).expect("server dispatch");
            self.display.flush_clients();
            let guard = match self.conn.prepare_read() {
                Ok(guard) => guard,
                Err(e) => return Err(self.drain_then(Some(e))),
            };
            if guard.wait(Some(Duration::from_millis(50))).expect("waiting for the socket") {
                if let Err(e) = guard.read() {
                    return Err(self.drain_then(Some(e)));
                }
            }
        }
        self.queue.dispatch_pending(&mut self.client).map(|_| ())
    }

    /// Dispatches the events that came before the connection's end, then
    /// gives the error that ended it.
    fn drain_then(&mut self, error: Option<quorlin::Error>) -> quorlin::Error {
        loop {
            match self.queue.dispatch_pending(&mut self.client) {
                Ok(0) => break,
                Ok(_) => continue,
                Err(e) => return error.unwrap_or(e),
            }
        }
        error.expect("a failed exchange has an error")
    }
}

/// What the server's `Dispatch` implementations got, in order.
#[derive(Debug)]
pub enum Got {
    Root(s::rt_root::RtRoot, s::rt_root::Request),
    Item(s::rt_item::RtItem, s::rt_item::Request),
}

/// Server state. A request's new rt_item is initialised with its tag (or,
/// made by `bind`, its version) as user data; the recorded request keeps
/// it, wrapped as decoded.
#[derive(Default)]
pub struct Server {
    pub roots: Vec<s::rt_root::RtRoot>,
    pub got: Vec<Got>,
    pub destroyed: Vec<ObjectId>,
}

impl tavisk::GlobalDispatch<s::rt_root::RtRoot, ()> for Server {
    fn bind(state: &mut Self, _: &DisplayHandle, _: &tavisk::Client, resource: New<s::rt_root::RtRoot>, _: &(), init: &mut DataInit<'_, Self>) {
        state.roots.push(init.init(resource, ()));
    }
}

impl tavisk::Dispatch<s::rt_root::RtRoot, ()> for Server {
    fn request(
        state: &mut Self,
        _: &tavisk::Client,
        resource: &s::rt_root::RtRoot,
        request: s::rt_root::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, Self>,
    ) {
        let request = match request {
            s::rt_root::Request::MakeItem { id, tag } => s::rt_root::Request::MakeItem { id: New::wrap(init.init(id, tag)), tag },
            // A new object without interface of its own: its version as data.
            s::rt_root::Request::Bind { name, id: (interface, version, id) } => {
                let item: s::rt_item::RtItem = init.init_id(id, version).expect("a new rt_item");
                s::rt_root::Request::Bind { name, id: (interface, version, item.id()) }
            }
            other => other,
        };
        state.got.push(Got::Root(resource.clone(), request));
    }
}

impl tavisk::Dispatch<s::rt_item::RtItem, u32> for Server {
    fn request(
        state: &mut Self,
        _: &tavisk::Client,
        resource: &s::rt_item::RtItem,
        request: s::rt_item::Request,
        _: &u32,
        _: &DisplayHandle,
        _: &mut DataInit<'_, Self>,
    ) {
        state.got.push(Got::Item(resource.clone(), request));
    }

    fn destroyed(state: &mut Self, _: tavisk::ClientId, resource: &s::rt_item::RtItem, _: &u32) {
        state.destroyed.push(resource.id());
    }
}

/// What the client's `Dispatch` implementations got, in order.
#[derive(Debug)]
pub enum Rec {
    Root(c::rt_root::RtRoot, c::rt_root::Event),
    Item(c::rt_item::RtItem, c::rt_item::Event),
}

/// Client state. Objects carry a `u32` tag as user data; the rt_items that
/// the server announces get 0.
#[derive(Default)]
pub struct Client {
    pub got: Vec<Rec>,
}

impl quorlin::Dispatch<c::rt_root::RtRoot, ()> for Client {
    fn event(state: &mut Self, proxy: &c::rt_root::RtRoot, event: c::rt_root::Event, _: &(), _: &Connection, _: &QueueHandle<Self>) {
        state.got.push(Rec::Root(proxy.clone(), event));
    }

    fn event_created_child(opcode: u16, qh: &QueueHandle<Self>) -> Option<Arc<dyn ObjectData>> {
        (opcode == c::rt_root::EVT_ITEM_OPCODE).then(|| qh.make_data::<c::rt_item::RtItem, u32>(0))
    }
}

impl quorlin::Dispatch<c::rt_item::RtItem, u32> for Client {
    fn event(state: &mut Self, proxy: &c::rt_item::RtItem, event: c::rt_item::Event, _: &u32, _: &Connection, _: &QueueHandle<Self>) {
        state.got.push(Rec::Item(proxy.clone(), event));
    }
}

/// A connection with an rt_root bound at version 3 on both ends.
pub struct Pair {
    pub wire: Wire<Server, Client>,
    pub conn: Connection,
    pub dh: DisplayHandle,
    pub qh: QueueHandle<Client>,
    pub root: c::rt_root::RtRoot,
    pub s_root: s::rt_root::RtRoot,
}

pub fn pair() -> Pair {
    let mut wire = Wire::new(Server::default(), Client::default());
    wire.dh.create_global::<Server, s::rt_root::RtRoot, ()>(3, ());
    let globals = wire.globals();
    let root: c::rt_root::RtRoot = globals.bind(&wire.qh, 1..=3, ()).expect("binding rt_root");
    wire.exchange().expect("the bind");
    let s_root = wire.server.roots.pop().expect("the server saw the bind");
    assert_eq!((root.version(), s_root.version()), (3, 3));
    let (conn, dh, qh) = (wire.conn.clone(), wire.dh.clone(), wire.qh.clone());
    Pair { wire, conn, dh, qh, root, s_root }
}

impl Pair {
    /// Everything the server got since the last call.
    pub fn server_got(&mut self) -> Vec<Got> {
        self.wire.exchange().expect("the exchange");
        std::mem::take(&mut self.wire.server.got)
    }

    /// Everything the client got since the last call.
    pub fn client_got(&mut self) -> Vec<Rec> {
        self.wire.exchange().expect("the exchange");
        std::mem::take(&mut self.wire.client.got)
    }

    /// The requests sent so far, all to the root, as the server decoded them.
    pub fn root_requests(&mut self) -> Vec<s::rt_root::Request> {
        let s_root = self.s_root.clone();
        self.server_got()
            .into_iter()
            .map(|got| match got {
                Got::Root(target, request) => {
                    assert_eq!(target, s_root);
                    request
                }
                other => panic!("not for the root: {other:?}"),
            })
            .collect()
    }

    pub fn root_request(&mut self) -> s::rt_root::Request {
        let mut requests = self.root_requests();
        assert_eq!(requests.len(), 1, "{requests:?}");
        requests.pop().unwrap()
    }

    /// The events sent so far, all to the root, as the client decoded them.
    pub fn root_events(&mut self) -> Vec<c::rt_root::Event> {
        let root = self.root.clone();
        self.client_got()
            .into_iter()
            .map(|rec| match rec {
                Rec::Root(target, event) => {
                    assert_eq!(target, root);
                    event
                }
                other => panic!("not for the root: {other:?}"),
            })
            .collect()
    }

    pub fn root_event(&mut self) -> c::rt_root::Event {
        let mut events = self.root_events();
        assert_eq!(events.len(), 1, "{events:?}");
        events.pop().unwrap()
    }

    /// An rt_item on both sides, made by the client's typed constructor; both
    /// ends carry `tag` as user data.
    pub fn item(&mut self, tag: u32) -> (c::rt_item::RtItem, s::rt_item::RtItem) {
        let item = self.root.make_item(tag, &self.qh, tag);
        let s::rt_root::Request::MakeItem { id, tag: sent } = self.root_request() else { panic!("not make_item") };
        assert_eq!(sent, tag);
        let resource = s::rt_item::RtItem::from_id(&self.dh, id.id()).unwrap();
        assert_eq!(resource.data::<u32>(), Some(&tag));
        (item, resource)
    }

    /// Sends a request to the root made by hand: the backend checks it
    /// against the descriptor and encodes it as it is.
    pub fn raw_request(&self, opcode: u16, args: Vec<Argument<ObjectId, BorrowedFd<'_>>>) {
        let msg = Message { sender_id: self.root.id(), opcode, args: args.into() };
        self.conn.backend().send_request(msg, None, None).expect("the request is encoded");
    }

    /// Sends an event of the root made by hand, likewise.
    pub fn raw_event(&self, opcode: u16, args: Vec<Argument<ObjectId, BorrowedFd<'_>>>) {
        let msg = Message { sender_id: self.s_root.id(), opcode, args: args.into() };
        self.dh.backend_handle().send_event(msg).expect("the event is encoded");
    }
}

/// A message record made by hand.
pub fn message(sender_id: ObjectId, opcode: u16, args: Vec<Argument<ObjectId, OwnedFd>>) -> Message<ObjectId, OwnedFd> {
    Message { sender_id, opcode, args: args.into() }
}

pub fn string_arg<Fd>(bytes: &[u8]) -> Argument<ObjectId, Fd> {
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

/// The longest array that an `arrays` message with a one-byte second array
/// carries: header, two lengths, the array and the other's padded byte make
/// 4096.
pub const LONGEST_ARRAY: usize = 4096 - 8 - 4 - 4 - 4;

/// Strings that cross over unchanged.
pub const STRINGS: &[&str] = &["", "plain", "héllo wörld ✓ 🦀", "\u{FFFD}", "tab\tnew\nline"];
