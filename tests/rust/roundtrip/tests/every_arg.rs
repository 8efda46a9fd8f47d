//! The every_arg fixture's shapes that the roundtrip protocol lacks: messages
//! of five and more arguments (a different list encoding), optional typed
//! new_ids, keyword names, flag and enum entries whose names begin with
//! digits, and the display events that only a receiving peer can decode (an
//! object and a new_id without interface). The manager is a global the
//! client binds; the fixture's own `wl_display` is not the one on the wire,
//! so its decoder gets its messages by hand.

mod support;

use std::os::unix::io::AsFd;
use std::sync::Arc;

use support::{assert_same_file, message, string_arg, temp_file, Argument, Connection, DataInit, DisplayHandle, GlobalList, New, ObjectData, Proxy, QueueHandle, Resource, WEnum, Wire};
use wlgen_roundtrip_test::every_arg::{client as c, server as s};

use c::ea_manager::Event;
use s::ea_manager::Request;

#[allow(dead_code)] // read through Debug when a test finds an unexpected one
#[derive(Debug)]
enum Got {
    Manager(s::ea_manager::EaManager, Request),
    Item(s::ea_item::EaItem, s::ea_item::Request),
}

/// Server state: records each request; the new items get `()`.
#[derive(Default)]
struct Server {
    managers: Vec<s::ea_manager::EaManager>,
    got: Vec<Got>,
}

impl tavisk::GlobalDispatch<s::ea_manager::EaManager, ()> for Server {
    fn bind(state: &mut Self, _: &DisplayHandle, _: &tavisk::Client, resource: New<s::ea_manager::EaManager>, _: &(), init: &mut DataInit<'_, Self>) {
        state.managers.push(init.init(resource, ()));
    }
}

impl tavisk::Dispatch<s::ea_manager::EaManager, ()> for Server {
    fn request(
        state: &mut Self,
        _: &tavisk::Client,
        resource: &s::ea_manager::EaManager,
        request: Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, Self>,
    ) {
        let request = match request {
            Request::CreateItem { id, tag } => Request::CreateItem { id: New::wrap(init.init(id, ())), tag },
            Request::CreateLater { tag, id, mode } => Request::CreateLater { tag, id: id.map(|id| New::wrap(init.init(id, ()))), mode },
            Request::MakeAny { name, id: (interface, version, id) } => {
                let made = match interface.as_str() {
                    "ea_item" => init.init_id::<s::ea_item::EaItem, ()>(id.clone(), ()).map(|_| ()),
                    _ => init.init_id::<s::ea_manager::EaManager, ()>(id.clone(), ()).map(|_| ()),
                };
                made.expect("a new object of the named interface");
                Request::MakeAny { name, id: (interface, version, id) }
            }
            other => other,
        };
        state.got.push(Got::Manager(resource.clone(), request));
    }
}

impl tavisk::Dispatch<s::ea_item::EaItem, ()> for Server {
    fn request(
        state: &mut Self,
        _: &tavisk::Client,
        resource: &s::ea_item::EaItem,
        request: s::ea_item::Request,
        _: &(),
        _: &DisplayHandle,
        _: &mut DataInit<'_, Self>,
    ) {
        state.got.push(Got::Item(resource.clone(), request));
    }
}

#[derive(Debug)]
enum Rec {
    Manager(c::ea_manager::EaManager, Event),
    Item(c::ea_item::EaItem, c::ea_item::Event),
}

#[derive(Default)]
struct Client {
    got: Vec<Rec>,
}

impl quorlin::Dispatch<c::ea_manager::EaManager, ()> for Client {
    fn event(state: &mut Self, proxy: &c::ea_manager::EaManager, event: Event, _: &(), _: &Connection, _: &QueueHandle<Self>) {
        state.got.push(Rec::Manager(proxy.clone(), event));
    }

    fn event_created_child(opcode: u16, qh: &QueueHandle<Self>) -> Option<Arc<dyn ObjectData>> {
        (opcode == c::ea_manager::EVT_ITEM_OPCODE).then(|| qh.make_data::<c::ea_item::EaItem, ()>(()))
    }
}

impl quorlin::Dispatch<c::ea_item::EaItem, ()> for Client {
    fn event(state: &mut Self, proxy: &c::ea_item::EaItem, event: c::ea_item::Event, _: &(), _: &Connection, _: &QueueHandle<Self>) {
        state.got.push(Rec::Item(proxy.clone(), event));
    }
}

struct T {
    wire: Wire<Server, Client>,
    globals: GlobalList,
    conn: Connection,
    dh: DisplayHandle,
    qh: QueueHandle<Client>,
    display: c::wl_display::WlDisplay,
    /// Bound at version 1.
    manager: c::ea_manager::EaManager,
    s_manager: s::ea_manager::EaManager,
}

fn setup() -> T {
    let mut wire = Wire::new(Server::default(), Client::default());
    wire.dh.create_global::<Server, s::ea_manager::EaManager, ()>(3, ());
    let globals = wire.globals();
    let (manager, s_manager) = bind_manager(&mut wire, &globals, 1);
    let (conn, dh, qh) = (wire.conn.clone(), wire.dh.clone(), wire.qh.clone());
    let display = conn.display::<c::wl_display::WlDisplay>();
    T { wire, globals, conn, dh, qh, display, manager, s_manager }
}

/// A manager bound at `version`, on both sides.
fn bind_manager(wire: &mut Wire<Server, Client>, globals: &GlobalList, version: u32) -> (c::ea_manager::EaManager, s::ea_manager::EaManager) {
    let manager: c::ea_manager::EaManager = globals.bind(&wire.qh, version..=version, ()).unwrap();
    wire.exchange().unwrap();
    let s_manager = wire.server.managers.pop().unwrap();
    assert_eq!((manager.version(), s_manager.version()), (version, version));
    (manager, s_manager)
}

impl T {
    fn manager_at(&mut self, version: u32) -> (c::ea_manager::EaManager, s::ea_manager::EaManager) {
        bind_manager(&mut self.wire, &self.globals, version)
    }

    /// The requests sent so far, all to managers.
    fn requests(&mut self) -> Vec<Request> {
        self.wire.exchange().unwrap();
        let got = std::mem::take(&mut self.wire.server.got);
        got.into_iter()
            .map(|g| match g {
                Got::Manager(_, request) => request,
                other => panic!("{other:?}"),
            })
            .collect()
    }

    /// The events sent so far, all to the first manager.
    fn events(&mut self) -> Vec<Event> {
        self.received()
            .into_iter()
            .map(|r| match r {
                Rec::Manager(target, event) if target == self.manager => event,
                other => panic!("{other:?}"),
            })
            .collect()
    }

    fn received(&mut self) -> Vec<Rec> {
        self.wire.exchange().unwrap();
        std::mem::take(&mut self.wire.client.got)
    }

    fn item(&mut self, tag: u32) -> (c::ea_item::EaItem, s::ea_item::EaItem) {
        let item = self.manager.create_item(tag, &self.qh, ());
        let [Request::CreateItem { id, tag: sent }] = <[Request; 1]>::try_from(self.requests()).unwrap() else { panic!() };
        assert_eq!(sent, tag);
        (item, s::ea_item::EaItem::from_id(&self.dh, id.id()).unwrap())
    }
}

#[test]
fn seven_arguments_both_ways() {
    let mut t = setup();
    let (item, s_item) = t.item(1);
    let file = temp_file("plain");

    t.manager.send_plain(i32::MIN, u32::MAX, -0.5, "ünï".into(), &item, vec![7; 33], file.as_fd());
    let [Request::SendPlain { i, u, f, s, o, a, h }] = <[Request; 1]>::try_from(t.requests()).unwrap() else { panic!() };
    assert_eq!((i, u, f, s.as_str(), &o, a), (i32::MIN, u32::MAX, -0.5, "ünï", &s_item, vec![7; 33]));
    assert_same_file(h, &file);

    t.s_manager.all_plain(i32::MAX, 0, 1024.75, String::new(), &s_item, vec![], file.as_fd());
    let [Event::AllPlain { i, u, f, s, o, a, h }] = <[Event; 1]>::try_from(t.events()).unwrap() else { panic!() };
    assert_eq!((i, u, f, s.as_str(), &o, a), (i32::MAX, 0, 1024.75, "", &item, vec![]));
    assert_same_file(h, &file);
}

#[test]
fn seven_optional_arguments_both_ways() {
    let mut t = setup();
    let (item, s_item) = t.item(1);
    let file = temp_file("nullable");

    t.manager.send_nullable(-1, 1, 0.25, None, None, None, file.as_fd());
    t.manager.send_nullable(2, 3, -0.75, Some("x".into()), Some(&item), Some(vec![1]), file.as_fd());
    let requests = t.requests();
    let [Request::SendNullable { ni: -1, nu: 1, nf: f1, ns: None, no: None, na: None, nh: h1 }, Request::SendNullable { ni: 2, nu: 3, nf: f2, ns: Some(ns), no: Some(no), na: Some(na), nh: h2 }] =
        <[Request; 2]>::try_from(requests).unwrap()
    else {
        panic!()
    };
    assert_eq!((f1, f2, ns.as_str(), &no, na), (0.25, -0.75, "x", &s_item, vec![1]));
    assert_same_file(h1, &file);
    assert_same_file(h2, &file);

    // all_nullable needs version 3; the manager has version 1, so the event
    // is dropped without a word.
    assert_eq!(t.s_manager.version(), 1);
    t.s_manager.all_nullable(0, 0, 0.0, None, None, None, file.as_fd());
    assert!(t.events().is_empty());

    // A second manager, at version 3.
    let (manager3, s_manager3) = t.manager_at(3);
    s_manager3.all_nullable(0, 0, 0.0, Some(String::new()), Some(&s_item), Some(vec![]), file.as_fd());
    let [Rec::Manager(target, event)] = <[Rec; 1]>::try_from(t.received()).unwrap() else { panic!() };
    assert_eq!(target, manager3);
    let Event::AllNullable { ns: Some(ns), no: Some(no), na: None, nh, .. } = event else { panic!("{event:?}") };
    assert_eq!((ns.as_str(), &no), ("", &item));
    assert_same_file(nh, &file);
}

#[test]
fn four_arguments_with_an_object_of_the_root_interface() {
    let mut t = setup();
    t.manager.four(-4, "four".into(), &t.manager, vec![4, 4]);
    let [Request::Four { a, b, c, d }] = <[Request; 1]>::try_from(t.requests()).unwrap() else { panic!() };
    assert_eq!((a, b.as_str(), &c, d), (-4, "four", &t.s_manager, vec![4, 4]));
}

#[test]
fn optional_typed_new_ids() {
    let mut t = setup();
    // A request's new object is always made; the decoded field is optional.
    let later = t.manager.create_later(5, c::ea_manager::Transform::_180, &t.qh, ());
    let [Request::CreateLater { tag, id: Some(id), mode }] = <[Request; 1]>::try_from(t.requests()).unwrap() else { panic!() };
    assert_eq!((tag, mode), (5, WEnum::Value(s::ea_manager::Transform::_180)));
    assert_eq!(id.id().protocol_id(), later.id().protocol_id());

    // The record the encoder makes: both new ids, then the tag.
    let first = t.wire.s_client.create_resource::<s::ea_item::EaItem, (), Server>(&t.dh, 1, ()).unwrap();
    let event = s::ea_manager::Event::Item { id: first.clone(), nid: Some(first.clone()), tag: 6 };
    let sent = t.s_manager.write_event(&t.dh, event).unwrap();
    assert!(matches!(&sent.args[..], [Argument::NewId(a), Argument::NewId(b), Argument::Uint(6)] if *a == first.id() && *b == first.id()), "{sent:?}");

    // Over the wire, two new objects in one event.
    let second = t.wire.s_client.create_resource::<s::ea_item::EaItem, (), Server>(&t.dh, 1, ()).unwrap();
    t.s_manager.item(&first, Some(&second), 1);
    let [Event::Item { id, nid: Some(nid), tag: 1 }] = <[Event; 1]>::try_from(t.events()).unwrap() else { panic!() };
    assert_eq!((id.id().protocol_id(), nid.id().protocol_id()), (first.id().protocol_id(), second.id().protocol_id()));
    assert_eq!((id.id().interface().name, nid.version()), ("ea_item", 1));

    // A null new id never goes on the wire; the decoder, given one by hand,
    // makes the optional field none.
    let to_manager = t.manager.id();
    let cases = [(vec![Argument::NewId(id.id()), Argument::NewId(nid.id()), Argument::Uint(1)], Some(nid.id().protocol_id())), (vec![Argument::NewId(id.id()), Argument::NewId(support::ObjectId::null()), Argument::Uint(2)], None)];
    for (args, nid_expected) in cases {
        let (_, event) = c::ea_manager::EaManager::parse_event(&t.conn, message(to_manager.clone(), c::ea_manager::EVT_ITEM_OPCODE, args)).unwrap();
        let Event::Item { id, nid, .. } = event else { panic!("{event:?}") };
        assert_eq!(id.id().interface().name, "ea_item");
        assert_eq!(nid.map(|p| p.id().protocol_id()), nid_expected);
    }
}

#[test]
fn untyped_new_id_request() {
    let mut t = setup();
    let item: c::ea_item::EaItem = t.manager.make_any(12, 2, &t.qh, ());
    let [Request::MakeAny { name, id: (interface, version, id) }] = <[Request; 1]>::try_from(t.requests()).unwrap() else { panic!() };
    assert_eq!((name, interface.as_str(), version, id.protocol_id()), (12, "ea_item", 2, item.id().protocol_id()));
    let info = t.dh.object_info(id).unwrap();
    assert_eq!((info.interface.name, info.version), ("ea_item", 2));
}

#[test]
fn display_events_without_interfaces() {
    let mut t = setup();
    let (item, _) = t.item(1);
    // An ea_item of version 2 for the offer to name.
    let (manager2, _) = t.manager_at(2);
    let offered = manager2.create_item(2, &t.qh, ());
    t.requests();
    let display = t.display.id();
    let raw = vec![
        message(display.clone(), c::wl_display::EVT_ERROR_OPCODE, vec![Argument::Object(t.manager.id()), Argument::Object(support::ObjectId::null()), Argument::Uint(1), string_arg(b"first")]),
        message(display.clone(), c::wl_display::EVT_ERROR_OPCODE, vec![Argument::Object(item.id()), Argument::Object(t.manager.id()), Argument::Uint(2), string_arg(b"")]),
        message(display, c::wl_display::EVT_OFFER_OPCODE, vec![Argument::Uint(9), string_arg(b"ea_item"), Argument::Uint(2), Argument::NewId(offered.id())]),
    ];
    let events: Vec<_> = raw.into_iter().map(|m| c::wl_display::WlDisplay::parse_event(&t.conn, m).unwrap()).collect();
    assert!(events.iter().all(|(target, _)| *target == t.display));
    let [(_, c::wl_display::Event::Error { object_id: o1, maybe: None, code: 1, message: m1 }), (_, c::wl_display::Event::Error { object_id: o2, maybe: Some(maybe), code: 2, message: m2 }), (_, c::wl_display::Event::Offer { serial: 9, id: (interface, version, id) })] =
        <[_; 3]>::try_from(events).unwrap()
    else {
        panic!()
    };
    assert_eq!((o1, m1.as_str(), o2, maybe, m2.as_str()), (t.manager.id(), "first", item.id(), t.manager.id(), ""));
    assert_eq!((interface.as_str(), version), ("ea_item", 2));
    let info = t.conn.object_info(id.clone()).unwrap();
    assert_eq!((info.interface.name, info.version), ("ea_item", 2));
    assert!(c::ea_item::EaItem::from_id(&t.conn, id).is_ok());
}

#[test]
fn keyword_names_and_enum_entries_with_digits() {
    use c::ea_manager::{Caps, Transform};
    let mut t = setup();
    let (item, s_item) = t.item(1);
    t.manager._type(-9, 10);
    t.manager.set_modes(Transform::_90, Caps::_2d | Caps::Move, Transform::Flipped90, c::ea_item::State::Busy);
    let requests = t.requests();
    let [Request::Type { _move: -9, _self: 10 }, Request::SetModes { transform, caps, signed, state }] = <[Request; 2]>::try_from(requests).unwrap() else {
        panic!()
    };
    assert_eq!(
        (transform, caps, signed, state),
        (
            WEnum::Value(s::ea_manager::Transform::_90),
            WEnum::Value(s::ea_manager::Caps::_2d | s::ea_manager::Caps::Move),
            WEnum::Value(s::ea_manager::Transform::Flipped90),
            WEnum::Value(s::ea_item::State::Busy)
        )
    );

    t.s_manager._type(-1.5, None);
    t.s_manager.modes(s::ea_manager::Transform::Normal, s::ea_manager::Caps::_3d, s::ea_item::State::Idle);
    s_item.state(s::ea_item::State::Busy);
    let [Rec::Manager(_, e1), Rec::Manager(_, e2), Rec::Item(target, e3)] = <[Rec; 3]>::try_from(t.received()).unwrap() else { panic!() };
    assert!(matches!(e1, Event::Type { _move, _where: None } if _move == -1.5), "{e1:?}");
    assert!(
        matches!(e2, Event::Modes { transform: WEnum::Value(Transform::Normal), caps: WEnum::Value(Caps::_3d), state: WEnum::Value(c::ea_item::State::Idle) }),
        "{e2:?}"
    );
    assert_eq!(target, item);
    assert!(matches!(e3, c::ea_item::Event::State { state: WEnum::Value(c::ea_item::State::Busy) }), "{e3:?}");
}
