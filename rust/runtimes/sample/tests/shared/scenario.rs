// Message round trips for the runtime_sample protocol over a socket pair.
// Included by two test crates: rust/runtimes/sample (hand-written code) and
// tests/rust/gen-compile (code from the generators). The includer provides a
// module `p` with the statics WL_REGISTRY_INTERFACE and FOO_ITEM_INTERFACE
// and the modules `client` and `server`.
//
// The fixture's root interface is named wl_registry, and the server side of
// a registry is the runtime's: its generated decoder is not meant to run. So
// here both interfaces are globals the client binds, and the server is the
// backend's `Handle`, whose raw request records the tests decode with the
// generated decoders themselves (the registry's by hand). The one test of
// `Dispatch` routing runs on a `tavisk::Display` serving foo_item alone.
// Client and server share one thread; a `wl_display.sync` ends each
// exchange, so every request before it was handled and every event before
// its answer read.

use std::any::Any;
use std::io::{Read, Write};
use std::os::unix::io::{AsFd, BorrowedFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::Arc;
use std::time::{Duration, Instant};

use mernhold::protocol::{Argument, Message, WEnum};
use mernhold::server::{ClientId, DisconnectReason, Incoming};
use mernhold::Handle;
use mernhold::{ObjectData, ObjectId};
use p::client::{foo_item as c_item, wl_registry as c_reg};
use p::server::{foo_item as s_item, wl_registry as s_reg};
use quorlin::globals::GlobalList;
use quorlin::{Connection, DispatchError, EventQueue, Proxy, QueueHandle};
use tavisk::{DisplayHandle, Resource, ResourceData};

const TIMEOUT: Duration = Duration::from_secs(10);

/// What the client's `Dispatch` implementations got.
#[derive(Debug)]
enum Rec {
    Registry(c_reg::WlRegistry, c_reg::Event),
    Item(c_item::FooItem, c_item::Event),
}

/// Client state. Objects made by the tests carry `u32` or `()` user data;
/// the events of the `u32` ones are noted as `id:data:opcode`.
#[derive(Default)]
struct Client {
    got: Vec<Rec>,
    seen: Vec<String>,
}

/// The user data of a foo_item that destroys itself on its first event.
const DESTROYS_ITSELF: u32 = 7;

impl quorlin::Dispatch<c_item::FooItem, u32> for Client {
    fn event(state: &mut Self, proxy: &c_item::FooItem, event: c_item::Event, data: &u32, conn: &Connection, _: &QueueHandle<Self>) {
        state.seen.push(format!("{}:{data}:{}", proxy.id().protocol_id(), event.opcode()));
        if *data == DESTROYS_ITSELF {
            proxy.destroy();
            // The handler's connection answers as the object is now, not
            // as it was when its event was decoded.
            let alive = conn.object_info(proxy.id()).map(|info| info.alive);
            state.seen.push(format!("alive after destroy: {alive:?}"));
        }
    }
}

impl quorlin::Dispatch<c_item::FooItem, ()> for Client {
    fn event(state: &mut Self, proxy: &c_item::FooItem, event: c_item::Event, _: &(), _: &Connection, _: &QueueHandle<Self>) {
        state.got.push(Rec::Item(proxy.clone(), event));
    }
}

impl quorlin::Dispatch<c_reg::WlRegistry, ()> for Client {
    fn event(state: &mut Self, proxy: &c_reg::WlRegistry, event: c_reg::Event, _: &(), _: &Connection, _: &QueueHandle<Self>) {
        state.got.push(Rec::Registry(proxy.clone(), event));
    }

    fn event_created_child(opcode: u16, qh: &QueueHandle<Self>) -> Option<Arc<dyn ObjectData>> {
        (opcode == c_reg::EVT_ANNOUNCE_OPCODE).then(|| qh.make_data::<c_item::FooItem, ()>(()))
    }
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

/// The client's end of a connection.
struct ClientEnd {
    conn: Connection,
    queue: EventQueue<Client>,
    qh: QueueHandle<Client>,
    state: Client,
}

impl ClientEnd {
    fn new(stream: UnixStream) -> ClientEnd {
        let conn = Connection::from_socket(stream).expect("a connection");
        let queue = conn.new_event_queue();
        let qh = queue.handle();
        ClientEnd { conn, queue, qh, state: Client::default() }
    }

    /// The globals, by the client library's registry helper, whose round
    /// trip blocks: it runs on a thread of its own while `serve` runs here.
    fn globals(&self, mut serve: impl FnMut()) -> GlobalList {
        let conn = self.conn.clone();
        std::thread::scope(|scope| {
            let job = scope.spawn(move || GlobalList::new(&conn));
            let deadline = Instant::now() + TIMEOUT;
            while !job.is_finished() {
                if Instant::now() > deadline {
                    // Ends the blocked round trip, so that the thread ends.
                    let _ = self.conn.as_fd().try_clone_to_owned().map(|fd| UnixStream::from(fd).shutdown(std::net::Shutdown::Both));
                    break;
                }
                serve();
                mernhold::socket::wait(self.conn.as_fd(), true, false, Some(Duration::from_millis(5))).expect("waiting");
            }
            job.join().expect("the registry thread").expect("the registry's round trip")
        })
    }

    /// Carries what either side sent across, `serve` being one turn of the
    /// server; then dispatches the client's events.
    fn exchange(&mut self, mut serve: impl FnMut()) -> Result<(), quorlin::Error> {
        let backend = self.conn.backend();
        let answered = Arc::new(Answered(AtomicBool::new(false)));
        let sync = Message {
            sender_id: backend.display_id(),
            opcode: mernhold::core::display::REQ_SYNC,
            args: mernhold::smallvec::smallvec![Argument::NewId(ObjectId::null())],
        };
        if backend.send_request(sync, Some(answered.clone()), Some((&mernhold::core::WL_CALLBACK_INTERFACE, 1))).is_err() {
            return Err(backend.take_error().expect("an unsent sync has a reason"));
        }
        let deadline = Instant::now() + TIMEOUT;
        while !answered.0.load(Ordering::Acquire) {
            assert!(Instant::now() < deadline, "the server did not answer within {TIMEOUT:?}");
            match self.conn.flush() {
                Err(quorlin::Error::WouldBlock) => {}
                other => other?,
            }
            serve();
            let guard = self.conn.prepare_read()?;
            if guard.wait(Some(Duration::from_millis(50))).expect("waiting for the socket") {
                guard.read()?;
            }
        }
        self.queue.dispatch_pending(&mut self.state).map(|_| ())
    }
}

/// No handler: requests are read as raw records here, not dispatched.
static RAW: () = ();

/// The user data of a server-side object of type `R`.
fn data<R: 'static>(label: &'static str) -> Arc<dyn Any + Send + Sync> {
    Arc::new(ResourceData::<R, &'static str>::new(label))
}

/// The server's end: the backend's handle, with what it handed out.
struct ServerEnd {
    handle: Handle,
    client: ClientId,
    /// User data of the foo_items that requests create.
    label: &'static str,
    /// Raw records of the requests, in order.
    requests: Vec<Message<ObjectId, OwnedFd>>,
    bound: Vec<ObjectId>,
    destroyed: Vec<(ObjectId, &'static str)>,
    disconnected: Vec<DisconnectReason>,
}

impl ServerEnd {
    /// One turn: read, hand out, initialise new objects, flush.
    fn serve(&mut self) {
        self.handle.read_clients().expect("reading the clients");
        while let Some(incoming) = self.handle.next_incoming() {
            match incoming {
                Incoming::Request { msg, created, .. } => {
                    for id in created {
                        self.handle.init_object(&id, data::<s_item::FooItem>(self.label), &RAW).expect("a new object");
                    }
                    self.requests.push(msg);
                }
                Incoming::Bind { object, .. } => {
                    let data = if object.interface().name == "foo_item" { data::<s_item::FooItem>("bound") } else { data::<s_reg::WlRegistry>("bound") };
                    self.handle.init_object(&object, data, &RAW).expect("a bound object");
                    self.bound.push(object);
                }
                Incoming::Destroyed { object, data, .. } => {
                    let label = data.downcast_ref::<ResourceData<s_item::FooItem, &'static str>>().map_or("", |d| d.udata);
                    self.destroyed.push((object, label));
                }
                Incoming::Disconnected { reason, .. } => self.disconnected.push(reason),
            }
        }
        self.handle.flush_clients();
    }
}

struct Pair {
    client: ClientEnd,
    server: ServerEnd,
    globals: GlobalList,
    conn: Connection,
    dh: DisplayHandle,
    qh: QueueHandle<Client>,
    /// The fixture's root, bound at version 1.
    registry: c_reg::WlRegistry,
    s_registry: s_reg::WlRegistry,
}

fn pair() -> Pair {
    let handle = Handle::new().expect("a server");
    let (server_end, client_end) = UnixStream::pair().expect("socketpair");
    let client_id = handle.insert_client(server_end, Arc::new(())).expect("a client");
    handle.create_global(&p::WL_REGISTRY_INTERFACE, 1, Arc::new(()), &RAW, None);
    handle.create_global(&p::FOO_ITEM_INTERFACE, 3, Arc::new(()), &RAW, None);
    let dh = DisplayHandle::from(handle.clone());
    let mut server = ServerEnd {
        handle,
        client: client_id,
        label: "created",
        requests: Vec::new(),
        bound: Vec::new(),
        destroyed: Vec::new(),
        disconnected: Vec::new(),
    };
    let mut client = ClientEnd::new(client_end);
    let globals = client.globals(|| server.serve());
    let registry: c_reg::WlRegistry = globals.bind(&client.qh, 1..=1, ()).expect("binding the root");
    client.exchange(|| server.serve()).expect("the bind");
    let s_registry = s_reg::WlRegistry::from_id(&dh, server.bound.pop().expect("the server saw the bind")).unwrap();
    let (conn, qh) = (client.conn.clone(), client.qh.clone());
    Pair { client, server, globals, conn, dh, qh, registry, s_registry }
}

impl Pair {
    fn exchange(&mut self) -> Result<(), quorlin::Error> {
        let server = &mut self.server;
        self.client.exchange(|| server.serve())
    }

    /// The raw records of the requests sent since the last call.
    fn requests(&mut self) -> Vec<Message<ObjectId, OwnedFd>> {
        self.exchange().expect("the exchange");
        std::mem::take(&mut self.server.requests)
    }

    /// The events sent since the last call, decoded by the client.
    fn events(&mut self) -> Vec<Rec> {
        self.exchange().expect("the exchange");
        std::mem::take(&mut self.client.state.got)
    }

    /// The one request sent.
    fn one_request(&mut self) -> Message<ObjectId, OwnedFd> {
        let mut msgs = self.requests();
        assert_eq!(msgs.len(), 1, "{msgs:?}");
        msgs.pop().unwrap()
    }

    /// The one event sent, for a foo_item.
    fn one_item_event(&mut self) -> (c_item::FooItem, c_item::Event) {
        let mut got = self.events();
        assert_eq!(got.len(), 1, "{got:?}");
        let Some(Rec::Item(target, event)) = got.pop() else { panic!("not for a foo_item") };
        (target, event)
    }

    /// Binds the foo_item global at `version` and returns both ends.
    fn bind_item(&mut self, version: u32) -> (c_item::FooItem, s_item::FooItem) {
        let item: c_item::FooItem = self.globals.bind(&self.qh, version..=version, ()).unwrap();
        self.exchange().unwrap();
        let resource = s_item::FooItem::from_id(&self.dh, self.server.bound.pop().unwrap()).unwrap();
        assert_eq!((item.version(), resource.version(), resource.data::<&str>()), (version, version, Some(&"bound")));
        (item, resource)
    }

    /// Writes `bytes` (and `fds`) on the client's socket as they are,
    /// past the client library's encoder.
    fn write_raw(&self, bytes: &[u8], fds: &[BorrowedFd<'_>]) {
        let sent = mernhold::socket::send_with_fds(self.conn.as_fd(), bytes, fds).expect("sending raw bytes");
        assert_eq!(sent, bytes.len());
    }
}

/// The bytes of one message: header, then the argument words.
fn raw_message(object: u32, opcode: u16, words: &[u32]) -> Vec<u8> {
    let size = 8 + 4 * words.len() as u32;
    let mut bytes = Vec::new();
    for word in [object, size << 16 | u32::from(opcode)].iter().chain(words) {
        bytes.extend_from_slice(&word.to_ne_bytes());
    }
    bytes
}

/// A string argument's words: length with the nul, then the padded bytes.
fn string_words(s: &str) -> Vec<u32> {
    let mut bytes = s.as_bytes().to_vec();
    bytes.push(0);
    let mut words = vec![bytes.len() as u32];
    bytes.resize(bytes.len().div_ceil(4) * 4, 0);
    words.extend(bytes.chunks(4).map(|c| u32::from_ne_bytes([c[0], c[1], c[2], c[3]])));
    words
}

fn socket_pair() -> (UnixStream, UnixStream) {
    UnixStream::pair().expect("socketpair")
}

/// Writes through `sent` (a descriptor that crossed over) and reads the bytes
/// back from `peer`, showing that both ends still talk to each other.
fn assert_connected(sent: OwnedFd, peer: &mut UnixStream) {
    UnixStream::from(sent).write_all(b"ping").unwrap();
    let mut buf = [0u8; 4];
    peer.read_exact(&mut buf).unwrap();
    assert_eq!(&buf, b"ping");
}

#[test]
fn typed_constructor_creates_the_object_on_both_sides() {
    let mut t = pair();
    let item = t.registry.create_item("first".into(), &t.qh, 11u32);
    assert_eq!(item.id().protocol_id(), t.registry.id().protocol_id() + 1, "the lowest free id");
    assert_eq!(item.id().interface().name, "foo_item");
    assert_eq!(item.version(), 1, "a typed child takes its parent's version");
    assert_eq!(item.data::<u32>(), Some(&11));
    assert_eq!(item.data::<u64>(), None);
    item.set_mode(c_item::Mode::Flipped90);

    t.server.label = "server side";
    let mut msgs = t.requests().into_iter();
    // The registry's requests are left to the runtime: read the raw record.
    let create = msgs.next().unwrap();
    assert_eq!(create.sender_id, t.s_registry.id());
    assert_eq!(create.opcode, c_reg::REQ_CREATE_ITEM_OPCODE);
    let (Argument::NewId(id), Argument::Str(Some(label))) = (&create.args[0], &create.args[1]) else { panic!("{create:?}") };
    assert_eq!(label.to_str().unwrap(), "first");
    assert_eq!(id.protocol_id(), item.id().protocol_id());
    let info = t.dh.object_info(id.clone()).unwrap();
    assert_eq!((info.interface.name, info.version), ("foo_item", 1));

    let resource = s_item::FooItem::from_id(&t.dh, id.clone()).unwrap();
    assert_eq!(resource.data::<&str>(), Some(&"server side"));

    let (target, request) = s_item::FooItem::parse_request(&t.dh, msgs.next().unwrap()).unwrap();
    assert_eq!(target, resource);
    assert!(matches!(request, s_item::Request::SetMode { mode: WEnum::Value(s_item::Mode::Flipped90) }), "{request:?}");
    assert!(msgs.next().is_none());
}

#[test]
fn untyped_new_id_takes_interface_and_version_from_the_message() {
    let mut t = pair();
    let item: c_item::FooItem = t.registry.bind(42, 3, &t.qh, ());
    assert_eq!(item.version(), 3);
    let bind = t.one_request();
    assert_eq!(bind.opcode, c_reg::REQ_BIND_OPCODE);
    match &bind.args[..] {
        [Argument::Uint(42), Argument::Str(Some(name)), Argument::Uint(3), Argument::NewId(id)] => {
            assert_eq!(name.to_str().unwrap(), "foo_item");
            assert_eq!(id.protocol_id(), item.id().protocol_id());
            assert_eq!(t.dh.object_info(id.clone()).unwrap().version, 3);
        }
        other => panic!("{other:?}"),
    }
}

#[test]
fn request_arguments_cross_over() {
    let mut t = pair();
    let (item, resource) = t.bind_item(2);
    let (other, other_resource) = t.bind_item(3);
    let (mut local, remote) = socket_pair();

    item.attach(remote.as_fd(), 1.5, vec![1, 2, 3], Some(&other), c_item::Caps::Read | c_item::Caps::Write);
    item.attach(remote.as_fd(), -0.25, Vec::new(), None, c_item::Caps::empty());
    drop(remote);
    let mut msgs = t.requests().into_iter();

    let (target, request) = s_item::FooItem::parse_request(&t.dh, msgs.next().unwrap()).unwrap();
    assert_eq!(target, resource);
    assert_eq!(target.data::<&str>(), Some(&"bound"));
    let s_item::Request::Attach { fd, offset, data, peer, caps } = request else { panic!("{request:?}") };
    assert_eq!((offset, data), (1.5, vec![1, 2, 3]));
    assert_eq!(peer, Some(other_resource));
    assert_eq!(caps, WEnum::Value(s_item::Caps::Read | s_item::Caps::Write));
    assert_connected(fd, &mut local);

    let (_, request) = s_item::FooItem::parse_request(&t.dh, msgs.next().unwrap()).unwrap();
    let s_item::Request::Attach { fd, offset, data, peer, caps } = request else { panic!("{request:?}") };
    assert_eq!((offset, data, peer, caps), (-0.25, vec![], None, WEnum::Value(s_item::Caps::empty())));
    assert_connected(fd, &mut local);
}

#[test]
fn requests_above_the_object_version_are_not_sent() {
    let mut t = pair();
    let item = t.registry.create_item("v1".into(), &t.qh, 0u32);
    let _ = t.requests();
    let (_local, remote) = socket_pair();
    item.attach(remote.as_fd(), 0.0, vec![], None, c_item::Caps::Read);
    // Not sent, and the next dispatch says why.
    let refused = t.exchange().unwrap_err();
    assert!(matches!(&refused, quorlin::Error::Request { reason: quorlin::RequestError::AboveVersion { .. }, .. }), "{refused}");
    assert!(refused.to_string().contains("version"), "{refused}");
    assert!(t.server.requests.is_empty());
}

#[test]
fn events_cross_over_with_server_created_objects() {
    let mut t = pair();
    let (item, resource) = t.bind_item(3);
    let announced = t.server.handle.create_object(t.server.client, &p::FOO_ITEM_INTERFACE, 1, data::<s_item::FooItem>("announced"), &RAW).unwrap();
    let announced = s_item::FooItem::from_id(&t.dh, announced).unwrap();
    assert!(announced.id().protocol_id() >= 0xff00_0000);
    t.s_registry.announce(&announced, 5);

    let got = t.events();
    let [Rec::Registry(target, c_reg::Event::Announce { item: new_item, name })] = <[Rec; 1]>::try_from(got).unwrap() else { panic!() };
    assert_eq!(target, t.registry);
    assert_eq!(name, 5);
    assert_eq!(new_item.id().protocol_id(), announced.id().protocol_id());
    assert_eq!(new_item.version(), 1);

    resource.changed(s_item::Mode::Normal, None, None);
    resource.changed(s_item::Mode::Flipped90, Some("title".into()), Some(vec![9, 8]));
    let (local, mut remote) = socket_pair();
    resource.got_fd(local.as_fd(), -2.5, &announced);
    drop(local);
    let mut got = t.events().into_iter().map(|rec| match rec {
        Rec::Item(target, event) => {
            assert_eq!(target, item);
            event
        }
        other => panic!("{other:?}"),
    });

    let event = got.next().unwrap();
    assert!(matches!(event, c_item::Event::Changed { mode: WEnum::Value(c_item::Mode::Normal), title: None, data: None }), "{event:?}");
    let c_item::Event::Changed { mode, title, data } = got.next().unwrap() else { panic!() };
    assert_eq!((mode, title.as_deref(), data), (WEnum::Value(c_item::Mode::Flipped90), Some("title"), Some(vec![9, 8])));
    let c_item::Event::GotFd { fd, ratio, other } = got.next().unwrap() else { panic!() };
    assert_eq!((ratio, other), (-2.5, new_item));
    assert_connected(fd, &mut remote);
}

#[test]
fn destructor_ends_the_object_on_both_sides() {
    let mut t = pair();
    let (item, resource) = t.bind_item(1);
    item.destroy();
    assert!(!item.is_alive());
    item.set_mode(c_item::Mode::Normal);
    // Not sent to a dead object; the next dispatch says so.
    let refused = t.exchange().unwrap_err();
    assert!(matches!(&refused, quorlin::Error::Request { reason: quorlin::RequestError::Destroyed, .. }), "{refused}");
    let mut msgs = std::mem::take(&mut t.server.requests);
    assert_eq!(msgs.len(), 1, "{msgs:?}");
    let (target, request) = s_item::FooItem::parse_request(&t.dh, msgs.pop().unwrap()).unwrap();
    assert_eq!(target, resource);
    assert!(matches!(request, s_item::Request::Destroy), "{request:?}");
    assert!(!resource.is_alive());
    // The server reports it destroyed, with its data.
    assert_eq!(t.server.destroyed, [(resource.id(), "bound")]);

    // A request for it that was in flight is dropped unread. The C library
    // forgets a client's id at once and calls such a request an error.
    t.write_raw(&raw_message(item.id().protocol_id(), c_item::REQ_SET_MODE_OPCODE, &[0]), &[]);
    if cfg!(feature = "c-backend") {
        let quorlin::Error::Protocol(error) = t.exchange().unwrap_err() else { panic!("not a protocol error") };
        assert_eq!((error.object_id, error.code), (1, mernhold::core::display::ERROR_INVALID_OBJECT), "{error}");
    } else {
        t.exchange().unwrap();
        assert!(t.server.disconnected.is_empty());
    }
    assert!(t.server.requests.is_empty());
}

#[test]
fn constructors_without_a_connection_give_inert_proxies() {
    let t = pair();
    let registry = t.registry.clone();
    let qh = t.qh.clone();
    drop(t);
    let item = registry.create_item("gone".into(), &qh, 1u32);
    assert!(item.id().is_null());
    assert_eq!(item.version(), 0);
    assert!(item.backend().upgrade().is_none());
    item.set_mode(c_item::Mode::Normal); // silently dropped
}

#[test]
fn decoders_answer_mismatches_with_bad_message() {
    let mut t = pair();
    let (item, resource) = t.bind_item(3);
    let bad = |sender_id: ObjectId, opcode| DispatchError::BadMessage { sender_id, interface: "foo_item", opcode };

    let unknown = Message { sender_id: item.id(), opcode: 9, args: Default::default() };
    assert_eq!(c_item::FooItem::parse_event(&t.conn, unknown).unwrap_err(), bad(item.id(), 9));
    let wrong_kind = Message { sender_id: resource.id(), opcode: 0, args: [Argument::Int(1)].into_iter().collect() };
    assert_eq!(s_item::FooItem::parse_request(&t.dh, wrong_kind).unwrap_err(), bad(resource.id(), 0));
    let missing = Message { sender_id: resource.id(), opcode: 0, args: Default::default() };
    assert_eq!(s_item::FooItem::parse_request(&t.dh, missing).unwrap_err(), bad(resource.id(), 0));
    // An object argument of another interface does not become a foo_item.
    let (_local, remote) = socket_pair();
    let foreign = Message {
        sender_id: item.id(),
        opcode: c_item::EVT_GOT_FD_OPCODE,
        args: [Argument::Fd(remote.into()), Argument::Fixed(0), Argument::Object(t.registry.id())].into_iter().collect(),
    };
    assert_eq!(c_item::FooItem::parse_event(&t.conn, foreign).unwrap_err(), bad(item.id(), 1));
}

#[test]
fn receiving_checks_messages_against_the_descriptors() {
    use mernhold::core::display::{ERROR_INVALID_METHOD, ERROR_INVALID_OBJECT};
    // (bytes for the registry `r` and a foo_item `i`, with an fd?, the
    // object and code of the error, a phrase of its message, the phrase
    // the C library says instead: it names the request only, and reports
    // every error about the display)
    type Case = (fn(u32, u32) -> Vec<u8>, bool, fn(u32, u32) -> u32, u32, &'static str, &'static str);
    let cases: &[Case] = &[
        (|_, _| raw_message(77, 0, &[]), false, |_, _| 1, ERROR_INVALID_OBJECT, "invalid object 77", "invalid object 77"),
        (|r, _| raw_message(r, 5, &[]), false, |r, _| r, ERROR_INVALID_METHOD, "invalid method 5", "invalid method 5"),
        // create_item(new_id, label) without its label
        (|r, _| raw_message(r, 0, &[50]), false, |_, _| 1, ERROR_INVALID_METHOD, "ends inside argument 1", "create_item"),
        (|r, _| raw_message(r, 0, &[50, 0]), false, |_, _| 1, ERROR_INVALID_METHOD, "argument 1 must not be null", "create_item"),
        (|r, _| raw_message(r, 0, &[&[0][..], &string_words("x")].concat()), false, |_, _| 1, ERROR_INVALID_METHOD, "argument 0 must not be null", "create_item"),
        (|r, i| raw_message(r, 0, &[&[i][..], &string_words("x")].concat()), false, |_, _| 1, ERROR_INVALID_METHOD, "already in use", "create_item"),
        (|r, _| raw_message(r, 0, &[&[50][..], &string_words("x"), &[7]].concat()), false, |_, _| 1, ERROR_INVALID_METHOD, "4 bytes left", "create_item"),
        // attach(fd, fixed, array, peer, caps) with the registry as its peer
        (|r, i| raw_message(i, 1, &[0, 0, r, 0]), true, |_, _| 1, ERROR_INVALID_METHOD, "argument 3 is a wl_registry, not a foo_item", "attach"),
        // ...and without its descriptor
        (|r, i| raw_message(i, 1, &[0, 0, r, 0]), false, |_, _| 1, ERROR_INVALID_METHOD, "file descriptors", "attach"),
    ];
    for (bytes, with_fd, object, code, phrase, c_phrase) in cases {
        let (object, phrase): (fn(u32, u32) -> u32, _) = if cfg!(feature = "c-backend") { (|_, _| 1, c_phrase) } else { (*object, phrase) };
        let mut t = pair();
        let (item, _) = t.bind_item(3);
        let (r, i) = (t.registry.id().protocol_id(), item.id().protocol_id());
        let (_local, remote) = socket_pair();
        let fds = if *with_fd { vec![remote.as_fd()] } else { vec![] };
        t.write_raw(&bytes(r, i), &fds);
        let error = t.exchange().unwrap_err();
        let quorlin::Error::Protocol(error) = error else { panic!("{phrase}: {error:?}") };
        assert_eq!((error.object_id, error.code), (object(r, i), *code), "{phrase}: {error}");
        assert!(error.message.contains(phrase), "{phrase}: {error}");
        // The server dropped the client for it, and nothing it sent reached
        // the program.
        assert!(matches!(&t.server.disconnected[..], [DisconnectReason::ProtocolError(e)] if *e == error), "{:?}", t.server.disconnected);
        assert!(t.server.requests.is_empty());
    }
}

#[test]
fn bytes_after_the_last_argument() {
    // set_mode(mode) with a word too many: an error on the wire backend;
    // the C library reads the arguments it knows and ignores the rest.
    let mut t = pair();
    let (item, _) = t.bind_item(3);
    t.write_raw(&raw_message(item.id().protocol_id(), c_item::REQ_SET_MODE_OPCODE, &[1, 7]), &[]);
    let result = t.exchange();
    if cfg!(feature = "c-backend") {
        result.unwrap();
        let msgs = std::mem::take(&mut t.server.requests);
        let [msg] = &msgs[..] else { panic!("{msgs:?}") };
        assert!(matches!(msg.args[..], [Argument::Uint(1)]), "{msg:?}");
    } else {
        let quorlin::Error::Protocol(error) = result.unwrap_err() else { panic!("not a protocol error") };
        assert!(error.message.contains("4 bytes left"), "{error}");
    }
}

#[test]
fn dispatch_hands_events_and_requests_to_the_state_with_user_data() {
    #[derive(Default)]
    struct Server {
        seen: Vec<String>,
        bound: Vec<s_item::FooItem>,
    }

    impl tavisk::GlobalDispatch<s_item::FooItem, ()> for Server {
        fn bind(state: &mut Self, _: &DisplayHandle, _: &tavisk::Client, resource: tavisk::New<s_item::FooItem>, _: &(), init: &mut tavisk::DataInit<'_, Self>) {
            state.bound.push(init.init(resource, "res"));
        }
    }

    impl tavisk::Dispatch<s_item::FooItem, &'static str> for Server {
        fn request(
            state: &mut Self,
            _: &tavisk::Client,
            _: &s_item::FooItem,
            request: s_item::Request,
            data: &&'static str,
            _: &DisplayHandle,
            _: &mut tavisk::DataInit<'_, Self>,
        ) {
            state.seen.push(format!("{data}:{}", request.opcode()));
        }
    }

    fn turn(display: &mut tavisk::Display<Server>, server: &mut Server) {
        display.dispatch_clients(server).unwrap();
        display.flush_clients();
    }

    let mut display = tavisk::Display::<Server>::new().unwrap();
    let dh = display.handle();
    dh.create_global::<Server, s_item::FooItem, ()>(3, ());
    let (_, stream) = dh.insert_client_pair(Arc::new(())).unwrap();
    let mut client = ClientEnd::new(stream);
    let mut server = Server::default();
    let globals = client.globals(|| turn(&mut display, &mut server));
    let item: c_item::FooItem = globals.bind(&client.qh, 1..=3, 99u32).unwrap();
    client.exchange(|| turn(&mut display, &mut server)).unwrap();

    item.set_mode(c_item::Mode::Normal);
    client.exchange(|| turn(&mut display, &mut server)).unwrap();
    assert_eq!(server.seen, ["res:0"]);

    server.bound[0].changed(s_item::Mode::Normal, None, None);
    client.exchange(|| turn(&mut display, &mut server)).unwrap();
    assert_eq!(client.state.seen, [format!("{}:99:0", item.id().protocol_id())]);
}

#[test]
fn a_handler_sees_its_object_as_it_is_after_decoding() {
    let mut t = pair();
    let item: c_item::FooItem = t.globals.bind(&t.qh, 1..=1, DESTROYS_ITSELF).unwrap();
    t.exchange().unwrap();
    let resource = s_item::FooItem::from_id(&t.dh, t.server.bound.pop().unwrap()).unwrap();
    resource.changed(s_item::Mode::Normal, None, None);
    resource.changed(s_item::Mode::Normal, None, None);
    t.exchange().unwrap();
    // The second event, queued before the destruction, is not handed on.
    assert_eq!(t.client.state.seen, [format!("{}:7:0", item.id().protocol_id()), "alive after destroy: Ok(false)".into()]);
}

#[test]
fn undefined_enum_values_and_flag_bits_arrive_as_unknown() {
    let mut t = pair();
    let (item, resource) = t.bind_item(3);
    let changed = Message {
        sender_id: resource.id(),
        opcode: s_item::EVT_CHANGED_OPCODE,
        args: [Argument::Int(7), Argument::Str(None), Argument::Array(Box::default())].into_iter().collect(),
    };
    t.server.handle.send_event(changed).unwrap();
    let (_, event) = t.one_item_event();
    assert!(matches!(event, c_item::Event::Changed { mode: WEnum::Unknown(7), .. }), "{event:?}");

    let (_local, remote) = socket_pair();
    let attach = Message {
        sender_id: item.id(),
        opcode: c_item::REQ_ATTACH_OPCODE,
        args: [Argument::Fd(remote.as_fd()), Argument::Fixed(256), Argument::Array(Box::default()), Argument::Object(ObjectId::null()), Argument::Uint(4 | 1)]
            .into_iter()
            .collect(),
    };
    t.conn.backend().send_request(attach, None, None).unwrap();
    let msg = t.one_request();
    let (_, request) = s_item::FooItem::parse_request(&t.dh, msg).unwrap();
    let s_item::Request::Attach { caps, offset, .. } = request else { panic!("{request:?}") };
    assert_eq!((caps, offset), (WEnum::Unknown(5), 1.0));
}

#[test]
fn weak_references_and_identity() {
    let mut t = pair();
    let (item, resource) = t.bind_item(3);
    let weak = item.downgrade();
    assert!(item == weak);
    assert_eq!(weak.upgrade().unwrap(), item);
    assert_eq!(resource.downgrade().upgrade().unwrap(), resource);
    let mut set = std::collections::HashSet::new();
    set.insert(item.clone());
    assert!(set.contains(&item.id()), "a proxy borrows as its id");
    // Descriptors that name themselves print without recursing.
    assert!(format!("{:?}", p::FOO_ITEM_INTERFACE).contains("arg_interfaces: [\"foo_item\"]"));
}

#[test]
fn a_sync_is_answered_after_the_events_its_earlier_requests_caused() {
    // A bare client: get_registry (2), bind foo_item (global 2) as 3,
    // set_mode on it, then sync (4), all in one write. The server answers
    // set_mode with an event; the sync's done must come after it, as a
    // round trip promises (the C library would answer the sync while
    // decoding, before the program saw set_mode).
    let handle = Handle::new().unwrap();
    let (server_end, client) = UnixStream::pair().unwrap();
    handle.insert_client(server_end, Arc::new(())).unwrap();
    handle.create_global(&p::WL_REGISTRY_INTERFACE, 1, Arc::new(()), &RAW, None);
    handle.create_global(&p::FOO_ITEM_INTERFACE, 1, Arc::new(()), &RAW, None);
    let bind = [&[2][..], &string_words("foo_item"), &[1, 3]].concat();
    let bytes = [raw_message(1, 1, &[2]), raw_message(2, 0, &bind), raw_message(3, c_item::REQ_SET_MODE_OPCODE, &[0]), raw_message(1, 0, &[4])].concat();
    (&client).write_all(&bytes).unwrap();
    assert!(handle.wait(Some(TIMEOUT)).unwrap());
    let mut answered = false;
    let deadline = Instant::now() + TIMEOUT;
    while !answered {
        assert!(Instant::now() < deadline, "no set_mode in time");
        handle.read_clients().unwrap();
        while let Some(incoming) = handle.next_incoming() {
            match incoming {
                Incoming::Bind { object, .. } => handle.init_object(&object, data::<s_item::FooItem>("bound"), &RAW).unwrap(),
                Incoming::Request { msg, .. } => {
                    let changed = Message {
                        sender_id: msg.sender_id,
                        opcode: s_item::EVT_CHANGED_OPCODE,
                        args: [Argument::Int(1), Argument::Str(None), Argument::Array(Box::default())].into_iter().collect(),
                    };
                    handle.send_event(changed).unwrap();
                    answered = true;
                }
                other => panic!("{other:?}"),
            }
        }
    }
    handle.flush_clients();
    // The senders of what came back, in order, up to the sync's done.
    client.set_read_timeout(Some(TIMEOUT)).unwrap();
    let (mut got, mut senders) = (Vec::new(), Vec::new());
    while !senders.contains(&4) {
        let mut chunk = [0u8; 4096];
        let n = (&client).read(&mut chunk).unwrap();
        assert!(n > 0, "closed: {senders:?}");
        got.extend_from_slice(&chunk[..n]);
        senders.clear();
        let mut at = 0;
        while at + 8 <= got.len() {
            let word = |i: usize| u32::from_ne_bytes(got[i..i + 4].try_into().unwrap());
            let size = (word(at + 4) >> 16) as usize;
            if size < 8 || at + size > got.len() {
                break;
            }
            senders.push(word(at));
            at += size;
        }
    }
    let changed = senders.iter().position(|&s| s == 3);
    assert!(changed.is_some_and(|c| c < senders.iter().position(|&s| s == 4).unwrap()), "{senders:?}");
}

/// What only the backend over the C server library has: its C pointers,
/// resources that C code made, and the refusals of what the library would
/// abort on or could not marshal.
#[cfg(feature = "c-backend")]
mod c_library {
    use super::*;
    use mernhold::protocol::Interface;
    use mernhold::server::SendError;
    use mernhold::wire::WireError;
    use std::ffi::c_void;

    #[link(name = "libwayland-server.so.0", kind = "dylib", modifiers = "+verbatim")]
    extern "C" {
        fn wl_resource_create(client: *mut c_void, interface: *const mernhold::protocol::wl_interface, version: i32, id: u32) -> *mut c_void;
        fn wl_resource_get_client(resource: *mut c_void) -> *mut c_void;
        fn wl_resource_get_id(resource: *mut c_void) -> u32;
        fn wl_client_get_display(client: *mut c_void) -> *mut c_void;
    }

    /// A resource that C code makes for the client of `on`, in the
    /// server's id range.
    fn c_resource(on: *mut c_void, table: &'static mernhold::protocol::wl_interface) -> *mut c_void {
        // SAFETY: `on` is a live resource of ours; the table is static.
        let made = unsafe { wl_resource_create(wl_resource_get_client(on), table, 1, 0) };
        assert!(!made.is_null());
        made
    }

    #[test]
    fn c_pointers_and_a_resource_that_c_code_made() {
        let mut t = pair();
        let (_item, resource) = t.bind_item(1);
        let at = t.dh.resource_ptr(&resource).unwrap();
        // SAFETY: a live resource, and its live client.
        unsafe {
            assert_eq!(wl_resource_get_id(at), resource.id().protocol_id());
            assert_eq!(wl_client_get_display(wl_resource_get_client(at)), t.dh.display_ptr());
        }

        // C code makes a foo_item; ours from then on, it is announced to
        // the client, whose requests to it reach the server with our data.
        let made = c_resource(at, p::FOO_ITEM_INTERFACE.c_ptr.unwrap());
        // SAFETY: `made` is live.
        let adopted = unsafe { t.server.handle.adopt_resource(made, &p::FOO_ITEM_INTERFACE, data::<s_item::FooItem>("adopted"), &RAW) }.unwrap();
        assert_eq!(t.server.handle.resource_ptr(&adopted), Ok(made));
        let s_adopted = s_item::FooItem::from_id(&t.dh, adopted.clone()).unwrap();
        assert_eq!(s_adopted.data::<&str>(), Some(&"adopted"));
        t.s_registry.announce(&s_adopted, 5);
        let got = t.events();
        let [Rec::Registry(_, c_reg::Event::Announce { item, name: 5 })] = &got[..] else { panic!("{got:?}") };
        item.set_mode(c_item::Mode::Flipped90);
        let msg = t.one_request();
        assert_eq!((msg.sender_id, msg.opcode), (adopted.clone(), c_item::REQ_SET_MODE_OPCODE));

        // Refused: twice, one of ours, one of another interface.
        let registry_made = c_resource(at, p::WL_REGISTRY_INTERFACE.c_ptr.unwrap());
        for (what, ptr) in [("adopted already", made), ("ours from the start", at), ("another interface", registry_made)] {
            // SAFETY: each is live.
            let refused = unsafe { t.server.handle.adopt_resource(ptr, &p::FOO_ITEM_INTERFACE, data::<s_item::FooItem>("x"), &RAW) };
            assert!(refused.is_err(), "{what}");
        }

        // A destroyed resource has no pointer any more.
        t.dh.destroy_resource(&s_adopted).unwrap();
        assert!(t.dh.resource_ptr(&s_adopted).is_err());
        t.exchange().unwrap();
        assert_eq!(t.server.destroyed, [(adopted, "adopted")]);
    }

    #[test]
    fn the_server_library_adopts_with_its_dispatch() {
        #[derive(Default)]
        struct Server {
            bound: Vec<s_item::FooItem>,
            destroyed: Vec<&'static str>,
        }
        impl tavisk::GlobalDispatch<s_item::FooItem, ()> for Server {
            fn bind(state: &mut Self, _: &DisplayHandle, _: &tavisk::Client, resource: tavisk::New<s_item::FooItem>, _: &(), init: &mut tavisk::DataInit<'_, Self>) {
                state.bound.push(init.init(resource, "bound"));
            }
        }
        impl tavisk::Dispatch<s_item::FooItem, &'static str> for Server {
            fn request(_: &mut Self, _: &tavisk::Client, _: &s_item::FooItem, _: s_item::Request, _: &&'static str, _: &DisplayHandle, _: &mut tavisk::DataInit<'_, Self>) {}
            fn destroyed(state: &mut Self, _: ClientId, _: &s_item::FooItem, data: &&'static str) {
                state.destroyed.push(data);
            }
        }
        let mut display = tavisk::Display::<Server>::new().unwrap();
        let dh = display.handle();
        assert_eq!(display.display_ptr(), dh.display_ptr());
        dh.create_global::<Server, s_item::FooItem, ()>(3, ());
        let (_, stream) = dh.insert_client_pair(Arc::new(())).unwrap();
        let mut client = ClientEnd::new(stream);
        let mut server = Server::default();
        let mut turn = |server: &mut Server| {
            display.dispatch_clients(server).unwrap();
            display.flush_clients();
        };
        let globals = client.globals(|| turn(&mut server));
        let _item: c_item::FooItem = globals.bind(&client.qh, 1..=3, 0u32).unwrap();
        client.exchange(|| turn(&mut server)).unwrap();

        let made = c_resource(dh.resource_ptr(&server.bound[0]).unwrap(), p::FOO_ITEM_INTERFACE.c_ptr.unwrap());
        // SAFETY: `made` is live.
        let adopted = unsafe { dh.adopt_resource::<s_item::FooItem, &'static str, Server>(made, "adopted") }.unwrap();
        assert_eq!((adopted.data::<&str>(), dh.resource_ptr(&adopted)), (Some(&"adopted"), Ok(made)));
        dh.destroy_resource(&adopted).unwrap();
        client.exchange(|| turn(&mut server)).unwrap();
        assert_eq!(server.destroyed, ["adopted"]);
    }

    /// `foo_item` without its C tables.
    static NO_TABLES: Interface = Interface {
        name: "foo_item",
        version: 3,
        requests: p::FOO_ITEM_INTERFACE.requests,
        events: p::FOO_ITEM_INTERFACE.events,
        c_ptr: None,
    };

    #[test]
    fn descriptors_without_c_tables_are_refused_where_first_used() {
        let mut t = pair();
        let global = t.server.handle.create_global(&NO_TABLES, 1, Arc::new(()), &RAW, None);
        assert!(t.server.handle.global_info(global).is_err(), "no global is made");
        let object = t.server.handle.create_object(t.server.client, &NO_TABLES, 1, data::<s_item::FooItem>("x"), &RAW);
        assert!(object.is_err());
        let (_item, resource) = t.bind_item(1);
        let made = c_resource(t.dh.resource_ptr(&resource).unwrap(), p::FOO_ITEM_INTERFACE.c_ptr.unwrap());
        // SAFETY: `made` is live.
        assert!(unsafe { t.server.handle.adopt_resource(made, &NO_TABLES, data::<s_item::FooItem>("x"), &RAW) }.is_err());
        // The client was never told of the global and is served on.
        t.exchange().unwrap();
        assert!(t.server.disconnected.is_empty());
    }

    #[test]
    fn events_the_c_library_cannot_marshal_are_refused_first() {
        let mut t = pair();
        let (_item, resource) = t.bind_item(1);
        let dead = t.server.handle.create_object(t.server.client, &p::FOO_ITEM_INTERFACE, 1, data::<s_item::FooItem>("x"), &RAW).unwrap();
        t.server.handle.destroy_object(&dead).unwrap();
        let fd = std::fs::File::open("/dev/null").unwrap();
        let long = "x".repeat(5000);
        let id = resource.id();
        let text = |s: &str| Argument::Str(Some(Box::new(std::ffi::CString::new(s).unwrap())));
        // changed(mode: int, title: ?string, data: ?array),
        // got_fd(fd, ratio: fixed, other: object)
        type Args<'a> = Vec<Argument<ObjectId, BorrowedFd<'a>>>;
        type Case<'a> = (&'static str, u16, Args<'a>, fn(&SendError) -> bool);
        // Each refused with the reason the wire backend gives for it.
        let cases: Vec<Case<'_>> = vec![
            ("an opcode without event", 7, vec![], |e| matches!(e, SendError::UnknownEvent { opcode: 7, .. })),
            ("too few arguments", 0, vec![Argument::Int(0)], |e| {
                matches!(e, SendError::Encode(WireError::ArgumentCount { expected: 3, found: 1 }))
            }),
            ("an argument of another kind", 0, vec![Argument::Uint(0), text("t"), Argument::Array(Box::default())], |e| {
                matches!(e, SendError::Encode(WireError::ArgumentKind { index: 0 }))
            }),
            ("null where not allowed", 1, vec![Argument::Fd(fd.as_fd()), Argument::Fixed(0), Argument::Object(ObjectId::null())], |e| {
                matches!(e, SendError::Encode(WireError::NullNotAllowed { index: 2 }))
            }),
            ("a dead object", 1, vec![Argument::Fd(fd.as_fd()), Argument::Fixed(0), Argument::Object(dead.clone())], |e| {
                matches!(e, SendError::ForeignObject { index: 2, .. })
            }),
            ("above the size of a message", 0, vec![Argument::Int(0), text(&long), Argument::Array(Box::default())], |e| {
                matches!(e, SendError::Encode(WireError::TooLarge { .. }))
            }),
        ];
        for (what, opcode, args, expected) in cases {
            let msg = Message { sender_id: id.clone(), opcode, args: args.into_iter().collect() };
            let error = t.server.handle.send_event(msg).expect_err(what);
            assert!(expected(&error), "{what}: {error:?}");
        }
        // What fits goes through, and the client was never cut off.
        let msg = Message {
            sender_id: id.clone(),
            opcode: c_item::EVT_GOT_FD_OPCODE,
            args: [Argument::Fd(fd.as_fd()), Argument::Fixed(512), Argument::Object(id)].into_iter().collect(),
        };
        t.server.handle.send_event(msg).unwrap();
        let (_, event) = t.one_item_event();
        assert!(matches!(event, c_item::Event::GotFd { ratio, .. } if ratio == 2.0), "{event:?}");
    }
}
