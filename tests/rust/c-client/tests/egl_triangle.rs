//! examples/egl-triangle on examples/mini-compositor: EGL and OpenGL ES 2
//! (Mesa, in software) draw through the connection's `wl_display *` and the
//! surface's `wl_proxy *`; the compositor's pictures are checked pixel by
//! pixel. And its failures: one `error:` line, exit status 1.

use std::path::Path;
use std::process::{Command, Stdio};

use wlgen_c_client_test::{egl_triangle_binary, read_png, wait_bounded, Compositor, TempDir, RUN_TIMEOUT};

const SIZE: u32 = 256;

/// Runs the example with `args` against `display` in `runtime`: exit code
/// and stderr.
fn run(runtime: &Path, display: Option<&str>, args: &[&str]) -> (Option<i32>, String) {
    let mut command = Command::new(egl_triangle_binary());
    command.args(args).env_clear().env("XDG_RUNTIME_DIR", runtime).env("LIBGL_ALWAYS_SOFTWARE", "1");
    if let Some(display) = display {
        command.env("WAYLAND_DISPLAY", display);
    }
    let mut child = command.stdin(Stdio::null()).stderr(Stdio::piped()).spawn().expect("start egl-triangle");
    let status = wait_bounded(&mut child, RUN_TIMEOUT).expect("egl-triangle did not finish");
    let mut stderr = String::new();
    std::io::Read::read_to_string(&mut child.stderr.take().unwrap(), &mut stderr).unwrap();
    (status.code(), stderr)
}

#[test]
fn draws_a_triangle_with_three_pure_corners_on_grey() {
    const FRAMES: u32 = 3;
    let runtime = TempDir::new("egl");
    let pictures = runtime.0.join("pictures");
    let compositor = Compositor::start(&runtime.0, &["--snapshot", pictures.to_str().unwrap()]);
    let (code, stderr) = run(&runtime.0, Some(&compositor.name), &["--frames", &FRAMES.to_string()]);
    assert_eq!(code, Some(0), "egl-triangle failed: {stderr}");
    assert!(stderr.is_empty(), "{stderr}");
    // Stopped first: the compositor writes its pictures in the background.
    assert!(compositor.stop(libc::SIGTERM).success());

    let files = wlgen_c_client_test::surface_pictures(&pictures);
    assert_eq!(files.len(), FRAMES as usize, "one picture per frame: {files:?}");
    // Image coordinates of the triangle's corners (clip space ±0.8), a few
    // pixels inward; and the picture's own corners.
    let near_corners = [((128, 34), [255, 0, 0]), ((33, 226), [0, 255, 0]), ((223, 226), [0, 0, 255])];
    let grey = [(0, 0), (SIZE - 1, 0), (0, SIZE - 1), (SIZE - 1, SIZE - 1), (128, 5), (5, 128)];
    for path in &files {
        let (rgba, width, height) = read_png(path);
        assert_eq!((width, height), (SIZE, SIZE), "{}", path.display());
        let at = |x: u32, y: u32| {
            let i = ((y * width + x) * 4) as usize;
            [rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]]
        };
        for (x, y) in grey {
            assert_eq!(at(x, y), [128, 128, 128, 255], "{}: background at ({x}, {y})", path.display());
        }
        for ((x, y), want) in near_corners {
            let got = at(x, y);
            for channel in 0..3 {
                let ok = if want[channel] == 255 { got[channel] >= 220 } else { got[channel] <= 35 };
                assert!(ok, "{}: ({x}, {y}) is {got:?}, near {want:?}", path.display());
            }
            assert_eq!(got[3], 255);
        }
    }
}

#[test]
fn failures_are_one_error_line_and_exit_status_1() {
    let runtime = TempDir::new("egl-errors");
    // (arguments, WAYLAND_DISPLAY, what the line says)
    let cases: &[(&[&str], Option<&str>, &str)] = &[
        (&[], Some("nobody-here"), "nobody-here"),
        (&["--frames"], None, "--frames needs a number"),
        (&["--frames", "x"], None, "is not a number"),
        (&["--colour"], None, "unknown argument"),
    ];
    for (args, display, phrase) in cases {
        let (code, stderr) = run(&runtime.0, *display, args);
        assert_eq!(code, Some(1), "{args:?}: {stderr}");
        assert_eq!(stderr.lines().count(), 1, "{args:?}: {stderr}");
        assert!(stderr.starts_with("error: ") && stderr.contains(phrase), "{args:?}: {stderr}");
    }
}
