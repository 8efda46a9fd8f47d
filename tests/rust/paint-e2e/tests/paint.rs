//! The whole chain: paint's frames (XRGB8888 and ARGB8888 in turn) come
//! out of the compositor as pictures with exactly paint's pixels.

use wlgen_paint_e2e_test::picture::{expected_rgba, HEIGHT, WIDTH};
use wlgen_paint_e2e_test::{read_png, run_paint, Compositor, TempDir};

const FRAMES: u32 = 4;

#[test]
fn paints_frames_that_come_out_as_pictures() {
    // (how the socket is chosen, compositor arguments, name expected)
    let cases: &[(&str, &[&str], Option<&str>)] = &[
        ("automatic", &[], Some("wayland-0")),
        ("given name", &["--socket", "paint-test"], Some("paint-test")),
    ];
    for &(what, args, expected_name) in cases {
        let runtime = TempDir::new(what.split(' ').next().unwrap());
        let snapshots = runtime.0.join("pictures");
        let mut all_args: Vec<&str> = args.to_vec();
        let snapshot_arg = snapshots.to_str().unwrap().to_string();
        all_args.extend(["--snapshot", &snapshot_arg]);
        let compositor = Compositor::start(&runtime.0, &all_args);
        if let Some(name) = expected_name {
            assert_eq!(compositor.name, name, "{what}");
        }
        let (status, stderr) = run_paint(&runtime.0, &compositor.name, FRAMES);
        assert!(status.success(), "{what}: paint failed ({status}): {stderr}");
        // Pictures are written in the background; stopping the compositor
        // lets it finish them.
        let status = compositor.stop(libc::SIGTERM);
        assert!(status.success(), "{what}: the compositor ended with {status}");

        let mut files: Vec<String> = std::fs::read_dir(&snapshots)
            .unwrap()
            .map(|e| e.unwrap().file_name().to_string_lossy().into_owned())
            .filter(|name| name.starts_with("surface-"))
            .collect();
        files.sort();
        assert_eq!(files.len(), FRAMES as usize, "{what}: {files:?}");
        let surface = files[0].split('-').nth(1).unwrap().to_string();
        for frame in 1..=FRAMES {
            let path = snapshots.join(format!("surface-{surface}-{frame}.png"));
            let (rgba, width, height) = read_png(&path);
            assert_eq!((width, height), (WIDTH, HEIGHT), "{}", path.display());
            for y in 0..HEIGHT {
                for x in 0..WIDTH {
                    let i = ((y * WIDTH + x) * 4) as usize;
                    let want = expected_rgba(frame, x, y);
                    assert_eq!(rgba[i..i + 4], want, "{what}: frame {frame} pixel ({x}, {y})");
                }
            }
        }

        let left: Vec<_> = std::fs::read_dir(&runtime.0).unwrap().map(|e| e.unwrap().file_name()).collect();
        assert_eq!(left, ["pictures"], "{what}: socket and lock file are removed");
    }
}

#[test]
fn the_compositor_stops_on_sigint_and_says_why_it_cannot_start() {
    let runtime = TempDir::new("sigint");
    let compositor = Compositor::start(&runtime.0, &["--socket", "taken"]);
    // A second compositor on the same name is refused with one error line.
    let out = std::process::Command::new(wlgen_paint_e2e_test::compositor_binary())
        .args(["--socket", "taken"])
        .env_clear()
        .env("XDG_RUNTIME_DIR", &runtime.0)
        .output()
        .unwrap();
    assert_eq!(out.status.code(), Some(1));
    let stderr = String::from_utf8_lossy(&out.stderr);
    assert!(stderr.starts_with("error: ") && stderr.contains("in use"), "{stderr}");
    assert!(compositor.stop(libc::SIGINT).success());
    assert_eq!(std::fs::read_dir(&runtime.0).unwrap().count(), 0);
}
