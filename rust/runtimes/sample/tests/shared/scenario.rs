// Message round trips for the runtime_sample protocol through the stand-in
// runtimes. Included by two test crates: rust/runtimes/sample (hand-written
// code) and tests/rust/gen-compile (code from the generators). The includer
// provides a module `p` with the statics WL_REGISTRY_INTERFACE and
// FOO_ITEM_INTERFACE and the modules `client` and `server`.

use std::io::{Read, Write};
use std::os::unix::io::{AsFd, OwnedFd};
use std::os::unix::net::UnixStream;

use mernhold::protocol::{Argument, Message, WEnum};
use mernhold::{ObjectId, ProtocolError};
use p::client::{foo_item as c_item, wl_registry as c_reg};
use p::server::{foo_item as s_item, wl_registry as s_reg};
use quorlin::{Connection, DispatchError, Proxy, QueueHandle};
use tavisk::{DisplayHandle, New, Resource};

/// Client state; objects made by the tests carry `u32` or `()` user data.
#[derive(Default)]
struct Client {
    seen: Vec<String>,
}

impl quorlin::Dispatch<c_item::FooItem, u32> for Client {
    fn event(&mut self, proxy: &c_item::FooItem, event: c_item::Event, data: &u32, _: &Connection, _: &QueueHandle<Self>) {
        self.seen.push(format!("{}:{data}:{}", proxy.id().protocol_id(), event.opcode()));
    }
}

impl quorlin::Dispatch<c_item::FooItem, ()> for Client {}

#[derive(Default)]
struct Server {
    seen: Vec<String>,
}

impl tavisk::Dispatch<s_item::FooItem, &'static str> for Server {
    fn request(&mut self, _: &s_item::FooItem, request: s_item::Request, data: &&'static str, _: &DisplayHandle) {
        self.seen.push(format!("{data}:{}", request.opcode()));
    }
}

struct Pair {
    conn: Connection,
    dh: DisplayHandle,
    qh: QueueHandle<Client>,
    registry: c_reg::WlRegistry,
}

fn pair() -> Pair {
    let conn = Connection::new(&p::WL_REGISTRY_INTERFACE);
    let dh = DisplayHandle::new(&p::WL_REGISTRY_INTERFACE);
    let registry = conn.display::<c_reg::WlRegistry>();
    Pair { conn, dh, qh: QueueHandle::new(), registry }
}

impl Pair {
    fn to_server(&self) -> Vec<Message<ObjectId, OwnedFd>> {
        self.dh.receive_all(self.conn.take_outgoing()).expect("the server refused a request")
    }

    fn to_client(&self) -> Vec<Message<ObjectId, OwnedFd>> {
        self.conn.receive_all(self.dh.take_outgoing()).expect("the client refused an event")
    }

    /// The one request queued, accepted by the server.
    fn one_to_server(&self) -> Message<ObjectId, OwnedFd> {
        let mut msgs = self.to_server();
        assert_eq!(msgs.len(), 1, "{msgs:?}");
        msgs.pop().unwrap()
    }

    fn one_to_client(&self) -> Message<ObjectId, OwnedFd> {
        let mut msgs = self.to_client();
        assert_eq!(msgs.len(), 1, "{msgs:?}");
        msgs.pop().unwrap()
    }

    /// Binds a foo_item of `version` through the registry's untyped new_id
    /// and returns both ends.
    fn bind_item(&self, version: u32) -> (c_item::FooItem, s_item::FooItem) {
        self.dh.register_interfaces(&[&p::FOO_ITEM_INTERFACE]);
        let item: c_item::FooItem = self.registry.bind(7, version, &self.qh, ());
        let msg = self.one_to_server();
        let Some(Argument::NewId(id)) = msg.args.last() else { panic!("{msg:?}") };
        let resource = self.dh.init(New::wrap(s_item::FooItem::from_id(&self.dh, id.clone()).unwrap()), "bound");
        (item, resource)
    }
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
    let t = pair();
    let item = t.registry.create_item("first".into(), &t.qh, 11u32);
    assert_eq!(item.id().protocol_id(), 2);
    assert_eq!(item.id().interface().name, "foo_item");
    assert_eq!(item.version(), 1, "a typed child takes its parent's version");
    assert_eq!(item.data::<u32>(), Some(&11));
    assert_eq!(item.data::<u64>(), None);
    item.set_mode(c_item::Mode::Flipped90);

    let mut msgs = t.to_server().into_iter();
    // The registry's requests are left to the runtime: read the raw record.
    let create = msgs.next().unwrap();
    assert_eq!(create.sender_id, t.dh.display_id());
    assert_eq!(create.opcode, c_reg::REQ_CREATE_ITEM_OPCODE);
    let (Argument::NewId(id), Argument::Str(Some(label))) = (&create.args[0], &create.args[1]) else { panic!("{create:?}") };
    assert_eq!(label.to_str().unwrap(), "first");
    assert_eq!(id.protocol_id(), 2);
    let info = t.dh.object_info(id.clone()).unwrap();
    assert_eq!((info.interface.name, info.version), ("foo_item", 1));

    let resource = t.dh.init(New::wrap(s_item::FooItem::from_id(&t.dh, id.clone()).unwrap()), "server side");
    assert_eq!(resource.data::<&str>(), Some(&"server side"));
    assert_eq!(s_item::FooItem::from_id(&t.dh, id.clone()).unwrap().data::<&str>(), Some(&"server side"));

    let (target, request) = s_item::FooItem::parse_request(&t.dh, msgs.next().unwrap()).unwrap();
    assert_eq!(target, resource);
    assert!(matches!(request, s_item::Request::SetMode { mode: WEnum::Value(s_item::Mode::Flipped90) }), "{request:?}");
    assert!(msgs.next().is_none());
}

#[test]
fn untyped_new_id_takes_interface_and_version_from_the_message() {
    let t = pair();
    let early: c_item::FooItem = t.registry.bind(1, 2, &t.qh, ());
    assert_eq!(early.version(), 2);
    let refused = t.dh.receive_all(t.conn.take_outgoing());
    assert_eq!(refused.unwrap_err(), ProtocolError::UnknownInterface { name: "foo_item".into() });

    t.dh.register_interfaces(&[&p::FOO_ITEM_INTERFACE]);
    let item: c_item::FooItem = t.registry.bind(42, 3, &t.qh, ());
    let bind = t.one_to_server();
    assert_eq!(bind.opcode, c_reg::REQ_BIND_OPCODE);
    match &bind.args[..] {
        [Argument::Uint(42), Argument::Str(Some(name)), Argument::Uint(3), Argument::NewId(id)] => {
            assert_eq!(name.to_str().unwrap(), "foo_item");
            assert_eq!(*id, item.id());
            assert_eq!(t.dh.object_info(id.clone()).unwrap().version, 3);
        }
        other => panic!("{other:?}"),
    }
}

#[test]
fn request_arguments_cross_over() {
    let t = pair();
    let (item, resource) = t.bind_item(2);
    let (other, other_resource) = t.bind_item(3);
    let (mut local, remote) = socket_pair();

    item.attach(remote.as_fd(), 1.5, vec![1, 2, 3], Some(&other), c_item::Caps::Read | c_item::Caps::Write);
    item.attach(remote.as_fd(), -0.25, Vec::new(), None, c_item::Caps::empty());
    drop(remote);
    let mut msgs = t.to_server().into_iter();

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
    let t = pair();
    let item = t.registry.create_item("v1".into(), &t.qh, 0u32);
    let _ = t.to_server();
    let (_local, remote) = socket_pair();
    item.attach(remote.as_fd(), 0.0, vec![], None, c_item::Caps::Read);
    assert!(t.conn.take_outgoing().is_empty());
}

#[test]
fn events_cross_over_with_server_created_objects() {
    let t = pair();
    let (item, resource) = t.bind_item(3);
    let registry = s_reg::WlRegistry::from_id(&t.dh, t.dh.display_id()).unwrap();
    let announced = t.dh.create_resource::<s_item::FooItem, _>(1, "announced").unwrap();
    assert!(announced.id().protocol_id() >= 0xff00_0000);
    registry.announce(&announced, 5);

    let (target, event) = c_reg::WlRegistry::parse_event(&t.conn, t.one_to_client()).unwrap();
    assert_eq!(target, t.registry);
    let c_reg::Event::Announce { item: new_item, name } = event else { panic!("{event:?}") };
    assert_eq!(name, 5);
    assert_eq!(new_item.id().protocol_id(), announced.id().protocol_id());
    assert_eq!(new_item.version(), 1);

    resource.changed(s_item::Mode::Normal, None, None);
    resource.changed(s_item::Mode::Flipped90, Some("title".into()), Some(vec![9, 8]));
    let (local, mut remote) = socket_pair();
    resource.got_fd(local.as_fd(), -2.5, &announced);
    drop(local);
    let mut msgs = t.to_client().into_iter();

    let (target, event) = c_item::FooItem::parse_event(&t.conn, msgs.next().unwrap()).unwrap();
    assert_eq!(target, item);
    assert!(matches!(event, c_item::Event::Changed { mode: WEnum::Value(c_item::Mode::Normal), title: None, data: None }), "{event:?}");
    let (_, event) = c_item::FooItem::parse_event(&t.conn, msgs.next().unwrap()).unwrap();
    let c_item::Event::Changed { mode, title, data } = event else { panic!("{event:?}") };
    assert_eq!((mode, title.as_deref(), data), (WEnum::Value(c_item::Mode::Flipped90), Some("title"), Some(vec![9, 8])));
    let (_, event) = c_item::FooItem::parse_event(&t.conn, msgs.next().unwrap()).unwrap();
    let c_item::Event::GotFd { fd, ratio, other } = event else { panic!("{event:?}") };
    assert_eq!((ratio, other), (-2.5, new_item));
    assert_connected(fd, &mut remote);
}

#[test]
fn destructor_ends_the_object_on_both_sides() {
    let t = pair();
    let (item, resource) = t.bind_item(1);
    item.destroy();
    assert!(!item.is_alive());
    item.set_mode(c_item::Mode::Normal);
    let (target, request) = s_item::FooItem::parse_request(&t.dh, t.one_to_server()).unwrap();
    assert_eq!(target, resource);
    assert!(matches!(request, s_item::Request::Destroy), "{request:?}");
    assert!(!resource.is_alive());
    // The dead object keeps its data, but nothing more reaches it.
    assert_eq!(s_item::FooItem::from_id(&t.dh, resource.id()).unwrap().data::<&str>(), Some(&"bound"));
    let stale = Message { sender_id: item.id(), opcode: c_item::REQ_SET_MODE_OPCODE, args: [Argument::Uint(0)].into_iter().collect() };
    assert_eq!(t.dh.receive(stale).unwrap_err(), ProtocolError::DeadObject { id: item.id().protocol_id() });
}

#[test]
fn constructors_without_a_connection_give_inert_proxies() {
    let t = pair();
    let registry = t.registry.clone();
    drop(t);
    let item = registry.create_item("gone".into(), &QueueHandle::<Client>::new(), 1u32);
    assert!(item.id().is_null());
    assert_eq!(item.version(), 0);
    assert!(item.backend().upgrade().is_none());
    item.set_mode(c_item::Mode::Normal); // silently dropped
}

#[test]
fn decoders_answer_mismatches_with_bad_message() {
    let t = pair();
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
    let t = pair();
    let (item, _resource) = t.bind_item(3);
    let display = t.dh.display_id();
    let msg = |sender_id: ObjectId, opcode, args: Vec<Argument<ObjectId, OwnedFd>>| Message { sender_id, opcode, args: args.into() };
    let new_id = |n| Argument::NewId(ObjectId::from_raw(n, &p::FOO_ITEM_INTERFACE));
    let label = || Argument::Str(Some(Box::new(std::ffi::CString::new("x").unwrap())));
    let cases: Vec<(Message<ObjectId, OwnedFd>, ProtocolError)> = vec![
        (msg(ObjectId::from_raw(77, &p::FOO_ITEM_INTERFACE), 0, vec![]), ProtocolError::UnknownObject { id: 77 }),
        (msg(display.clone(), 5, vec![]), ProtocolError::BadOpcode { interface: "wl_registry", opcode: 5 }),
        (
            msg(display.clone(), 0, vec![new_id(50)]),
            ProtocolError::ArgumentCount { interface: "wl_registry", message: "create_item", expected: 2, found: 1 },
        ),
        (
            msg(display.clone(), 0, vec![new_id(50), Argument::Str(None)]),
            ProtocolError::NullArgument { interface: "wl_registry", message: "create_item", index: 1 },
        ),
        (
            msg(display.clone(), 0, vec![Argument::NewId(ObjectId::null()), label()]),
            ProtocolError::NullArgument { interface: "wl_registry", message: "create_item", index: 0 },
        ),
        (msg(display.clone(), 0, vec![Argument::NewId(item.id()), label()]), ProtocolError::IdInUse { id: item.id().protocol_id() }),
        (
            msg(display.clone(), 0, vec![label(), label()]),
            ProtocolError::ArgumentKind {
                interface: "wl_registry",
                message: "create_item",
                index: 0,
                expected: mernhold::protocol::ArgumentType::NewId,
            },
        ),
        (
            msg(item.id(), 1, vec![Argument::Fd(socket_pair().0.into()), Argument::Fixed(0), Argument::Array(Box::default()), Argument::Object(display.clone()), Argument::Uint(0)]),
            ProtocolError::WrongInterface { interface: "foo_item", message: "attach", index: 3, expected: "foo_item", found: "wl_registry" },
        ),
    ];
    for (msg, expected) in cases {
        assert_eq!(t.dh.receive(msg).unwrap_err(), expected);
    }
    // None of the refused messages created an object.
    assert!(t.dh.object_info(ObjectId::from_raw(50, &p::FOO_ITEM_INTERFACE)).is_err());
}

#[test]
fn dispatch_hands_events_and_requests_to_the_state_with_user_data() {
    let t = pair();
    let item = t.registry.create_item("d".into(), &t.qh, 99u32);
    let create = t.one_to_server();
    let Argument::NewId(id) = &create.args[0] else { panic!() };
    let resource = t.dh.init(New::wrap(s_item::FooItem::from_id(&t.dh, id.clone()).unwrap()), "res");

    item.set_mode(c_item::Mode::Normal);
    let mut server = Server::default();
    t.dh.dispatch::<s_item::FooItem, &'static str, _>(&mut server, t.one_to_server()).unwrap();
    assert_eq!(server.seen, ["res:0"]);

    resource.changed(s_item::Mode::Normal, None, None);
    let mut client = Client::default();
    t.conn.dispatch::<c_item::FooItem, u32, _>(&mut client, &t.qh, t.one_to_client()).unwrap();
    assert_eq!(client.seen, ["2:99:0"]);
}

#[test]
fn undefined_enum_values_and_flag_bits_arrive_as_unknown() {
    let t = pair();
    let (item, resource) = t.bind_item(3);
    let changed = Message {
        sender_id: item.id(),
        opcode: c_item::EVT_CHANGED_OPCODE,
        args: [Argument::Int(7), Argument::Str(None), Argument::Array(Box::default())].into_iter().collect(),
    };
    let (_, event) = c_item::FooItem::parse_event(&t.conn, t.conn.receive(changed).unwrap()).unwrap();
    assert!(matches!(event, c_item::Event::Changed { mode: WEnum::Unknown(7), .. }), "{event:?}");

    let (_local, remote) = socket_pair();
    let attach = Message {
        sender_id: resource.id(),
        opcode: s_item::REQ_ATTACH_OPCODE,
        args: [Argument::Fd(remote.into()), Argument::Fixed(256), Argument::Array(Box::default()), Argument::Object(ObjectId::null()), Argument::Uint(4 | 1)]
            .into_iter()
            .collect(),
    };
    let (_, request) = s_item::FooItem::parse_request(&t.dh, t.dh.receive(attach).unwrap()).unwrap();
    let s_item::Request::Attach { caps, offset, .. } = request else { panic!("{request:?}") };
    assert_eq!((caps, offset), (WEnum::Unknown(5), 1.0));
}

#[test]
fn weak_references_and_identity() {
    let t = pair();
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
