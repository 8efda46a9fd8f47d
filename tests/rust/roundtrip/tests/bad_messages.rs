//! The generated decoders answer messages that do not fit the interface with
//! `DispatchError::BadMessage`. The messages are made by hand and handed to
//! the decoders directly, with the ids of objects that live on each side of
//! a connection: the runtime's own checks on receipt would refuse most of
//! them before any decoder saw them.

mod support;

use support::*;

type Args = Vec<Argument<ObjectId, std::os::unix::io::OwnedFd>>;

fn int(v: i32) -> Argument<ObjectId, std::os::unix::io::OwnedFd> {
    Argument::Int(v)
}

fn uint(v: u32) -> Argument<ObjectId, std::os::unix::io::OwnedFd> {
    Argument::Uint(v)
}

/// (what is wrong, opcode, arguments) of messages to an rt_root. `root` and
/// `item` are the ids of an rt_root and an rt_item on the decoding side.
fn bad_root_messages(root: &ObjectId, item: &ObjectId, numbers: u16, objects: u16, new_object: u16) -> Vec<(&'static str, u16, Args)> {
    vec![
        ("unknown opcode", 99, vec![]),
        ("first opcode past the end", 9, vec![]),
        ("no arguments", numbers, vec![]),
        ("missing last argument", numbers, vec![int(1), uint(2), Argument::Fixed(3)]),
        ("uint for int", numbers, vec![uint(1), uint(2), Argument::Fixed(3), int(4)]),
        ("int for fixed", numbers, vec![int(1), uint(2), int(3), int(4)]),
        ("string for object", objects, vec![string_arg(b"x"), Argument::Object(ObjectId::null())]),
        ("new id for object", objects, vec![Argument::NewId(item.clone()), Argument::Object(ObjectId::null())]),
        ("object of the wrong interface", objects, vec![Argument::Object(root.clone()), Argument::Object(ObjectId::null())]),
        ("nullable object of the wrong interface", objects, vec![Argument::Object(item.clone()), Argument::Object(root.clone())]),
        ("new object of the wrong interface", new_object, vec![Argument::NewId(root.clone()), uint(1)]),
        ("object for new id", new_object, vec![Argument::Object(item.clone()), uint(1)]),
    ]
}

#[test]
fn server_decoder() {
    let mut t = pair();
    let (_, resource) = t.item(1);
    let root = t.s_root.id();
    let cases = bad_root_messages(
        &root,
        &resource.id(),
        c::rt_root::REQ_NUMBERS_OPCODE,
        c::rt_root::REQ_OBJECTS_OPCODE,
        c::rt_root::REQ_MAKE_ITEM_OPCODE,
    );
    for (what, opcode, args) in cases {
        let answer = s::rt_root::RtRoot::parse_request(&t.dh, message(root.clone(), opcode, args));
        assert_eq!(
            answer.unwrap_err(),
            DispatchError::BadMessage { sender_id: root.clone(), interface: "rt_root", opcode },
            "{what}"
        );
    }
}

#[test]
fn client_decoder() {
    let mut t = pair();
    let (item, _) = t.item(1);
    let root = t.root.id();
    let cases = bad_root_messages(
        &root,
        &item.id(),
        c::rt_root::EVT_NUMBERS_OPCODE,
        c::rt_root::EVT_OBJECTS_OPCODE,
        c::rt_root::EVT_ITEM_OPCODE,
    );
    for (what, opcode, args) in cases {
        let answer = c::rt_root::RtRoot::parse_event(&t.conn, message(root.clone(), opcode, args));
        assert_eq!(
            answer.unwrap_err(),
            DispatchError::BadMessage { sender_id: root.clone(), interface: "rt_root", opcode },
            "{what}"
        );
    }
}

#[test]
fn extra_arguments_are_not_looked_at() {
    let t = pair();
    let args = vec![int(1), uint(2), Argument::Fixed(512), int(4), string_arg(b"extra")];
    let (_, request) = s::rt_root::RtRoot::parse_request(&t.dh, message(t.s_root.id(), 0, args)).unwrap();
    assert!(matches!(request, s::rt_root::Request::Numbers { i: 1, u: 2, f, _move: 4 } if f == 2.0), "{request:?}");
}
