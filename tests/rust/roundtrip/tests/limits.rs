//! A client's limits as generated code on both libraries meets them: a
//! request past the object limit, and a program's error text too long for
//! one message, each reach the client as its protocol error. The C
//! library keeps bounds of its own: no object limit at all, and error texts
//! cut to 127 bytes.

mod support;

use support::*;

#[test]
fn a_request_past_the_object_limit_is_a_protocol_error_naming_it() {
    let mut t = pair();
    let limit = 8;
    t.dh.set_limits(tavisk::Limits { objects: limit, ..Default::default() });
    assert_eq!(t.dh.limits().objects, limit);
    // The registry and the root are held already (and a destroyed callback
    // until its id is taken again).
    let mut made = 0;
    let error = loop {
        t.root.make_item(made, &t.qh, made);
        match t.wire.exchange() {
            Ok(()) => made += 1,
            Err(quorlin::Error::Protocol(error)) => break Some(error),
            Err(e) => panic!("{e:?}"),
        }
        if made == 2 * limit as u32 {
            break None;
        }
    };
    if cfg!(feature = "c-backend") {
        assert!(error.is_none(), "{error:?}");
        return;
    }
    let error = error.expect("the limit was never met");
    assert!((limit as u32 - 4..limit as u32).contains(&made), "{made} items made");
    assert_eq!((error.object_id, error.code), (1, 2), "{error}");
    assert!(error.message.contains(&limit.to_string()), "the error names the limit: {error}");
}

#[test]
fn a_program_error_too_long_for_one_message_is_cut_and_sent() {
    let mut t = pair();
    let text = "ü".repeat(5000);
    t.s_root.post_error(7u32, text.clone());
    let result = t.wire.exchange();
    let Err(quorlin::Error::Protocol(error)) = result else { panic!("{result:?}") };
    assert_eq!((error.object_id, error.code), (t.root.id().protocol_id(), 7), "{error}");
    if cfg!(feature = "c-backend") {
        // The C library keeps 127 bytes, the last character cut in two.
        let kept = error.message.trim_end_matches('\u{FFFD}');
        assert!(!kept.is_empty() && text.starts_with(kept), "{:.60}", error.message);
    } else {
        assert!(text.starts_with(&error.message), "{:.60}", error.message);
        assert!(error.message.len() > 4000, "cut no shorter than needed: {} bytes", error.message.len());
    }
}
