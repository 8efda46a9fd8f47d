//! The every_arg fixture's shapes that the roundtrip protocol lacks: messages
//! of five and more arguments (a different list encoding), optional typed
//! new_ids, keyword names, flag and enum entries whose names begin with
//! digits, and the display events that only a receiving peer can decode (an
//! object and a new_id without interface).

mod support;

use std::os::unix::io::AsFd;

use support::{assert_same_file, message, string_arg, temp_file, Argument, Connection, DisplayHandle, ObjectId, Proxy, QueueHandle, Resource, WEnum};
use wlgen_roundtrip_test::every_arg::{client as c, protocol as p, server as s};

use c::ea_manager::Event;
use s::ea_manager::Request;

struct State;
impl quorlin::Dispatch<c::ea_manager::EaManager, ()> for State {}
impl quorlin::Dispatch<c::ea_item::EaItem, ()> for State {}

struct T {
    conn: Connection,
    dh: DisplayHandle,
    qh: QueueHandle<State>,
    display: c::wl_display::WlDisplay,
    manager: c::ea_manager::EaManager,
    s_manager: s::ea_manager::EaManager,
}

fn setup() -> T {
    let conn = Connection::new(&p::WL_DISPLAY_INTERFACE);
    let dh = DisplayHandle::new(&p::WL_DISPLAY_INTERFACE);
    let qh = QueueHandle::new();
    let display = conn.display::<c::wl_display::WlDisplay>();
    let manager = display.get_manager(&qh, ());
    // The server has no display module: read the request raw.
    let get_manager = dh.receive_all(conn.take_outgoing()).unwrap().pop().unwrap();
    let [Argument::NewId(id)] = &get_manager.args[..] else { panic!("{get_manager:?}") };
    let s_manager = s::ea_manager::EaManager::from_id(&dh, id.clone()).unwrap();
    T { conn, dh, qh, display, manager, s_manager }
}

impl T {
    fn requests(&self) -> Vec<Request> {
        let msgs = self.dh.receive_all(self.conn.take_outgoing()).unwrap();
        msgs.into_iter().map(|m| s::ea_manager::EaManager::parse_request(&self.dh, m).unwrap().1).collect()
    }

    fn events(&self) -> Vec<Event> {
        let msgs = self.conn.receive_all(self.dh.take_outgoing()).unwrap();
        msgs.into_iter().map(|m| c::ea_manager::EaManager::parse_event(&self.conn, m).unwrap().1).collect()
    }

    fn item(&self, tag: u32) -> (c::ea_item::EaItem, s::ea_item::EaItem) {
        let item = self.manager.create_item(tag, &self.qh, ());
        let [Request::CreateItem { id, tag: sent }] = <[Request; 1]>::try_from(self.requests()).unwrap() else { panic!() };
        assert_eq!(sent, tag);
        (item, self.dh.init(id, ()))
    }
}

#[test]
fn seven_arguments_both_ways() {
    let t = setup();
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
    let t = setup();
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

    // all_nullable needs version 3; the manager has the display's version 1,
    // so the event is dropped without a word.
    assert_eq!(t.s_manager.version(), 1);
    t.s_manager.all_nullable(0, 0, 0.0, None, None, None, file.as_fd());
    assert!(t.dh.take_outgoing().is_empty());

    // A second manager at version 3, made through the untyped new_id.
    t.dh.register_interfaces(&[&p::EA_MANAGER_INTERFACE]);
    let manager3: c::ea_manager::EaManager = t.manager.make_any(0, 3, &t.qh, ());
    let [Request::MakeAny { id: (_, 3, id), .. }] = <[Request; 1]>::try_from(t.requests()).unwrap() else { panic!() };
    let s_manager3 = s::ea_manager::EaManager::from_id(&t.dh, id).unwrap();
    s_manager3.all_nullable(0, 0, 0.0, Some(String::new()), Some(&s_item), Some(vec![]), file.as_fd());
    let msg = t.conn.receive(t.dh.take_outgoing().pop().unwrap()).unwrap();
    let (target, event) = c::ea_manager::EaManager::parse_event(&t.conn, msg).unwrap();
    assert_eq!(target, manager3);
    let Event::AllNullable { ns: Some(ns), no: Some(no), na: None, nh, .. } = event else { panic!("{event:?}") };
    assert_eq!((ns.as_str(), &no), ("", &item));
    assert_same_file(nh, &file);
}

#[test]
fn four_arguments_with_an_object_of_the_root_interface() {
    let t = setup();
    t.manager.four(-4, "four".into(), &t.manager, vec![4, 4]);
    let [Request::Four { a, b, c, d }] = <[Request; 1]>::try_from(t.requests()).unwrap() else { panic!() };
    assert_eq!((a, b.as_str(), &c, d), (-4, "four", &t.s_manager, vec![4, 4]));
}

#[test]
fn optional_typed_new_ids() {
    let t = setup();
    // A request's new object is always made; the decoded field is optional.
    let later = t.manager.create_later(5, c::ea_manager::Transform::_180, &t.qh, ());
    let [Request::CreateLater { tag, id: Some(id), mode }] = <[Request; 1]>::try_from(t.requests()).unwrap() else { panic!() };
    assert_eq!((tag, mode), (5, WEnum::Value(s::ea_manager::Transform::_180)));
    assert_eq!(id.id(), later.id());

    let first = t.dh.create_resource::<s::ea_item::EaItem, _>(1, ()).unwrap();
    t.s_manager.item(&first, Some(&first), 6);
    let sent = t.dh.take_outgoing().pop().unwrap();
    assert!(matches!(&sent.args[..], [Argument::NewId(a), Argument::NewId(b), Argument::Uint(6)] if *a == first.id() && *b == first.id()), "{sent:?}");

    // The decoder with both new ids present and with the optional one null,
    // on hand-made messages: the runtime takes one new object per message.
    let new = |n| Argument::NewId(ObjectId::from_raw(n, &p::EA_ITEM_INTERFACE));
    let to_manager = t.manager.id();
    let cases = [(vec![new(0xff00_0010), new(0xff00_0011), Argument::Uint(1)], Some(0xff00_0011)), (vec![new(0xff00_0012), Argument::NewId(ObjectId::null()), Argument::Uint(2)], None)];
    for (args, nid_expected) in cases {
        let (_, event) = c::ea_manager::EaManager::parse_event(&t.conn, message(to_manager.clone(), c::ea_manager::EVT_ITEM_OPCODE, args)).unwrap();
        let Event::Item { id, nid, .. } = event else { panic!("{event:?}") };
        assert_eq!(id.id().interface().name, "ea_item");
        assert_eq!(nid.map(|p| p.id().protocol_id()), nid_expected);
    }
}

#[test]
fn untyped_new_id_request() {
    let t = setup();
    t.dh.register_interfaces(&[&p::EA_ITEM_INTERFACE]);
    let item: c::ea_item::EaItem = t.manager.make_any(12, 2, &t.qh, ());
    let [Request::MakeAny { name, id: (interface, version, id) }] = <[Request; 1]>::try_from(t.requests()).unwrap() else { panic!() };
    assert_eq!((name, interface.as_str(), version, &id), (12, "ea_item", 2, &item.id()));
    assert_eq!(t.dh.object_info(id).unwrap().version, 2);
}

#[test]
fn display_events_without_interfaces() {
    let t = setup();
    let (item, _) = t.item(1);
    let display = t.dh.display_id();
    t.conn.register_interfaces(&[&p::EA_ITEM_INTERFACE]);
    let new_id = ObjectId::from_raw(0xff00_0040, &p::EA_ITEM_INTERFACE);
    let raw = vec![
        message(display.clone(), c::wl_display::EVT_ERROR_OPCODE, vec![Argument::Object(t.s_manager.id()), Argument::Object(ObjectId::null()), Argument::Uint(1), string_arg(b"first")]),
        message(display.clone(), c::wl_display::EVT_ERROR_OPCODE, vec![Argument::Object(item.id()), Argument::Object(t.s_manager.id()), Argument::Uint(2), string_arg(b"")]),
        message(display, c::wl_display::EVT_OFFER_OPCODE, vec![Argument::Uint(9), string_arg(b"ea_item"), Argument::Uint(2), Argument::NewId(new_id)]),
    ];
    let events: Vec<_> = t.conn.receive_all(raw).unwrap().into_iter().map(|m| c::wl_display::WlDisplay::parse_event(&t.conn, m).unwrap()).collect();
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
    let t = setup();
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
    let msgs = t.conn.receive_all(t.dh.take_outgoing()).unwrap();
    let mut msgs = msgs.into_iter();
    let (_, e1) = c::ea_manager::EaManager::parse_event(&t.conn, msgs.next().unwrap()).unwrap();
    let (_, e2) = c::ea_manager::EaManager::parse_event(&t.conn, msgs.next().unwrap()).unwrap();
    let (target, e3) = c::ea_item::EaItem::parse_event(&t.conn, msgs.next().unwrap()).unwrap();
    assert!(matches!(e1, Event::Type { _move, _where: None } if _move == -1.5), "{e1:?}");
    assert!(
        matches!(e2, Event::Modes { transform: WEnum::Value(Transform::Normal), caps: WEnum::Value(Caps::_3d), state: WEnum::Value(c::ea_item::State::Idle) }),
        "{e2:?}"
    );
    assert_eq!(target, item);
    assert!(matches!(e3, c::ea_item::Event::State { state: WEnum::Value(c::ea_item::State::Busy) }), "{e3:?}");
}
