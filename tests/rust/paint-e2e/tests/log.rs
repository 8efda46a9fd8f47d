//! WAYLAND_DEBUG on both ends of one conversation: the compositor's log
//! (our server library) against the log of the client, which is paint (our
//! client library) or wayland-info (the C client library). Each request the
//! client logs as sent is logged by the server as received, in the same
//! order and the same words, and each event the other way round.

use std::fs::File;
use std::io::{BufRead, BufReader};
use std::process::{Command, Stdio};
use std::time::Duration;

use wlgen_paint_e2e_test::{compositor_binary, paint_binary, wait_bounded, TempDir};

const LIMIT: Duration = Duration::from_secs(60);

/// A protocol log line without its timestamp, `[MMMMMMM.UUU] `, and with
/// each `fd N` written as `fd _` (the numbers are each process's own).
fn message_of(line: &str) -> Option<String> {
    let stamp = line.get(..14)?;
    let b = stamp.as_bytes();
    let shaped = b[0] == b'['
        && b[1..8].iter().all(|c| c.is_ascii_digit() || *c == b' ')
        && b[7].is_ascii_digit()
        && b[8] == b'.'
        && b[9..12].iter().all(u8::is_ascii_digit)
        && &stamp[12..] == "] ";
    if !shaped {
        return None;
    }
    let mut out = String::new();
    let mut rest = &line[14..];
    while let Some(at) = rest.find("fd ") {
        out.push_str(&rest[..at + 3]);
        out.push('_');
        rest = rest[at + 3..].trim_start_matches(|c: char| c.is_ascii_digit());
    }
    out.push_str(rest);
    Some(out)
}

/// The lines sent (` -> ` taken off) and received, in order. A client's
/// received display events are kept apart: the C client library logs
/// those as it reads them and the others as it dispatches them.
#[derive(Debug, Default, PartialEq)]
struct Sides {
    sent: Vec<String>,
    received: Vec<String>,
    received_by_display: Vec<String>,
}

fn sides(log: &str, display_apart: bool) -> Sides {
    let mut sides = Sides::default();
    for message in log.lines().filter_map(message_of) {
        match message.strip_prefix(" -> ") {
            Some(sent) => sides.sent.push(sent.to_owned()),
            None if display_apart && message.starts_with("wl_display@1.") => sides.received_by_display.push(message),
            None => sides.received.push(message),
        }
    }
    sides
}

/// Runs the compositor with WAYLAND_DEBUG=server and one client with
/// WAYLAND_DEBUG=client; gives both logs (standard error).
fn conversation(client: &mut Command) -> (String, String) {
    let runtime = TempDir::new("log");
    let server_log = runtime.0.join("server.log");
    let mut compositor = Command::new(compositor_binary())
        .args(["--socket", "log-test"])
        .env_clear()
        .env("XDG_RUNTIME_DIR", &runtime.0)
        .env("WAYLAND_DEBUG", "server")
        .stdin(Stdio::null())
        .stdout(Stdio::piped())
        .stderr(File::create(&server_log).unwrap())
        .spawn()
        .expect("start the compositor");
    let mut first = String::new();
    BufReader::new(compositor.stdout.take().unwrap()).read_line(&mut first).unwrap();
    assert_eq!(first, "listening on log-test\n");

    let mut child = client
        .env_clear()
        .env("XDG_RUNTIME_DIR", &runtime.0)
        .env("WAYLAND_DISPLAY", "log-test")
        .env("WAYLAND_DEBUG", "client")
        .stdin(Stdio::null())
        .stdout(Stdio::null())
        .stderr(File::create(runtime.0.join("client.log")).unwrap())
        .spawn()
        .expect("start the client");
    let status = wait_bounded(&mut child, LIMIT).expect("the client did not finish");
    assert!(status.success(), "{client:?}: {status}");
    // The compositor may still be reading what the client sent before it
    // left: wait (bounded) until it has logged every request the client
    // sent but its last destructors, which may never have been flushed.
    let client_log = std::fs::read_to_string(runtime.0.join("client.log")).unwrap();
    let wanted = sides(&client_log, true).sent.iter().rev().skip_while(|m| is_destructor(m)).count();
    let start = std::time::Instant::now();
    while sides(&std::fs::read_to_string(&server_log).unwrap(), false).received.len() < wanted && start.elapsed() < LIMIT {
        std::thread::sleep(Duration::from_millis(20));
    }
    // SAFETY: signals our own child process.
    unsafe { libc::kill(compositor.id() as libc::pid_t, libc::SIGTERM) };
    wait_bounded(&mut compositor, LIMIT).expect("the compositor did not stop");
    let read = |name: &str| std::fs::read_to_string(runtime.0.join(name)).unwrap();
    (read("client.log"), read("server.log"))
}

fn is_destructor(message: &str) -> bool {
    message.ends_with(".destroy()") || message.ends_with(".release()")
}

#[test]
fn server_and_client_logs_tell_the_same_conversation() {
    let mut paint = Command::new(paint_binary());
    paint.args(["--frames", "2"]);
    let cases = [("paint (our client library)", paint), ("wayland-info (the C client library)", Command::new("wayland-info"))];
    for (what, mut client) in cases {
        let (client_log, server_log) = conversation(&mut client);
        let context = format!("{what}\n--- client\n{client_log}\n--- server\n{server_log}");
        let (client, server) = (sides(&client_log, true), sides(&server_log, false));
        assert!(client.sent.iter().any(|m| m.starts_with("wl_registry@2.bind(")), "{context}");
        assert!(client.received.len() > 3, "{context}");
        // Neither client library flushes when the program disconnects: the
        // destructors a program sends on its way out are logged but may
        // never reach the server.
        let unsent = client.sent.len().saturating_sub(server.received.len());
        let tail = &client.sent[client.sent.len() - unsent..];
        assert!(tail.iter().all(|m| is_destructor(m)), "{tail:?} not received: {context}");
        assert_eq!(client.sent[..client.sent.len() - unsent], server.received[..], "requests: {context}");
        let (by_display, others): (Vec<String>, Vec<String>) = server.sent.into_iter().partition(|m| m.starts_with("wl_display@1."));
        // The server may have sent events the client no longer read before
        // it left (a buffer released after its last round trip).
        assert!(others.starts_with(&client.received), "events: {context}");
        assert!(by_display.starts_with(&client.received_by_display), "display events: {context}");
        assert!(others.len() - client.received.len() <= 4, "events never read: {context}");
    }
}
