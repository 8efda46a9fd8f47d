//! What one client cannot do to the compositor: leave state behind when it
//! goes, make it map or copy huge buffers, keep it awake, or hold up its
//! ending.

mod common;

use std::os::fd::AsRawFd;
use std::time::{Duration, Instant};

use common::{eventually, memfd, op, Arg, Compositor};

const XRGB: u32 = 1;

fn open_fds(pid: libc::pid_t) -> usize {
    std::fs::read_dir(format!("/proc/{pid}/fd")).unwrap().count()
}

fn pool_mappings(pid: libc::pid_t) -> usize {
    std::fs::read_to_string(format!("/proc/{pid}/maps")).unwrap().lines().filter(|l| l.contains("memfd:test-pool")).count()
}

const NOTHING_HELD: &str = "surfaces 0 toplevels 0 popups 0 outputs 0 callbacks 0 mappings 0";

#[test]
fn a_client_that_goes_leaves_no_object_mapping_or_descriptor_behind() {
    let mut compositor = Compositor::start("disconnect", &[]);
    let pid = compositor.pid();
    assert_eq!(compositor.status(), NOTHING_HELD);
    let fds = open_fds(pid);
    // (how the client ends: destroys everything first, commits its buffer,
    // has a subsurface and a frame callback pending)
    let cases = [
        ("window shown, nothing destroyed", false, true, false),
        ("buffer attached without a commit, nothing destroyed", false, false, false),
        ("buffer attached without a commit, everything destroyed", true, false, false),
        ("window shown, everything destroyed", true, true, false),
        ("subsurface and frame callback pending, nothing destroyed", false, true, true),
    ];
    for (what, destroy, commit, extras) in cases {
        for _ in 0..3 {
            let mut conn = compositor.connect();
            let g = conn.bind_window_globals();
            conn.bind("wl_output", 4);
            let ((surface, xdg, toplevel), _) = conn.window(&g, &[]);
            let (pool, buffer) = conn.buffer(&g, 64, 64, XRGB, 0x00FF_FFFF);
            conn.send(surface, op::ATTACH, &[Arg::U(buffer), Arg::I(0), Arg::I(0)]);
            if extras {
                let subcompositor = conn.bind("wl_subcompositor", 1);
                let child = conn.new_id();
                conn.send(g.compositor, op::CREATE_SURFACE, &[Arg::U(child)]);
                let subsurface = conn.new_id();
                conn.send(subcompositor, op::GET_SUBSURFACE, &[Arg::U(subsurface), Arg::U(child), Arg::U(surface)]);
                let (_, child_buffer) = conn.buffer(&g, 8, 8, XRGB, 0);
                conn.send(child, op::ATTACH, &[Arg::U(child_buffer), Arg::I(0), Arg::I(0)]);
                conn.send(child, op::COMMIT, &[]);
                let callback = conn.new_id();
                conn.send(surface, op::FRAME, &[Arg::U(callback)]);
            }
            if commit {
                conn.send(surface, op::COMMIT, &[]);
            }
            if destroy {
                for (object, opcode) in [(toplevel, op::XDG_DESTROY), (xdg, op::XDG_DESTROY), (surface, op::SURFACE_DESTROY), (buffer, op::BUFFER_DESTROY), (pool, op::POOL_DESTROY)] {
                    conn.send(object, opcode, &[]);
                }
            }
            assert!(conn.roundtrip(), "{what}: {:?}", conn.error);
            assert!(pool_mappings(pid) > 0 || destroy, "{what}: the pool was mapped");
            drop(conn);
        }
        let status = eventually(what, || Some(compositor.status()).filter(|s| s == NOTHING_HELD));
        assert_eq!(status, NOTHING_HELD, "{what}");
        assert_eq!(pool_mappings(pid), 0, "{what}: mappings left");
        assert_eq!(open_fds(pid), fds, "{what}: descriptors left");
    }
}

#[test]
fn pools_and_buffers_beyond_the_limits_are_protocol_errors() {
    let mut compositor = Compositor::start("limits", &[]);
    const GIB: i64 = 1 << 30;
    // (what, pool size, buffer width, height and stride, or None for the
    // pool alone; whether a resize past the limit follows)
    type Case = (&'static str, i64, Option<(i32, i32, i32)>, bool);
    let cases: &[Case] = &[
        ("a pool past 1 GiB", GIB + 4096, None, false),
        ("a buffer wider than 16384 pixels", 80_000, Some((20_000, 1, 80_000)), false),
        ("a buffer of more than 64 MiB", GIB, Some((4096, 4097, 16384)), false),
        ("a pool grown past 1 GiB", 4096, None, true),
    ];
    for &(what, size, buffer, grow) in cases {
        let mut conn = compositor.connect();
        let shm = conn.bind("wl_shm", 1);
        let fd = memfd(size as usize, &[]);
        let pool = conn.new_id();
        conn.send_with_fd(shm, op::CREATE_POOL, &[Arg::U(pool), Arg::I(size as i32)], Some(fd.as_raw_fd()));
        if let Some((width, height, stride)) = buffer {
            let id = conn.new_id();
            conn.send(pool, op::CREATE_BUFFER, &[Arg::U(id), Arg::I(0), Arg::I(width), Arg::I(height), Arg::I(stride), Arg::U(XRGB)]);
        }
        if grow {
            conn.send(pool, 2, &[Arg::I(i32::MAX)]);
        }
        conn.wait_closed();
        let (object, code, message) = conn.error.clone().unwrap_or_else(|| panic!("{what}: no protocol error"));
        assert_eq!(code, 1, "{what}: invalid_stride expected: {message}");
        assert!([shm, pool].contains(&object), "{what}: error on {object}");
        assert!(message.contains("larger than"), "{what}: {message}");
    }
    // The compositor carries on, holding nothing of those clients.
    let status = eventually("the clients cleaned up", || Some(compositor.status()).filter(|s| s == NOTHING_HELD));
    assert_eq!(status, NOTHING_HELD);
    let mut conn = compositor.connect();
    assert!(conn.roundtrip());
}

/// System calls the process makes in one second, as strace counts them.
fn syscalls_in_a_second(pid: libc::pid_t) -> u64 {
    let out = std::process::Command::new("strace")
        .args(["-c", "-f", "-p", &pid.to_string()])
        .stdin(std::process::Stdio::null())
        .stdout(std::process::Stdio::null())
        .stderr(std::process::Stdio::piped())
        .spawn()
        .expect("strace");
    std::thread::sleep(Duration::from_secs(1));
    // SAFETY: signals the strace we started; it detaches and prints its table.
    unsafe { libc::kill(out.id() as libc::pid_t, libc::SIGINT) };
    let out = out.wait_with_output().unwrap();
    let table = String::from_utf8_lossy(&out.stderr);
    table
        .lines()
        .find(|l| l.trim_end().ends_with("total"))
        .map(|l| l.split_whitespace().nth(2).and_then(|calls| calls.parse().ok()).unwrap_or(0))
        .unwrap_or(0)
}

#[test]
fn the_compositor_sleeps_with_no_client_and_with_idle_clients() {
    let compositor = Compositor::start("rest", &[]);
    let pid = compositor.pid();
    std::thread::sleep(Duration::from_millis(100));
    let alone = syscalls_in_a_second(pid);

    // A client with a window shown, which had a frame callback answered,
    // and then waits.
    let mut conn = compositor.connect();
    let g = conn.bind_window_globals();
    let ((surface, _, _), _) = conn.window(&g, &[]);
    let (_, buffer) = conn.buffer(&g, 32, 32, XRGB, 0);
    conn.send(surface, op::ATTACH, &[Arg::U(buffer), Arg::I(0), Arg::I(0)]);
    let callback = conn.new_id();
    conn.send(surface, op::FRAME, &[Arg::U(callback)]);
    conn.send(surface, op::COMMIT, &[]);
    eventually("the frame callback", || {
        conn.roundtrip();
        (!conn.take(callback, 0).is_empty()).then_some(())
    });
    std::thread::sleep(Duration::from_millis(100));
    let idle = syscalls_in_a_second(pid);
    // strace's attaching may restart the wait in progress of each of the
    // threads (the loop, the watchdog); a loop that ticks would make dozens.
    assert!(alone <= 4, "{alone} system calls in a second with no client");
    assert!(idle <= 4, "{idle} system calls in a second with an idle client");
    drop(conn);
}

#[test]
fn sigterm_ends_the_compositor_at_once_whatever_a_client_holds() {
    let compositor = Compositor::start("sigterm", &[]);
    let mut conn = compositor.connect();
    let g = conn.bind_window_globals();
    let ((surface, _, _), _) = conn.window(&g, &[]);
    let (_, buffer) = conn.buffer(&g, 256, 256, XRGB, 0);
    conn.send(surface, op::ATTACH, &[Arg::U(buffer), Arg::I(0), Arg::I(0)]);
    conn.send(surface, op::COMMIT, &[]);
    for _ in 0..100_000 {
        let region = conn.new_id();
        conn.send(g.compositor, op::CREATE_REGION, &[Arg::U(region)]);
    }
    assert!(conn.roundtrip());
    // Another client floods it with requests while it is told to stop.
    let mut flood = compositor.connect();
    let flood_compositor = flood.bind("wl_compositor", 4);
    assert!(flood.roundtrip());
    let flooding = std::thread::spawn(move || {
        let deadline = Instant::now() + Duration::from_secs(10);
        while Instant::now() < deadline && !flood.closed {
            for _ in 0..1000 {
                let region = flood.new_id();
                flood.send(flood_compositor, op::CREATE_REGION, &[Arg::U(region)]);
            }
            flood.poll_closed();
        }
    });
    std::thread::sleep(Duration::from_millis(300));
    let start = Instant::now();
    let status = compositor.stop();
    let took = start.elapsed();
    assert!(status.success(), "{status}");
    assert!(took < Duration::from_secs(1), "SIGTERM took {took:?}");
    flooding.join().unwrap();
}

#[test]
fn the_command_line_gives_help_on_stdout_and_errors_on_stderr() {
    // (arguments, exit code, start of stdout, start of stderr)
    let cases: &[(&[&str], i32, &str, &str)] = &[
        (&["--help"], 0, "usage: mini-compositor", ""),
        (&["--screen", "800"], 1, "", "error: --screen 800: WxH expected"),
        (&["--screen", "0x10"], 1, "", "error: --screen 0x10: sides from 1 to 16384 expected"),
        (&["--frobnicate"], 1, "", "error: unknown argument \"--frobnicate\""),
    ];
    for &(args, code, stdout, stderr) in cases {
        let out = std::process::Command::new(env!("CARGO_BIN_EXE_mini-compositor")).args(args).env_clear().output().unwrap();
        assert_eq!(out.status.code(), Some(code), "{args:?}");
        assert!(String::from_utf8_lossy(&out.stdout).starts_with(stdout), "{args:?}: {:?}", String::from_utf8_lossy(&out.stdout));
        assert!(String::from_utf8_lossy(&out.stderr).starts_with(stderr), "{args:?}: {:?}", String::from_utf8_lossy(&out.stderr));
        assert_eq!(out.stderr.is_empty(), stderr.is_empty(), "{args:?}");
    }
}

#[test]
fn subsurfaces_nest_only_so_deep() {
    let compositor = Compositor::start("nesting", &[]);
    let mut conn = compositor.connect();
    let g = conn.bind_window_globals();
    let subcompositor = conn.bind("wl_subcompositor", 1);
    let mut parent = conn.new_id();
    conn.send(g.compositor, op::CREATE_SURFACE, &[Arg::U(parent)]);
    // A chain of surfaces each the subsurface of the one before: the
    // compositor walks such chains, so it refuses them past 32.
    for depth in 1..=40 {
        let child = conn.new_id();
        conn.send(g.compositor, op::CREATE_SURFACE, &[Arg::U(child)]);
        let subsurface = conn.new_id();
        conn.send(subcompositor, op::GET_SUBSURFACE, &[Arg::U(subsurface), Arg::U(child), Arg::U(parent)]);
        conn.send(child, op::COMMIT, &[]);
        if !conn.roundtrip() {
            assert_eq!(depth, 33, "refused at depth {depth}");
            break;
        }
        parent = child;
    }
    let (_, code, message) = conn.error.clone().expect("a protocol error");
    assert_eq!(code, 0, "bad_surface: {message}");
    assert!(message.contains("nested deeper than 32"), "{message}");
}
