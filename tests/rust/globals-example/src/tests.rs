use std::ffi::OsStr;
use std::os::fd::{AsFd, AsRawFd};
use std::os::unix::net::{UnixListener, UnixStream};

use crate::Iface::*;
use crate::*;

/// The lines the example prints for globals created in this order.
fn listing(globals: &[(Iface, u32)]) -> String {
    globals.iter().enumerate().map(|(i, (iface, version))| format!("{} {} {version}\n", i + 1, iface.name())).collect()
}

#[test]
fn prints_the_globals_in_the_order_announced() {
    let many: Vec<_> = (0..300).map(|i| if i % 3 == 0 { (Seat, 1 + i % 5) } else { (Output, 1 + i % 3) }).collect();
    let cases: [(&str, &[(Iface, u32)]); 3] = [
        ("no globals", &[]),
        (
            "a few, one interface twice",
            &[(Compositor, 4), (Shm, 1), (Output, 3), (Seat, 5), (Output, 2), (Subcompositor, 1)],
        ),
        // Some 10 kB of events: more than one read, messages split between reads.
        ("three hundred", &many),
    ];
    for (case, globals) in cases {
        let dir = TempDir::new();
        let _server = CServer::start(&dir.path().join("wayland-0"), globals, None);
        let outcome = run_example(&[("XDG_RUNTIME_DIR", dir.path().as_os_str())]);
        assert_eq!((outcome.code, outcome.stderr.as_str()), (Some(0), ""), "{case}: {outcome:?}");
        assert_eq!(outcome.stdout, listing(globals), "{case}");
    }
}

#[test]
fn finds_the_socket_the_environment_names() {
    let dir = TempDir::new();
    let absolute = dir.path().join("elsewhere-0");
    let cases: [(&str, &str, Option<&OsStr>, Option<&OsStr>); 3] = [
        ("the default name under the runtime dir", "wayland-0", Some(dir.path().as_os_str()), None),
        ("a relative name", "wl-example-1", Some(dir.path().as_os_str()), Some(OsStr::new("wl-example-1"))),
        ("an absolute path without a runtime dir", "elsewhere-0", None, Some(absolute.as_os_str())),
    ];
    let globals = [(Compositor, 4), (Seat, 2)];
    for (case, socket, runtime_dir, display) in cases {
        let _server = CServer::start(&dir.path().join(socket), &globals, None);
        let mut env = Vec::new();
        env.extend(runtime_dir.map(|v| ("XDG_RUNTIME_DIR", v)));
        env.extend(display.map(|v| ("WAYLAND_DISPLAY", v)));
        let outcome = run_example(&env);
        assert_eq!((outcome.code, outcome.stderr.as_str()), (Some(0), ""), "{case}: {outcome:?}");
        assert_eq!(outcome.stdout, listing(&globals), "{case}");
    }
}

#[test]
fn takes_over_the_socket_of_wayland_socket() {
    let dir = TempDir::new();
    let globals = [(Output, 2), (Compositor, 3)];
    let server = CServer::start(&dir.path().join("unused-0"), &globals, None);
    let (ours, theirs) = UnixStream::pair().unwrap();
    server.adopt(ours.into());
    let number = theirs.as_raw_fd().to_string();
    // Ahead of a display name that leads nowhere.
    let env = [("WAYLAND_SOCKET", OsStr::new(&number)), ("XDG_RUNTIME_DIR", dir.path().as_os_str())];
    let outcome = run_example_with_fd(&env, Some(theirs.as_fd()));
    assert_eq!((outcome.code, outcome.stderr.as_str()), (Some(0), ""), "{outcome:?}");
    assert_eq!(outcome.stdout, listing(&globals));

    for value in ["not-a-number", "1000"] {
        let outcome = run_example(&[("WAYLAND_SOCKET", OsStr::new(value))]);
        let line = outcome.expect_error(value);
        assert!(line.contains("WAYLAND_SOCKET"), "{line:?}");
    }
}

#[test]
fn reports_where_it_looked_when_no_compositor_listens() {
    let dir = TempDir::new();
    // A socket file nobody listens on any more.
    drop(UnixListener::bind(dir.path().join("stale-0")).unwrap());
    let absolute = dir.path().join("absent-0");
    let cases: [(&str, Option<&OsStr>, Option<&OsStr>, PathBuf); 4] = [
        ("empty runtime dir", Some(dir.path().as_os_str()), None, dir.path().join("wayland-0")),
        ("relative name", Some(dir.path().as_os_str()), Some(OsStr::new("nothing-1")), dir.path().join("nothing-1")),
        ("absolute name", None, Some(absolute.as_os_str()), absolute.clone()),
        ("stale socket", Some(dir.path().as_os_str()), Some(OsStr::new("stale-0")), dir.path().join("stale-0")),
    ];
    for (case, runtime_dir, display, tried) in cases {
        let mut env = Vec::new();
        env.extend(runtime_dir.map(|v| ("XDG_RUNTIME_DIR", v)));
        env.extend(display.map(|v| ("WAYLAND_DISPLAY", v)));
        let outcome = run_example(&env);
        let line = outcome.expect_error(case);
        assert!(line.contains(tried.to_str().unwrap()), "{case}: {line:?} does not name {tried:?}");
    }
}

#[test]
fn reports_a_missing_runtime_dir() {
    for display in [None, Some(OsStr::new("wayland-0"))] {
        let env: Vec<_> = display.map(|v| ("WAYLAND_DISPLAY", v)).into_iter().collect();
        let outcome = run_example(&env);
        let line = outcome.expect_error(&format!("WAYLAND_DISPLAY {display:?}"));
        assert!(line.contains("XDG_RUNTIME_DIR"), "{line:?}");
    }
}

#[test]
fn reports_a_protocol_error_with_its_object_code_and_message() {
    let dir = TempDir::new();
    let _server = CServer::start(
        &dir.path().join("wayland-0"),
        &[(Compositor, 4), (Output, 3)],
        Some((42, "no registry for\nthe test client")),
    );
    let outcome = run_example(&[("XDG_RUNTIME_DIR", dir.path().as_os_str())]);
    let line = outcome.expect_error("protocol error");
    // The message's line break does not break the line.
    for part in ["wl_registry@2", "42", "no registry for", "the test client"] {
        assert!(line.contains(part), "{line:?} lacks {part:?}");
    }
}

#[test]
fn reports_a_lost_connection_or_a_malformed_message_in_one_line() {
    let registry_global = |name: u32, words_of_string: &[u32], version: u32| {
        message(2, 0, &[&[name][..], words_of_string, &[version]].concat())
    };
    let abcd = u32::from_ne_bytes(*b"abcd");
    let cases = [
        ("closed at once", Script::CloseAtOnce),
        ("closed after the requests", Script::CloseAfterRequests),
        ("closed inside a message", Script::ReplyAndClose(message(2, 0, &[1, 8])[..12].to_vec())),
        (
            "closed after a valid global",
            Script::ReplyAndClose(registry_global(1, &[4, u32::from_ne_bytes(*b"wl_\0")], 1)),
        ),
        ("size below the header", Script::Reply(words(&[2, 4 << 16]))),
        ("size above the maximum", Script::Reply(words(&[2, 0xfffc << 16]))),
        ("size not a multiple of four", Script::Reply(words(&[2, 10 << 16, 0, 0]))),
        ("unknown opcode", Script::Reply(message(2, 7, &[]))),
        ("string without its NUL", Script::Reply(registry_global(1, &[4, abcd], 1))),
        ("string with a NUL inside", Script::Reply(registry_global(1, &[4, u32::from_ne_bytes(*b"a\0c\0")], 1))),
        ("string longer than the message", Script::Reply(registry_global(1, &[100, abcd], 1))),
        ("arguments missing", Script::Reply(message(2, 0, &[1]))),
        ("bytes after the arguments", Script::Reply(message(3, 0, &[7, 7]))),
        ("event for an object never made", Script::Reply(message(9, 0, &[]))),
        // A valid error, about an object the client never had.
        ("error on an unknown object", Script::Reply(message(1, 0, &[99, 1, 5, u32::from_ne_bytes(*b"gone"), 0]))),
    ];
    let requests = [message(1, 1, &[2]), message(1, 0, &[3])].concat();
    for (case, script) in cases {
        // The C library takes what the server sends here, or waits for
        // more: it waits for the rest of a message longer than its buffer
        // before it refuses it, cuts a string at its first NUL, and drops
        // events for unknown objects. The example would then wait for the
        // server, which waits for the example.
        let c_takes = ["size above the maximum", "string with a NUL inside", "event for an object never made"];
        if cfg!(feature = "c-backend") && c_takes.contains(&case) {
            continue;
        }
        // It also accepts bytes after the last argument: here the round
        // trip's `done`, so the example succeeds.
        if cfg!(feature = "c-backend") && case == "bytes after the arguments" {
            let dir = TempDir::new();
            let server = RawServer::start(&dir.path().join("wayland-0"), script.clone());
            let outcome = run_example(&[("XDG_RUNTIME_DIR", dir.path().as_os_str())]);
            server.finish().unwrap();
            assert_eq!(outcome.code, Some(0), "{case}: {outcome:?}");
            continue;
        }
        let dir = TempDir::new();
        let server = RawServer::start(&dir.path().join("wayland-0"), script.clone());
        let outcome = run_example(&[("XDG_RUNTIME_DIR", dir.path().as_os_str())]);
        let received = server.finish().unwrap();
        let line = outcome.expect_error(case);
        if case == "error on an unknown object" {
            // The C library cannot read an error about an object it does not
            // know: it reports that instead of the error's text.
            let phrase = if cfg!(feature = "c-backend") { "unknown object (99)" } else { "gone" };
            assert!(line.contains(phrase), "{line:?}");
        }
        if !matches!(script, Script::CloseAtOnce) {
            assert_eq!(received, requests, "{case}: get_registry(2) and sync(3)");
        }
    }
}
