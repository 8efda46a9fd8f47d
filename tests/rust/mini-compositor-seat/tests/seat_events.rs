//! What an input script makes the seat send, event by event, to windows
//! of our own: keys with their modifiers, the pointer at surface-local
//! coordinates, and the keyboard focus moving between toplevels.
//!
//! The compositor places its first toplevel at (32, 32) and each next one
//! 32 pixels further right and down.

use wlgen_mini_compositor_seat_test::{compositor_binary, wait_bounded, write_file, Compositor, Heard, TempDir, Window, LIMIT};

use Heard::*;

const SHIFT: u32 = 1;
const CTRL: u32 = 4;
const LEFT: u32 = 0x110;
const RIGHT: u32 = 0x111;

fn key(code: u32, pressed: bool) -> Heard {
    Key { code, pressed }
}

/// The selection events that come with each keyboard enter are the
/// selection test's business.
fn not_selection(h: &Heard) -> bool {
    !matches!(h, Selection(_))
}

#[test]
fn keys_and_the_pointer_reach_the_focused_window() {
    let runtime = TempDir::new("seat-events");
    let script = write_file(
        &runtime.0,
        "input",
        "key ctrl+c\n\
         type aA\n\
         move 42 52\n\
         move 50.5 60\n\
         click\n\
         click right\n\
         scroll -2\n\
         move 1000 700\n\
         focus next\n\
         quit\n",
    );
    let compositor = Compositor::start(&runtime.0, &["--input", script.to_str().unwrap()]);
    let mut window = Window::open(&runtime.0, &compositor.name, 0xff00_8000, (64, 48));
    let heard = window.until_closed();

    let (format, text) = window.state.keymap.clone().expect("a keymap");
    assert_eq!(format, 1, "xkb v1");
    assert!(text.starts_with("xkb_keymap {") && text.ends_with("};\n\0"), "{text}");
    #[rustfmt::skip]
    let want = [
        RepeatInfo { rate: 25, delay: 600 },
        KeyboardEnter, Modifiers(0),
        // ctrl+c
        key(29, true), Modifiers(CTRL), key(46, true), key(46, false), key(29, false), Modifiers(0),
        // a, then A with Shift
        key(30, true), key(30, false),
        key(42, true), Modifiers(SHIFT), key(30, true), key(30, false), key(42, false), Modifiers(0),
        PointerEnter(10.0, 20.0), Frame,
        Motion(18.5, 28.0), Frame,
        Button { code: LEFT, pressed: true }, Frame, Button { code: LEFT, pressed: false }, Frame,
        Button { code: RIGHT, pressed: true }, Frame, Button { code: RIGHT, pressed: false }, Frame,
        AxisSource, Axis(-30.0), AxisValue120(-240), Frame,
        PointerLeave, Frame,
        // focus next with one window: the focus stays, nothing is sent.
    ];
    assert_eq!(heard.into_iter().filter(not_selection).collect::<Vec<_>>(), want);
    assert!(compositor.stop(libc::SIGTERM).success(), "quit ends the compositor with success");
}

#[test]
fn focus_goes_to_the_newest_window_then_moves_with_focus_next_and_clicks() {
    let runtime = TempDir::new("seat-focus");
    // The pointer rests on the older window when the newer one maps over it.
    let script = "wait-windows 1\nmove 70 70\nwait-windows 2\nfocus next\nfocus next\nmove 40 40\nclick\nquit\n";
    let script = write_file(&runtime.0, "input", script);
    let compositor = Compositor::start(&runtime.0, &["--input", script.to_str().unwrap()]);
    let mut older = Window::open(&runtime.0, &compositor.name, 0xff80_0000, (64, 48));
    older.until("the pointer on the first window", |s| s.heard.contains(&Frame));
    let mut newer = Window::open(&runtime.0, &compositor.name, 0xff00_0080, (64, 48));
    let newer_heard = newer.until_closed();
    let older_heard = older.until_closed();

    #[rustfmt::skip]
    let want_older = [
        RepeatInfo { rate: 25, delay: 600 }, KeyboardEnter, Modifiers(0),
        PointerEnter(38.0, 38.0), Frame,
        KeyboardLeave, PointerLeave, Frame, // the newer window maps, under the pointer
        KeyboardEnter, Modifiers(0), // focus next wraps round to it
        KeyboardLeave, // and on to the newer
        PointerEnter(8.0, 8.0), Frame,
        KeyboardEnter, Modifiers(0), // the click
        Button { code: LEFT, pressed: true }, Frame, Button { code: LEFT, pressed: false }, Frame,
    ];
    #[rustfmt::skip]
    let want_newer = [
        RepeatInfo { rate: 25, delay: 600 }, KeyboardEnter, Modifiers(0),
        PointerEnter(6.0, 6.0), Frame,
        KeyboardLeave, KeyboardEnter, Modifiers(0),
        PointerLeave, Frame,
        KeyboardLeave,
    ];
    assert_eq!(older_heard.into_iter().filter(not_selection).collect::<Vec<_>>(), want_older);
    assert_eq!(newer_heard.into_iter().filter(not_selection).collect::<Vec<_>>(), want_newer);
    let _ = compositor.stop(libc::SIGTERM);
}

#[test]
fn scripts_run_without_clients_and_bad_ones_stop_before_anything_runs() {
    // Commands that need no client run at once, and quit ends the
    // compositor with success.
    let scripts = ["quit\n", "wait 50\nquit\n", "wait-frames 3\nquit\n", "focus next\nsnapshot empty\nquit\n"];
    for script in scripts {
        let runtime = TempDir::new("seat-no-client");
        let pictures = runtime.0.join("pictures");
        let path = write_file(&runtime.0, "input", script);
        let mut compositor = Compositor::start(&runtime.0, &["--snapshot", pictures.to_str().unwrap(), "--input", path.to_str().unwrap()]);
        let status = wait_bounded(&mut compositor.child, LIMIT);
        assert!(status.is_some_and(|s| s.success()), "{script:?}: {status:?}");
        if script.contains("snapshot") {
            assert!(pictures.join("empty.png").is_file(), "{script:?}");
        }
    }

    // (script, extra arguments, the error line)
    let cases: &[(&str, &[&str], &str)] = &[
        ("wait 10\nklick\n", &[], "error: INPUT: line 2: unknown command \"klick\""),
        ("\n# note\ntype naïve\n", &[], "error: INPUT: line 3: 'ï' cannot be typed on the US layout"),
        ("wait 1\nsnapshot x\n", &[], "error: INPUT: line 2: snapshot needs --snapshot DIR"),
    ];
    for &(script, extra, want) in cases {
        let runtime = TempDir::new("seat-bad-script");
        let path = write_file(&runtime.0, "input", script);
        let mut args = vec!["--input", path.to_str().unwrap()];
        args.extend(extra);
        let out = std::process::Command::new(compositor_binary())
            .args(&args)
            .env_clear()
            .env("XDG_RUNTIME_DIR", &runtime.0)
            .output()
            .unwrap();
        assert_eq!(out.status.code(), Some(1), "{script:?}");
        let stderr = String::from_utf8_lossy(&out.stderr).replace(path.to_str().unwrap(), "INPUT");
        assert_eq!(stderr.trim_end(), want);
        assert!(out.stdout.is_empty(), "nothing listened: {:?}", String::from_utf8_lossy(&out.stdout));
        let left: Vec<_> = std::fs::read_dir(&runtime.0).unwrap().map(|e| e.unwrap().file_name()).collect();
        assert_eq!(left, ["input"], "no socket was made");
    }

    // `--input -`: the script from standard input, read whole first.
    // (script, exit status, stderr)
    let cases: &[(&str, i32, &str)] = &[("wait 1\nquit\n", 0, ""), ("wait 1\nklick\n", 1, "error: -: line 2: unknown command \"klick\"")];
    for &(script, code, want) in cases {
        let runtime = TempDir::new("seat-stdin");
        let mut child = std::process::Command::new(compositor_binary())
            .args(["--input", "-"])
            .env_clear()
            .env("XDG_RUNTIME_DIR", &runtime.0)
            .stdin(std::process::Stdio::piped())
            .stdout(std::process::Stdio::null())
            .stderr(std::process::Stdio::piped())
            .spawn()
            .unwrap();
        use std::io::{Read, Write};
        child.stdin.take().unwrap().write_all(script.as_bytes()).unwrap();
        let status = wait_bounded(&mut child, LIMIT).expect("the compositor ends");
        let mut stderr = String::new();
        child.stderr.take().unwrap().read_to_string(&mut stderr).unwrap();
        assert_eq!((status.code(), stderr.trim_end()), (Some(code), want), "{script:?}");
    }
}
