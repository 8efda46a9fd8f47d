//! Requests sent through the generated client methods arrive, over the
//! socket and through the generated server decoder, with the same values.

mod support;

use std::os::unix::io::AsFd;

use support::*;
use s::rt_root::Request;
use quorlin::backend::wire::WireError;

#[test]
fn integers() {
    let mut t = pair();
    for &(i, u, m) in INTEGERS {
        t.root.numbers(i, u, 0.0, m);
    }
    let got: Vec<_> = t
        .root_requests()
        .into_iter()
        .map(|r| match r {
            Request::Numbers { i, u, f: _, _move } => (i, u, _move),
            other => panic!("{other:?}"),
        })
        .collect();
    assert_eq!(got, INTEGERS);
}

#[test]
fn fixed_point() {
    let mut t = pair();
    for &(sent, _) in FIXED {
        t.root.numbers(0, 0, sent, 0);
    }
    for (request, &(sent, expected)) in t.root_requests().into_iter().zip(FIXED) {
        let Request::Numbers { f, .. } = request else { panic!("{request:?}") };
        assert_eq!(f, expected, "sent {sent}");
    }
}

#[test]
fn strings() {
    let mut t = pair();
    for s in STRINGS {
        t.root.texts(s.to_string(), None);
        t.root.texts(String::new(), Some(s.to_string()));
    }
    let mut requests = t.root_requests().into_iter();
    for s in STRINGS {
        let Some(Request::Texts { s: got, ns: None }) = requests.next() else { panic!() };
        assert_eq!(got, *s);
        let Some(Request::Texts { s: empty, ns: Some(got) }) = requests.next() else { panic!() };
        assert_eq!((empty.as_str(), got.as_str()), ("", *s));
    }
}

#[test]
fn invalid_utf8_is_decoded_lossily() {
    let mut t = pair();
    t.raw_request(c::rt_root::REQ_TEXTS_OPCODE, vec![string_arg(b"a\xffb\xe2\x82"), string_arg(b"\xc3(")]);
    let request = t.root_request();
    let Request::Texts { s, ns } = request else { panic!("{request:?}") };
    assert_eq!((s.as_str(), ns.as_deref()), ("a\u{FFFD}b\u{FFFD}", Some("\u{FFFD}(")));
}

#[test]
fn typed_objects_and_null() {
    let mut t = pair();
    let (a, s_a) = t.item(1);
    let (b, s_b) = t.item(2);
    t.root.objects(&a, None);
    t.root.objects(&b, Some(&a));
    let requests = t.root_requests();
    let [Request::Objects { o: o1, no: None }, Request::Objects { o: o2, no: Some(no2) }] = &requests[..] else {
        panic!("{requests:?}")
    };
    assert_eq!((o1, o2, no2), (&s_a, &s_b, &s_a));
    // The decoded resources are the server's objects, user data included.
    assert_eq!(o2.data::<u32>(), Some(&2));
}

#[test]
fn typed_new_id_creates_the_object_on_the_server() {
    let mut t = pair();
    let item = t.root.make_item(7, &t.qh, 70);
    assert_eq!((item.id().interface().name, item.version(), item.data::<u32>()), ("rt_item", 3, Some(&70)));
    let Request::MakeItem { id, tag } = t.root_request() else { panic!() };
    assert_eq!(tag, 7);
    assert_eq!(id.id().protocol_id(), item.id().protocol_id());
    let info = t.dh.object_info(id.id()).unwrap();
    assert_eq!((info.interface.name, info.version), ("rt_item", 3), "a typed child takes its parent's version");
    // The server's Dispatch gave it the tag as user data.
    let resource = s::rt_item::RtItem::from_id(&t.dh, id.id()).unwrap();
    assert_eq!(resource.data::<u32>(), Some(&7));
}

#[test]
fn untyped_new_id_carries_interface_and_version() {
    let mut t = pair();
    for version in [1, 2] {
        let item: c::rt_item::RtItem = t.root.bind(40 + version, version, &t.qh, version);
        assert_eq!((item.id().interface().name, item.version()), ("rt_item", version));
        let Request::Bind { name, id: (interface, sent_version, id) } = t.root_request() else { panic!() };
        assert_eq!((name, interface.as_str(), sent_version), (40 + version, "rt_item", version));
        assert_eq!(id.protocol_id(), item.id().protocol_id());
        let info = t.dh.object_info(id.clone()).unwrap();
        assert_eq!((info.interface.name, info.version), ("rt_item", version));
        // The server's Dispatch gave it its version as user data.
        assert_eq!(s::rt_item::RtItem::from_id(&t.dh, id).unwrap().data::<u32>(), Some(&version));
    }
}

#[test]
fn arrays() {
    let mut t = pair();
    // A message is at most 4096 bytes: one byte more than the longest array
    // that fits and the request is refused before anything is sent; the
    // next dispatch says so and the connection goes on.
    t.root.arrays((0..=255).cycle().take(LONGEST_ARRAY + 1).collect(), Some(vec![9]));
    let refused = t.wire.exchange().unwrap_err();
    // The codec's own error is kept inside.
    assert!(
        matches!(&refused, quorlin::Error::Request { object, reason: quorlin::RequestError::Encode { cause: WireError::TooLarge { .. }, .. } }
            if object == "rt_root@3"),
        "{refused:?}"
    );
    assert!(refused.to_string().contains("4096"), "{refused}");

    let long: Vec<u8> = (0..=255).cycle().take(LONGEST_ARRAY).collect();
    t.root.arrays(vec![], None);
    t.root.arrays(vec![0, 1, 255], Some(vec![]));
    t.root.arrays(long.clone(), Some(vec![9]));
    let got: Vec<_> = t
        .root_requests()
        .into_iter()
        .map(|r| match r {
            Request::Arrays { a, na } => (a, na),
            other => panic!("{other:?}"),
        })
        .collect();
    // An optional array travels as an array either way: none and empty are
    // both empty on the wire and decode as none.
    assert_eq!(got, [(vec![], None), (vec![0, 1, 255], None), (long, Some(vec![9]))]);
}

#[test]
fn file_descriptors() {
    let mut t = pair();
    let file = temp_file("request");
    t.root.fds(file.as_fd());
    let Request::Fds { fd } = t.root_request() else { panic!() };
    assert_same_file(fd, &file);
}

#[test]
fn enum_typed_arguments() {
    use s::rt_root::{Caps, Mode, Sign};
    use s::rt_item::Color;
    let mut t = pair();
    t.root.enums(c::rt_root::Sign::Minus, c::rt_root::Mode::Flipped90, c::rt_root::Caps::Read | c::rt_root::Caps::Exec, c::rt_item::Color::Green);
    t.root.enums(c::rt_root::Sign::Plus, c::rt_root::Mode::Normal, c::rt_root::Caps::empty(), c::rt_item::Color::Red);

    // The record the encoder makes: the int enum is the entry's value as an i32.
    let request = c::rt_root::Request::Enums {
        sign: WEnum::Value(c::rt_root::Sign::Minus),
        mode: WEnum::Value(c::rt_root::Mode::Flipped90),
        caps: WEnum::Value(c::rt_root::Caps::Read | c::rt_root::Caps::Exec),
        color: WEnum::Value(c::rt_item::Color::Green),
    };
    let (msg, _) = t.root.write_request(&t.conn, request).unwrap();
    assert!(matches!(&msg.args[..], [Argument::Int(-1), Argument::Uint(7), Argument::Uint(0x41), Argument::Uint(2)]), "{msg:?}");
    let mut requests = t.root_requests();
    let second = requests.pop().unwrap();
    let first = requests.pop().unwrap();
    assert!(requests.is_empty());
    let Request::Enums { sign, mode, caps, color } = first else { panic!() };
    assert_eq!(
        (sign, mode, caps, color),
        (WEnum::Value(Sign::Minus), WEnum::Value(Mode::Flipped90), WEnum::Value(Caps::Read | Caps::Exec), WEnum::Value(Color::Green))
    );
    let Request::Enums { sign, mode, caps, color } = second else { panic!() };
    assert_eq!(
        (sign, mode, caps, color),
        (WEnum::Value(Sign::Plus), WEnum::Value(Mode::Normal), WEnum::Value(Caps::empty()), WEnum::Value(Color::Red))
    );
}

#[test]
fn unknown_enum_values_stay_raw() {
    use s::rt_root::Caps;
    let mut t = pair();
    t.raw_request(c::rt_root::REQ_ENUMS_OPCODE, vec![Argument::Int(-2), Argument::Uint(3), Argument::Uint(0x80 | 1), Argument::Uint(0)]);
    let request = t.root_request();
    let Request::Enums { sign, mode, caps, color } = request else { panic!() };
    assert_eq!((sign, mode, caps, color), (WEnum::Unknown(u32::MAX - 1), WEnum::Unknown(3), WEnum::Unknown(0x81), WEnum::Unknown(0)));

    // A flag set refuses undefined bits and takes any mix of defined ones.
    let cases = [(0, true), (0x43, true), (0x80, false), (0x81, false), (u32::MAX, false)];
    for (bits, accepted) in cases {
        assert_eq!(Caps::try_from(bits).is_ok(), accepted, "{bits:#x}");
    }
    assert_eq!(u32::from(Caps::try_from(0x42).unwrap()), 0x42);
}

#[test]
fn allow_null_without_effect() {
    let mut t = pair();
    let file = temp_file("no-effect");
    t.root.no_effect(-5, -2.5, file.as_fd(), c::rt_root::Mode::Flipped90);
    let Request::NoEffect { i, f, fd, mode } = t.root_request() else { panic!() };
    assert_eq!((i, f, mode), (-5, -2.5, WEnum::Value(s::rt_root::Mode::Flipped90)));
    assert_same_file(fd, &file);
}
