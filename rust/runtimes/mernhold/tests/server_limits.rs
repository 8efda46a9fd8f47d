//! What one client may cost a server display: clients that only ask and
//! never read are cut off once what is queued for them passes the bound,
//! whichever answers fill it; the object and message-size limits; the
//! `wl_display.error` that every fault sends before the close (long texts
//! cut); and the teardown of a client with many objects, spread over
//! rounds so that the others are served in between.

use std::ffi::CString;
use std::io::Write;
use std::os::unix::io::{AsFd, BorrowedFd};
use std::os::unix::net::UnixStream;
use std::sync::Arc;
use std::time::{Duration, Instant};

use mernhold::core::{WL_CALLBACK_INTERFACE, WL_DISPLAY_INTERFACE, WL_REGISTRY_INTERFACE};
use mernhold::protocol::{Argument, ArgumentType as T, Interface};
use mernhold::server::{DisconnectReason, Handle, Incoming, Limits, TEARDOWN_BATCH};
use mernhold::buffer::InBuffer;
use mernhold::wire::{self, MAX_MESSAGE_SIZE};

static ITEM: Interface = Interface { name: "test_item", version: 1, requests: &[], events: &[], c_ptr: None };

/// Far beyond what a test waits when all is well: only a hang gets there.
const HANG: Duration = Duration::from_secs(60);

type Arg = Argument<u32, BorrowedFd<'static>>;

const SYNC: (u32, u16, &[T]) = (1, 0, &[T::NewId]);
const GET_REGISTRY: (u32, u16, &[T]) = (1, 1, &[T::NewId]);
const BIND: &[T] = &[T::Uint, T::Str(mernhold::protocol::AllowNull::No), T::Uint, T::NewId];

fn text(s: &str) -> Arg {
    Argument::Str(Some(Box::new(CString::new(s).unwrap())))
}

/// The bytes of one request.
fn request(object: u32, opcode: u16, signature: &[T], args: &[Arg]) -> Vec<u8> {
    let mut bytes = Vec::new();
    let mut fds = Vec::new();
    wire::encode(object, opcode, signature, args, &mut bytes, &mut fds).unwrap();
    bytes
}

/// A display with one global (`test_item`, name 1) and the given limits.
fn display(limits: Limits) -> Handle {
    let handle = Handle::new().unwrap();
    handle.set_limits(limits);
    handle.create_global(&ITEM, 1, Arc::new(()), &(), None);
    handle
}

/// One round of a server's loop: waits a little, reads, hands out (binds
/// are initialised), flushes. Gives the disconnections of the round.
fn round(handle: &Handle, destroyed: &mut usize) -> Vec<DisconnectReason> {
    handle.wait(Some(Duration::from_millis(100))).unwrap();
    handle.read_clients().unwrap();
    let mut gone = Vec::new();
    while let Some(incoming) = handle.next_incoming() {
        match incoming {
            Incoming::Bind { object, .. } => handle.init_object(&object, Arc::new(()), &()).unwrap(),
            Incoming::Destroyed { .. } => *destroyed += 1,
            Incoming::Disconnected { reason, .. } => gone.push(reason),
            Incoming::Request { .. } => {}
        }
    }
    handle.flush_clients();
    gone
}

/// Serves until the only client is gone; gives why.
fn serve_until_gone(handle: &Handle) -> DisconnectReason {
    let start = Instant::now();
    loop {
        assert!(start.elapsed() < HANG, "the client is still connected");
        if let Some(reason) = round(handle, &mut 0).pop() {
            return reason;
        }
    }
}

/// A client that sends batches of `make(i)` for i = 0, 1, … and never
/// reads, until the server closes the connection.
fn flood(stream: UnixStream, make: fn(u32) -> Vec<u8>) -> std::thread::JoinHandle<()> {
    std::thread::spawn(move || {
        let mut stream = stream;
        let mut i = 0;
        loop {
            let mut batch = Vec::new();
            for _ in 0..256 {
                batch.extend(make(i));
                i += 1;
            }
            if stream.write_all(&batch).is_err() {
                return;
            }
        }
    })
}

#[test]
fn clients_that_only_ask_are_cut_off_at_their_bounds() {
    let output_bytes = 64 * 1024;
    let unbounded = Limits { output_bytes, objects: usize::MAX, ..Limits::default() };
    let objects = 1000;
    // (what the client asks for again and again, limits, bound it meets)
    type Case = (&'static str, fn(u32) -> Vec<u8>, Limits, &'static str);
    let cases: [Case; 4] = [
        // Each answered with wl_callback.done and delete_id.
        ("sync, one id", |_| request(SYNC.0, SYNC.1, SYNC.2, &[Argument::NewId(2)]), unbounded, "output"),
        ("sync, new ids", |i| request(SYNC.0, SYNC.1, SYNC.2, &[Argument::NewId(2 + i)]), unbounded, "output"),
        // Each answered with a wl_registry.global per global.
        ("get_registry", |i| request(GET_REGISTRY.0, GET_REGISTRY.1, GET_REGISTRY.2, &[Argument::NewId(2 + i)]), unbounded, "output"),
        // Answered with nothing: the objects pile up instead.
        (
            "bind",
            |i| match i {
                0 => request(GET_REGISTRY.0, GET_REGISTRY.1, GET_REGISTRY.2, &[Argument::NewId(2)]),
                i => request(2, 0, BIND, &[Argument::Uint(1), text("test_item"), Argument::Uint(1), Argument::NewId(2 + i)]),
            },
            Limits { objects, ..unbounded },
            "objects",
        ),
    ];
    for (what, make, limits, bound) in cases {
        let handle = display(limits);
        let (ours, theirs) = UnixStream::pair().unwrap();
        handle.insert_client(ours, Arc::new(())).unwrap();
        let client = flood(theirs, make);
        match (serve_until_gone(&handle), bound) {
            // Checked after every message queued: never more than one
            // message past the bound.
            (DisconnectReason::NotReading { pending }, "output") => {
                assert!(pending > output_bytes && pending <= output_bytes + MAX_MESSAGE_SIZE, "{what}: {pending} bytes waited")
            }
            (DisconnectReason::ProtocolError(e), "objects") => {
                assert_eq!(e.code, 2, "{what}: {e}");
                assert!(e.message.contains(&objects.to_string()), "{what}: the error names the limit: {e}");
            }
            (reason, _) => panic!("{what}: disconnected for {reason}, expected the {bound} bound"),
        }
        // Its socket lingers with the display (closed for writing, read
        // and dropped) until the display goes.
        drop(handle);
        client.join().unwrap();
    }
}

/// The events a client reads: display, registries (ids in `registries`),
/// callbacks (the rest).
fn signature(registries: &[u32], object: u32, opcode: u16) -> &'static [T] {
    let interface = match object {
        1 => &WL_DISPLAY_INTERFACE,
        id if registries.contains(&id) => &WL_REGISTRY_INTERFACE,
        _ => &WL_CALLBACK_INTERFACE,
    };
    interface.events[usize::from(opcode)].signature
}

/// Reads until the connection closes; gives the `wl_display.error` it
/// brought (object, code, text) and how many events came before it.
fn read_error(client: &UnixStream, registries: &[u32]) -> Option<(u32, u32, String, usize)> {
    client.set_nonblocking(true).unwrap();
    let mut input = InBuffer::new();
    let mut before = 0;
    let mut error = None;
    loop {
        assert!(mernhold::socket::wait(client.as_fd(), true, false, Some(HANG)).unwrap(), "neither an error nor a close");
        let closed = mernhold::socket::fill(client.as_fd(), &mut input).unwrap();
        loop {
            let (bytes, fds) = input.parts();
            let Some((header, args)) = wire::decode_message(bytes, fds, |o, op| Ok(signature(registries, o, op))).unwrap() else { break };
            input.consume(header.size);
            match (header.object, header.opcode, &args[..]) {
                (1, 0, [Argument::Object(object), Argument::Uint(code), Argument::Str(Some(text))]) => {
                    assert!(error.is_none(), "a second error");
                    error = Some((*object, *code, text.to_str().expect("UTF-8 text").to_owned(), before));
                }
                _ => before += 1,
            }
        }
        if closed {
            assert!(input.bytes().is_empty(), "a partial message before the close");
            return error;
        }
    }
}

#[test]
fn every_fault_sends_its_error_before_the_close() {
    let long_name = "x".repeat(4060);
    let wide = "é".repeat(3000);
    // (what, limits, requests, error the program posts about the registry,
    //  expected object and code, what the text must start with)
    type Case<'a> = (&'a str, Limits, Vec<Vec<u8>>, Option<&'a str>, (u32, u32), &'a str);
    let get_registry = || request(GET_REGISTRY.0, GET_REGISTRY.1, GET_REGISTRY.2, &[Argument::NewId(2)]);
    let sync = |id| request(SYNC.0, SYNC.1, SYNC.2, &[Argument::NewId(id)]);
    let bind = |name: &str| request(2, 0, BIND, &[Argument::Uint(1), text(name), Argument::Uint(1), Argument::NewId(3)]);
    let too_long = format!("message of {} bytes exceeds the limit of 32", bind("test_item").len());
    let cases: Vec<Case> = vec![
        // A 4,088-byte bind whose error text names the interface: too long
        // for one message, so it is cut.
        ("long interface name", Limits::default(), vec![get_registry(), bind(&long_name)], None, (2, 0), "invalid interface for global 1"),
        // Cut at a character boundary (the client checks the text is UTF-8).
        ("long text of the program", Limits::default(), vec![get_registry()], Some(&wide), (2, 7), "éé"),
        ("message size", Limits { message_size: 32, ..Limits::default() }, vec![get_registry(), bind("test_item")], None, (1, 1), &too_long),
        // A destroyed callback's id counts until taken again: three syncs of
        // one id fit a limit of one, a second id does not.
        ("objects", Limits { objects: 1, ..Limits::default() }, vec![sync(2), sync(2), sync(2), sync(3)], None, (1, 2), "too many objects: a client may hold 1"),
    ];
    for (what, limits, requests, posted, (object, code), start) in cases {
        let handle = display(limits);
        let (ours, mut theirs) = UnixStream::pair().unwrap();
        handle.insert_client(ours, Arc::new(())).unwrap();
        theirs.write_all(&requests.concat()).unwrap();
        let mut posted = posted;
        let start_time = Instant::now();
        while handle.client_ids().len() == 1 {
            assert!(start_time.elapsed() < HANG, "{what}: the client is still connected");
            round(&handle, &mut 0);
            if let Some(text) = posted.take() {
                let client = handle.client_ids()[0];
                let registry = handle.object_for_protocol_id(client, &WL_REGISTRY_INTERFACE, 2).unwrap();
                handle.post_error(&registry, 7, text.to_owned());
                handle.flush_clients();
            }
        }
        // Every case but the last has a registry.
        let registries: &[u32] = if what == "objects" { &[] } else { &[2] };
        let (got_object, got_code, text, _) = read_error(&theirs, registries).unwrap_or_else(|| panic!("{what}: closed without an error"));
        assert_eq!((got_object, got_code), (object, code), "{what}: {text}");
        assert!(text.starts_with(start), "{what}: {text:.80}");
        assert!(text.len() <= MAX_MESSAGE_SIZE - 21, "{what}: {} bytes of text", text.len());
        if text.len() > 1000 {
            assert!(text.len() > MAX_MESSAGE_SIZE - 30, "{what}: cut no shorter than needed ({} bytes)", text.len());
        }
    }
}

#[test]
fn a_big_teardown_is_spread_over_rounds_and_the_others_are_served_between() {
    let handle = display(Limits::default());
    let (big, big_end) = UnixStream::pair().unwrap();
    let big = handle.insert_client(big, Arc::new(())).unwrap();
    let count = 3 * TEARDOWN_BATCH + 5;
    for _ in 0..count {
        handle.create_object(big, &ITEM, 1, Arc::new(()), &()).unwrap();
    }
    let (small, mut small_end) = UnixStream::pair().unwrap();
    handle.insert_client(small, Arc::new(())).unwrap();
    small_end.write_all(&request(SYNC.0, SYNC.1, SYNC.2, &[Argument::NewId(2)])).unwrap();
    small_end.set_nonblocking(true).unwrap();
    drop(big_end);
    let start = Instant::now();
    let mut destroyed = 0;
    let mut rounds = Vec::new();
    loop {
        assert!(start.elapsed() < HANG);
        assert!(handle.wait(Some(Duration::ZERO)).unwrap(), "the display stays readable while the teardown goes on");
        let before = destroyed;
        let gone = round(&handle, &mut destroyed);
        rounds.push(destroyed - before);
        if rounds.len() == 1 {
            let mut input = InBuffer::new();
            mernhold::socket::fill(small_end.as_fd(), &mut input).unwrap();
            assert_eq!(input.bytes().len(), 24, "wl_callback.done and delete_id in the first round");
        }
        if !gone.is_empty() {
            assert_eq!(gone, [DisconnectReason::ConnectionClosed]);
            break;
        }
    }
    assert_eq!(destroyed, count, "{rounds:?}");
    assert!(rounds.len() > 3 && rounds.iter().all(|&n| n <= TEARDOWN_BATCH), "{rounds:?}");
}

#[test]
fn announcements_of_new_globals_count_against_the_bound_too() {
    let output_bytes = 16 * 1024;
    let handle = display(Limits { output_bytes, ..Limits::default() });
    let (ours, theirs) = UnixStream::pair().unwrap();
    handle.insert_client(ours, Arc::new(())).unwrap();
    (&theirs).write_all(&request(GET_REGISTRY.0, GET_REGISTRY.1, GET_REGISTRY.2, &[Argument::NewId(2)])).unwrap();
    let start = Instant::now();
    let reason = loop {
        assert!(start.elapsed() < HANG, "a client that does not read is never cut off");
        for _ in 0..4096 {
            handle.create_global(&ITEM, 1, Arc::new(()), &(), None);
        }
        if let Some(reason) = round(&handle, &mut 0).pop() {
            break reason;
        }
    };
    let DisconnectReason::NotReading { pending } = reason else { panic!("{reason}") };
    assert!(pending > output_bytes && pending <= output_bytes + MAX_MESSAGE_SIZE, "{pending}");
    drop(theirs);
}
