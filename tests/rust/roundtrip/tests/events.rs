//! Events sent through the generated server methods arrive, over the socket
//! and through the generated client decoder, with the same values.

mod support;

use std::os::unix::io::AsFd;

use c::rt_root::Event;
use support::*;

#[test]
fn integers() {
    let mut t = pair();
    for &(i, u, m) in INTEGERS {
        t.s_root.numbers(i, u, 0.0, m);
    }
    let got: Vec<_> = t
        .root_events()
        .into_iter()
        .map(|e| match e {
            Event::Numbers { i, u, f: _, _move } => (i, u, _move),
            other => panic!("{other:?}"),
        })
        .collect();
    assert_eq!(got, INTEGERS);
}

#[test]
fn fixed_point() {
    let mut t = pair();
    for &(sent, _) in FIXED {
        t.s_root.numbers(0, 0, sent, 0);
    }
    for (event, &(sent, expected)) in t.root_events().into_iter().zip(FIXED) {
        let Event::Numbers { f, .. } = event else { panic!("{event:?}") };
        assert_eq!(f, expected, "sent {sent}");
    }
}

#[test]
fn strings() {
    let mut t = pair();
    for s in STRINGS {
        t.s_root.texts(s.to_string(), None);
        t.s_root.texts(String::new(), Some(s.to_string()));
    }
    let mut events = t.root_events().into_iter();
    for s in STRINGS {
        let Some(Event::Texts { s: got, ns: None }) = events.next() else { panic!() };
        assert_eq!(got, *s);
        let Some(Event::Texts { s: empty, ns: Some(got) }) = events.next() else { panic!() };
        assert_eq!((empty.as_str(), got.as_str()), ("", *s));
    }
}

#[test]
fn invalid_utf8_is_decoded_lossily() {
    let mut t = pair();
    t.raw_event(c::rt_root::EVT_TEXTS_OPCODE, vec![string_arg(b"\xf0\x9f\xa6"), string_arg(b"ok\x80")]);
    let event = t.root_event();
    let Event::Texts { s, ns } = event else { panic!("{event:?}") };
    assert_eq!((s.as_str(), ns.as_deref()), ("\u{FFFD}", Some("ok\u{FFFD}")));
}

#[test]
fn typed_objects_and_null() {
    let mut t = pair();
    let (a, s_a) = t.item(1);
    let (b, s_b) = t.item(2);
    t.s_root.objects(&s_a, None);
    t.s_root.objects(&s_b, Some(&s_a));
    let events = t.root_events();
    let [Event::Objects { o: o1, no: None }, Event::Objects { o: o2, no: Some(no2) }] = &events[..] else {
        panic!("{events:?}")
    };
    assert_eq!((o1, o2, no2), (&a, &b, &a));
    assert_eq!(o2.data::<u32>(), Some(&2));
}

#[test]
fn typed_new_id_creates_the_object_on_the_client() {
    let mut t = pair();
    let resource = t.wire.s_client.create_resource::<s::rt_item::RtItem, u32, Server>(&t.dh, 3, 5).unwrap();
    assert!(resource.id().protocol_id() >= 0xff00_0000, "a server-made object has an id of the server's range");
    t.s_root.item(&resource, 9);
    let Event::Item { id, tag } = t.root_event() else { panic!() };
    assert_eq!(tag, 9);
    assert_eq!(id.id().protocol_id(), resource.id().protocol_id());
    assert_eq!((id.id().interface().name, id.version()), ("rt_item", 3));
    let info = t.conn.object_info(id.id()).unwrap();
    assert_eq!((info.interface.name, info.version, info.alive), ("rt_item", 3, true));

    // The new object is usable in both directions.
    t.root.objects(&id, None);
    let s::rt_root::Request::Objects { o, no: None } = t.root_request() else { panic!() };
    assert_eq!(o, resource);
    assert_eq!(o.data::<u32>(), Some(&5));
}

#[test]
fn arrays() {
    let mut t = pair();
    // One byte more than fits in a message and the event is not sent.
    let too_long = s::rt_root::Event::Arrays { a: vec![1; LONGEST_ARRAY + 1], na: Some(vec![9]) };
    assert!(t.dh.send_event(&t.s_root, too_long).is_err());
    let long: Vec<u8> = (0..=255).rev().cycle().take(LONGEST_ARRAY).collect();
    t.s_root.arrays(vec![], None);
    t.s_root.arrays(vec![0, 1, 255], Some(vec![]));
    t.s_root.arrays(long.clone(), Some(vec![9]));
    let got: Vec<_> = t
        .root_events()
        .into_iter()
        .map(|e| match e {
            Event::Arrays { a, na } => (a, na),
            other => panic!("{other:?}"),
        })
        .collect();
    assert_eq!(got, [(vec![], None), (vec![0, 1, 255], None), (long, Some(vec![9]))]);
}

#[test]
fn file_descriptors() {
    let mut t = pair();
    let file = temp_file("event");
    t.s_root.fds(file.as_fd());
    let Event::Fds { fd } = t.root_event() else { panic!() };
    assert_same_file(fd, &file);
}

#[test]
fn enum_typed_arguments() {
    use c::rt_item::Color;
    use c::rt_root::{Caps, Mode, Sign};
    let mut t = pair();
    t.s_root.enums(s::rt_root::Sign::Minus, s::rt_root::Mode::Flipped90, s::rt_root::Caps::all(), s::rt_item::Color::Red);
    t.s_root.enums(s::rt_root::Sign::Zero, s::rt_root::Mode::Normal, s::rt_root::Caps::Write, s::rt_item::Color::Green);
    let events = t.root_events();
    let [Event::Enums { sign: s1, mode: m1, caps: c1, color: k1 }, Event::Enums { sign: s2, mode: m2, caps: c2, color: k2 }] = &events[..]
    else {
        panic!("{events:?}")
    };
    assert_eq!(
        (*s1, *m1, *c1, *k1),
        (WEnum::Value(Sign::Minus), WEnum::Value(Mode::Flipped90), WEnum::Value(Caps::Read | Caps::Write | Caps::Exec), WEnum::Value(Color::Red))
    );
    assert_eq!((*s2, *m2, *c2, *k2), (WEnum::Value(Sign::Zero), WEnum::Value(Mode::Normal), WEnum::Value(Caps::Write), WEnum::Value(Color::Green)));
}

#[test]
fn allow_null_without_effect() {
    let mut t = pair();
    let file = temp_file("event-no-effect");
    t.s_root.no_effect(i32::MIN, 0.5, file.as_fd(), s::rt_root::Mode::Normal);
    let Event::NoEffect { i, f, fd, mode } = t.root_event() else { panic!() };
    assert_eq!((i, f, mode), (i32::MIN, 0.5, WEnum::Value(c::rt_root::Mode::Normal)));
    assert_same_file(fd, &file);
}

#[test]
fn keyword_event_and_destructor_event() {
    let mut t = pair();
    let (item, resource) = t.item(4);
    t.s_root._type();
    resource.done();
    assert!(!resource.is_alive());
    let got = t.client_got();
    let [Rec::Root(_, Event::Type), Rec::Item(target, c::rt_item::Event::Done)] = &got[..] else { panic!("{got:?}") };
    assert_eq!(target, &item);
    assert!(!item.is_alive());
    // The server reports the resource destroyed with its user data.
    assert_eq!(t.wire.server.destroyed, [resource.id()]);
}
