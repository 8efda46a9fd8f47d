//! Real terminals from Debian on the compositor, typed into by input
//! scripts: foot runs what was typed, weston-terminal shows it.

use std::path::{Path, PathBuf};
use std::process::{Child, Command, Stdio};
use std::time::{Duration, Instant};

use wlgen_mini_compositor_seat_test::{read_png, require, wait_bounded, write_file, Compositor, TempDir, LIMIT};

/// A peer program, killed when the test ends however it ends.
struct Peer(Child);

impl Drop for Peer {
    fn drop(&mut self) {
        let _ = self.0.kill();
        let _ = wait_bounded(&mut self.0, Duration::from_secs(10));
    }
}

/// Starts `program` on the compositor `display` with a clean environment
/// (home and runtime directory in `dir`).
fn start_peer(program: &Path, args: &[&str], dir: &Path, display: &str) -> Peer {
    let child = Command::new(program)
        .args(args)
        .env_clear()
        .env("PATH", "/usr/bin:/bin")
        .env("HOME", dir)
        .env("LC_ALL", "C.UTF-8")
        .env("XDG_RUNTIME_DIR", dir)
        .env("WAYLAND_DISPLAY", display)
        // No prompt: the first line of the terminal is what is typed.
        .env("PS1", "")
        .stdin(Stdio::null())
        .stdout(Stdio::null())
        .stderr(Stdio::null())
        .spawn()
        .unwrap_or_else(|e| panic!("cannot start {}: {e}", program.display()));
    Peer(child)
}

/// Waits until `path` exists (a picture is renamed into place whole).
fn wait_for_file(path: &Path, what: &str) {
    let deadline = Instant::now() + LIMIT;
    while !path.exists() {
        assert!(Instant::now() < deadline, "{what}: {} never appeared", path.display());
        std::thread::sleep(Duration::from_millis(50));
    }
}

fn pixel(rgba: &[u8], width: u32, x: u32, y: u32) -> [u8; 3] {
    let i = ((y * width + x) * 4) as usize;
    [rgba[i], rgba[i + 1], rgba[i + 2]]
}

fn count(rgba: &[u8], rgb: [u8; 3]) -> usize {
    rgba.chunks_exact(4).filter(|p| p[..3] == rgb).count()
}

#[test]
fn foot_runs_the_typed_command_and_shows_on_the_screen() {
    let foot = require("foot", "foot");
    let dir = TempDir::new("seat-foot");
    let pictures = dir.0.join("pictures");
    let out = dir.0.join("out");
    let script = write_file(
        &dir.0,
        "input",
        &format!("type echo typed-ok > {}\nkey Return\nwait 500\nsnapshot typed\n", out.display()),
    );
    let compositor = Compositor::start(&dir.0, &["--snapshot", pictures.to_str().unwrap(), "--input", script.to_str().unwrap()]);
    let config = write_file(&dir.0, "foot.ini", "");
    let _foot = start_peer(
        &foot,
        &["--config", config.to_str().unwrap(), "-o", "colors.background=203040", "-o", "colors.foreground=f0e0d0", "/bin/sh"],
        &dir.0,
        &compositor.name,
    );

    let deadline = Instant::now() + LIMIT;
    while std::fs::read_to_string(&out).unwrap_or_default() != "typed-ok\n" {
        assert!(Instant::now() < deadline, "foot's shell never wrote typed-ok: {:?}", std::fs::read_to_string(&out));
        std::thread::sleep(Duration::from_millis(50));
    }

    // The script's snapshot shows the terminal: its background over the
    // most of its window (700x500 by default).
    let typed = pictures.join("typed.png");
    wait_for_file(&typed, "snapshot typed");
    let (rgba, width, height) = read_png(&typed);
    assert_eq!((width, height), (1024, 768));
    let background = count(&rgba, [0x20, 0x30, 0x40]);
    assert!(background > 600 * 400, "{background} pixels of foot's background");

    // And the screen comes to show the typed line, light on the dark
    // background: the glyphs are smoothed, so the pixels near the
    // foreground colour count (the cursor alone makes 7x14 of them, the
    // line of some 50 characters a few hundred).
    let light = |path: &Path| read_png(path).0.chunks_exact(4).filter(|p| p[..3].iter().all(|&c| c >= 0xa0)).count();
    let deadline = Instant::now() + LIMIT;
    while latest_screen(&pictures).map_or(0, |p| light(&p)) < 250 {
        assert!(Instant::now() < deadline, "the typed line never showed in foot");
        std::thread::sleep(Duration::from_millis(50));
    }
    drop(compositor);
}

#[test]
fn weston_terminal_shows_the_typed_text_where_the_prompt_is() {
    let terminal = require("weston-terminal", "weston");
    let dir = TempDir::new("seat-weston-terminal");
    let pictures = dir.0.join("pictures");
    let script = write_file(&dir.0, "input", "wait-windows 1\nwait 300\nsnapshot before\ntype echo wt-typed\n");
    let compositor = Compositor::start(&dir.0, &["--snapshot", pictures.to_str().unwrap(), "--input", script.to_str().unwrap()]);
    let _terminal = start_peer(&terminal, &["--shell=/bin/sh"], &dir.0, &compositor.name);

    let before = pictures.join("before.png");
    wait_for_file(&before, "snapshot before");
    let (old, width, height) = read_png(&before);
    // The text area: the largest black region, found from its top left.
    let black = |x: u32, y: u32| pixel(&old, width, x, y) == [0, 0, 0];
    let (top, left) = (0..height)
        .flat_map(|y| (0..width).map(move |x| (y, x)))
        .find(|&(y, x)| black(x, y) && (0..100).all(|d| x + d < width && black(x + d, y)))
        .expect("weston-terminal's black text area on the screen");
    let right = (left..width).find(|&x| !black(x, top)).unwrap_or(width);
    let bottom = (top..height).find(|&y| !black(left, y)).unwrap_or(height);
    let area = (left, top, right, bottom);

    // The screen pictures that follow show the text on the first line,
    // that is, where the prompt is: what changed in the text area (its
    // frame may change with the focus) lies there, and is as wide as the
    // typed text (13 cells of at least 6 pixels).
    let deadline = Instant::now() + LIMIT;
    let changed = loop {
        if let Some(latest) = latest_screen(&pictures) {
            let (new, w, h) = read_png(&latest);
            assert_eq!((w, h), (width, height));
            if let Some(b) = changed_box(&old, &new, width, area) {
                if b.2 - b.0 >= 13 * 6 {
                    break b;
                }
            }
        }
        assert!(Instant::now() < deadline, "the typed text never showed");
        std::thread::sleep(Duration::from_millis(50));
    };
    let (x0, y0, _, y1) = changed;
    assert!((left..left + 16).contains(&x0), "the change starts at x {x0}, the text area at {left}");
    assert!(y0 >= top && y1 < top + 30, "the change spans y {y0}..={y1}; the first line starts at {top}");
    drop(compositor);
}

/// The screen picture with the highest number.
fn latest_screen(dir: &Path) -> Option<PathBuf> {
    std::fs::read_dir(dir)
        .ok()?
        .filter_map(|e| {
            let name = e.ok()?.file_name().into_string().ok()?;
            let n: u32 = name.strip_prefix("screen-")?.strip_suffix(".png")?.parse().ok()?;
            Some((n, dir.join(name)))
        })
        .max()
        .map(|(_, path)| path)
}

/// The box (x0, y0, x1, y1, inclusive) of the pixels that differ inside
/// `area` (x0, y0, x1, y1, exclusive): the window's frame around it may
/// change with the focus.
fn changed_box(a: &[u8], b: &[u8], width: u32, area: (u32, u32, u32, u32)) -> Option<(u32, u32, u32, u32)> {
    let mut found: Option<(u32, u32, u32, u32)> = None;
    for (i, (p, q)) in a.chunks_exact(4).zip(b.chunks_exact(4)).enumerate() {
        let (x, y) = (i as u32 % width, i as u32 / width);
        if p != q && (area.0..area.2).contains(&x) && (area.1..area.3).contains(&y) {
            found = Some(match found {
                None => (x, y, x, y),
                Some((x0, y0, x1, y1)) => (x0.min(x), y0.min(y), x1.max(x), y1.max(y)),
            });
        }
    }
    found
}
