// The protocol log of both libraries: one conversation, carried over a
// socket pair between a client and a server thread, logged through a sink
// of the test's own and, in a child process, through standard error as
// WAYLAND_DEBUG says. The log's switches and sink belong to the process,
// so this file keeps them to itself.

use std::collections::BTreeMap;
use std::os::unix::io::AsFd;
use std::os::unix::net::UnixStream;
use std::process::Command;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::{Arc, Mutex};
use std::time::Duration;

use mernhold::log::{self, Kind, Record, Side};
use quorlin::globals::GlobalList;
use quorlin::{Connection, QueueHandle};
use sample::client::foo_item as c_item;
use sample::server::foo_item as s_item;
use tavisk::{DataInit, DisplayHandle, New};

const CHILD_VAR: &str = "SAMPLE_LOG_CHILD";

/// What each side logs of the conversation, in order, with every
/// descriptor number written as `N`. Received and sent lines of a side
/// interleave as that side handled them.
const CLIENT_LINES: &[(Kind, &str)] = &[
    (Kind::Sent, "wl_display@1.get_registry(new id wl_registry@2)"),
    (Kind::Sent, "wl_display@1.sync(new id wl_callback@3)"),
    (Kind::Received, "wl_registry@2.global(1, \"foo_item\", 3)"),
    (Kind::Received, "wl_callback@3.done(2)"),
    (Kind::Received, "wl_display@1.delete_id(3)"),
    (Kind::Sent, "wl_registry@2.bind(1, \"foo_item\", 3, new id [unknown]@3)"),
    (Kind::Sent, "foo_item@3.attach(fd N, 1.50000000, array[3], nil, 1)"),
    (Kind::Sent, "wl_display@1.sync(new id wl_callback@4)"),
    (Kind::Received, "foo_item@3.changed(1, \"a \"title\"\", array[0])"),
    (Kind::Received, "foo_item@3.got_fd(fd N, -0.25000000, foo_item@3)"),
    (Kind::Received, "wl_callback@4.done(3)"),
    (Kind::Received, "wl_display@1.delete_id(4)"),
    (Kind::Sent, "foo_item@3.set_mode(0)"),
    (Kind::Sent, "foo_item@3.destroy()"),
    (Kind::Sent, "wl_display@1.sync(new id wl_callback@4)"),
    (Kind::Discarded, "foo_item@3.changed(0, nil, array[0])"),
    (Kind::Received, "wl_display@1.delete_id(3)"),
    (Kind::Received, "wl_callback@4.done(4)"),
    (Kind::Received, "wl_display@1.delete_id(4)"),
];

const SERVER_LINES: &[(Kind, &str)] = &[
    (Kind::Received, "wl_display@1.get_registry(new id wl_registry@2)"),
    (Kind::Sent, "wl_registry@2.global(1, \"foo_item\", 3)"),
    (Kind::Received, "wl_display@1.sync(new id wl_callback@3)"),
    (Kind::Sent, "wl_callback@3.done(2)"),
    (Kind::Sent, "wl_display@1.delete_id(3)"),
    (Kind::Received, "wl_registry@2.bind(1, \"foo_item\", 3, new id [unknown]@3)"),
    (Kind::Received, "foo_item@3.attach(fd N, 1.50000000, array[3], nil, 1)"),
    (Kind::Sent, "foo_item@3.changed(1, \"a \"title\"\", array[0])"),
    (Kind::Sent, "foo_item@3.got_fd(fd N, -0.25000000, foo_item@3)"),
    (Kind::Received, "wl_display@1.sync(new id wl_callback@4)"),
    (Kind::Sent, "wl_callback@4.done(3)"),
    (Kind::Sent, "wl_display@1.delete_id(4)"),
    (Kind::Received, "foo_item@3.set_mode(0)"),
    (Kind::Sent, "foo_item@3.changed(0, nil, array[0])"),
    (Kind::Received, "foo_item@3.destroy()"),
    (Kind::Sent, "wl_display@1.delete_id(3)"),
    (Kind::Received, "wl_display@1.sync(new id wl_callback@4)"),
    (Kind::Sent, "wl_callback@4.done(4)"),
    (Kind::Sent, "wl_display@1.delete_id(4)"),
];

/// The library's own message when the second client's bind is left alone.
const UNINITIALISED: &str = "foo_item@3 was created but the server did not initialise it";

#[derive(Default)]
struct Server {
    /// Leave the next bind's resource uninitialised.
    refuse_bind: Arc<AtomicBool>,
}

impl tavisk::GlobalDispatch<s_item::FooItem, ()> for Server {
    fn bind(state: &mut Self, _: &DisplayHandle, _: &tavisk::Client, resource: New<s_item::FooItem>, _: &(), init: &mut DataInit<'_, Self>) {
        if state.refuse_bind.load(Ordering::Relaxed) {
            let _ = resource.id();
            return;
        }
        init.init(resource, ());
    }
}

impl tavisk::Dispatch<s_item::FooItem, ()> for Server {
    fn request(
        _: &mut Self,
        _: &tavisk::Client,
        item: &s_item::FooItem,
        request: s_item::Request,
        _: &(),
        _: &DisplayHandle,
        _: &mut DataInit<'_, Self>,
    ) {
        match request {
            s_item::Request::Attach { .. } => {
                // A null array goes out as an empty one.
                item.changed(s_item::Mode::Flipped90, Some("a \"title\"".into()), None);
                let (fd, _other) = UnixStream::pair().unwrap();
                item.got_fd(fd.as_fd(), -0.25, item);
            }
            // Sent after the client destroyed the item, before it knows.
            s_item::Request::SetMode { .. } => item.changed(s_item::Mode::Normal, None, None),
            _ => {}
        }
    }
}

struct Client;

impl quorlin::Dispatch<c_item::FooItem, ()> for Client {
    fn event(_: &mut Self, _: &c_item::FooItem, _: c_item::Event, _: &(), _: &Connection, _: &QueueHandle<Self>) {}
}

/// Serves on a thread of its own until the returned flag is set.
fn serve(display: tavisk::Display<Server>, refuse_bind: Arc<AtomicBool>) -> (Arc<AtomicBool>, std::thread::JoinHandle<()>) {
    let stop = Arc::new(AtomicBool::new(false));
    let flag = stop.clone();
    let thread = std::thread::spawn(move || {
        let mut display = display;
        let mut state = Server { refuse_bind };
        while !flag.load(Ordering::Relaxed) {
            display.wait(Some(Duration::from_millis(10))).unwrap();
            display.dispatch_clients(&mut state).unwrap();
            display.flush_clients();
        }
    });
    (stop, thread)
}

/// The conversation of CLIENT_LINES and SERVER_LINES, then a second client
/// whose bind the server leaves uninitialised.
fn conversation() {
    let display = tavisk::Display::<Server>::new().unwrap();
    let dh = display.handle();
    dh.create_global::<Server, s_item::FooItem, ()>(3, ());
    let (_, stream) = dh.insert_client_pair(Arc::new(())).unwrap();
    let (_, second) = dh.insert_client_pair(Arc::new(())).unwrap();
    let refuse_bind = Arc::new(AtomicBool::new(false));
    let (stop, server) = serve(display, refuse_bind.clone());

    let conn = Connection::from_socket(stream).unwrap();
    let mut queue = conn.new_event_queue::<Client>();
    let globals = GlobalList::new(&conn).unwrap();
    let item: c_item::FooItem = globals.bind(&queue.handle(), 1..=3, ()).unwrap();
    let (fd, _other) = UnixStream::pair().unwrap();
    item.attach(fd.as_fd(), 1.5, vec![1, 2, 3], None, c_item::Caps::Read);
    queue.roundtrip(&mut Client).unwrap();
    item.set_mode(c_item::Mode::Normal);
    item.destroy();
    queue.roundtrip(&mut Client).unwrap();

    // The second client is cut off by the server; what it logs is not
    // compared.
    refuse_bind.store(true, Ordering::Relaxed);
    let log_was = log::protocol_log(Side::Client);
    log::set_protocol_log(Side::Client, false);
    let conn = Connection::from_socket(second).unwrap();
    let mut queue = conn.new_event_queue::<Client>();
    let globals = GlobalList::new(&conn).unwrap();
    let _item: c_item::FooItem = globals.bind(&queue.handle(), 1..=3, ()).unwrap();
    assert!(queue.roundtrip(&mut Client).is_err(), "the server ends the second client");
    log::set_protocol_log(Side::Client, log_was);

    stop.store(true, Ordering::Relaxed);
    server.join().unwrap();
}

/// `fd 7` as `fd N`.
fn without_fd_numbers(text: &str) -> String {
    let mut out = String::new();
    let mut rest = text;
    while let Some(at) = rest.find("fd ") {
        out.push_str(&rest[..at + 3]);
        rest = rest[at + 3..].trim_start_matches(|c: char| c.is_ascii_digit());
        out.push('N');
    }
    out.push_str(rest);
    out
}

/// A protocol line as printed: `[MMMMMMM.UUU] ` and the rest.
fn strip_timestamp(line: &str) -> Option<&str> {
    let (stamp, rest) = line.split_at_checked(14)?;
    let bytes = stamp.as_bytes();
    let shaped = bytes[0] == b'['
        && bytes[1..8].iter().all(|b| b.is_ascii_digit() || *b == b' ')
        && bytes[7].is_ascii_digit()
        && bytes[8] == b'.'
        && bytes[9..12].iter().all(u8::is_ascii_digit)
        && &stamp[12..] == "] ";
    shaped.then_some(rest)
}

fn printed(kind: Kind, text: &str) -> String {
    match kind {
        Kind::Sent => format!(" -> {text}"),
        Kind::Discarded => format!("discarded {text}"),
        _ => text.to_owned(),
    }
}

// On the backend over the C libraries the protocol log is the libraries'
// own: printed on stderr as WAYLAND_DEBUG says, past the sink and the
// switches.
#[test]
#[cfg_attr(feature = "c-backend", ignore = "the C libraries print their own protocol log")]
fn both_sides_log_each_message_through_the_sink() {
    // (side, kind, text, the printed line)
    type Logged = Vec<(Side, Kind, String, String)>;
    let records: Arc<Mutex<Logged>> = Arc::default();
    let sink = records.clone();
    log::set_sink(Some(Arc::new(move |r: &Record<'_>| {
        sink.lock().unwrap().push((r.side, r.kind, r.text.to_owned(), r.to_string()));
    })));
    log::set_protocol_log(Side::Client, true);
    log::set_protocol_log(Side::Server, true);
    conversation();
    log::set_sink(None);

    let records = records.lock().unwrap();
    for (side, want) in [(Side::Client, CLIENT_LINES), (Side::Server, SERVER_LINES)] {
        let got: Vec<(Kind, String)> = records
            .iter()
            .filter(|r| r.0 == side && r.1 != Kind::Message)
            .map(|r| (r.1, without_fd_numbers(&r.2)))
            .collect();
        let want: Vec<(Kind, String)> = want.iter().map(|(k, t)| (*k, t.to_string())).collect();
        // The second client's server lines come after the first's.
        assert_eq!(got[..want.len().min(got.len())], want[..], "{side}");
    }
    for (_, kind, text, line) in records.iter().filter(|r| r.1 != Kind::Message) {
        assert_eq!(strip_timestamp(line), Some(printed(*kind, text).as_str()), "{line:?}");
    }
    let messages: Vec<&str> = records.iter().filter(|r| r.1 == Kind::Message).map(|r| r.3.as_str()).collect();
    assert!(
        matches!(&messages[..], [m] if m.starts_with("server: ") && m.ends_with(UNINITIALISED)),
        "the library's messages: {messages:?}"
    );
}

/// Runs the conversation in a child process of this test binary, with
/// WAYLAND_DEBUG as given; the lines it prints on standard error.
fn child_stderr(debug: Option<&str>) -> Vec<String> {
    let mut command = Command::new(std::env::current_exe().unwrap());
    command.args(["--exact", "conversation_in_a_child_process", "--nocapture", "--test-threads", "1"]);
    command.env(CHILD_VAR, "1").env_remove("WAYLAND_DEBUG");
    if let Some(value) = debug {
        command.env("WAYLAND_DEBUG", value);
    }
    let output = command.output().unwrap();
    assert!(output.status.success(), "child: {output:?}");
    String::from_utf8(output.stderr).unwrap().lines().map(str::to_owned).collect()
}

#[test]
fn conversation_in_a_child_process() {
    if std::env::var_os(CHILD_VAR).is_some() {
        conversation();
    }
}

#[test]
#[cfg_attr(feature = "c-backend", ignore = "the C libraries print their own protocol log")]
fn wayland_debug_chooses_the_sides_printed_on_stderr() {
    // Lines of the two threads interleave: compared as counts.
    let count = |lines: &[(Kind, &str)], into: &mut BTreeMap<String, usize>| {
        for (kind, text) in lines {
            *into.entry(printed(*kind, text)).or_default() += 1;
        }
    };
    let (mut client, mut server, mut both) = (BTreeMap::new(), BTreeMap::new(), BTreeMap::new());
    count(CLIENT_LINES, &mut client);
    count(SERVER_LINES, &mut server);
    count(CLIENT_LINES, &mut both);
    count(SERVER_LINES, &mut both);
    let uninitialised = |lines: &[String]| lines.iter().filter(|l| l.starts_with("server: ") && l.ends_with(UNINITIALISED)).count();
    for (debug, want) in [(None, BTreeMap::new()), (Some("client"), client), (Some("server"), server), (Some("1"), both)] {
        let lines = child_stderr(debug);
        // The library's message is printed whatever the log.
        assert_eq!(uninitialised(&lines), 1, "{debug:?}: {lines:#?}");
        let mut got = BTreeMap::new();
        let first_client_only = lines.iter().filter_map(|l| strip_timestamp(l)).map(without_fd_numbers);
        for line in first_client_only {
            *got.entry(line).or_default() += 1;
        }
        // The server's lines of the second client are not compared.
        for (line, n) in &want {
            assert!(got.get(line).is_some_and(|g| g >= n), "{debug:?}: {line:?} {n} times in {lines:#?}");
        }
        if debug.is_none() {
            assert!(got.is_empty(), "nothing is logged without WAYLAND_DEBUG: {lines:#?}");
        }
        if debug == Some("client") {
            assert_eq!(got, want, "{lines:#?}");
        }
    }
}
