//! examples/components on a real compositor (weston, headless): its two
//! components, each handling its own objects' events inside the program's
//! state, report weston's output and its shared-memory formats.

use std::process::{Command, Stdio};
use std::time::{Duration, Instant};

use wlgen_paint_e2e_test::{components_binary, wait_bounded, TempDir, RUN_TIMEOUT};

#[test]
fn components_report_the_output_and_the_formats_of_weston() {
    let runtime = TempDir::new("components");
    let mut weston = Command::new("weston")
        .args(["--backend=headless-backend.so", "--use-pixman", "--socket=components-test", "--idle-time=0"])
        .env_clear()
        .env("XDG_RUNTIME_DIR", &runtime.0)
        .stdin(Stdio::null())
        .stdout(Stdio::null())
        .stderr(Stdio::null())
        .spawn()
        .expect("weston (scripts/setup installs it)");
    let socket = runtime.0.join("components-test");
    let start = Instant::now();
    while !socket.exists() {
        assert!(start.elapsed() < RUN_TIMEOUT, "weston made no socket");
        assert!(weston.try_wait().unwrap().is_none(), "weston ended");
        std::thread::sleep(Duration::from_millis(20));
    }
    let mut child = Command::new(components_binary())
        .env_clear()
        .env("XDG_RUNTIME_DIR", &runtime.0)
        .env("WAYLAND_DISPLAY", "components-test")
        .stdout(Stdio::piped())
        .stderr(Stdio::piped())
        .spawn()
        .unwrap();
    let status = wait_bounded(&mut child, RUN_TIMEOUT).expect("the example did not finish");
    let output = child.wait_with_output().unwrap();
    let _ = weston.kill();
    let _ = weston.wait();
    let stdout = String::from_utf8_lossy(&output.stdout);
    assert!(status.success(), "{status}: {}", String::from_utf8_lossy(&output.stderr));
    let lines: Vec<&str> = stdout.lines().collect();
    assert!(
        matches!(&lines[..], [output, formats, argb]
            if output.starts_with("output weston headless at 0,0: ") && output.contains(" Hz, scale 1")
            && formats.starts_with("shm formats: Argb8888 Xrgb8888")
            && *argb == "argb8888: yes"),
        "{stdout}"
    );
}
