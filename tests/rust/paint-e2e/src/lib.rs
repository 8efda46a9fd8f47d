//! Runs `examples/mini-compositor` headless in a temporary
//! `XDG_RUNTIME_DIR`, `examples/paint` against it, and compares the PNG
//! pictures the compositor wrote with what paint drew. Both examples are
//! built by cargo on first use, into the test's target directory.

use std::io::{BufRead, BufReader};
use std::path::{Path, PathBuf};
use std::process::{Child, Command, ExitStatus, Stdio};
use std::sync::OnceLock;
use std::time::{Duration, Instant};

/// What paint draws, from its own source.
#[path = "../../../../examples/paint/src/picture.rs"]
pub mod picture;

const BUILD_TIMEOUT: Duration = Duration::from_secs(900);
pub const RUN_TIMEOUT: Duration = Duration::from_secs(60);

/// Waits for `child` at most `limit`; kills it when the time is up.
pub fn wait_bounded(child: &mut Child, limit: Duration) -> Option<ExitStatus> {
    let deadline = Instant::now() + limit;
    loop {
        if let Some(status) = child.try_wait().expect("try_wait") {
            return Some(status);
        }
        if Instant::now() >= deadline {
            let _ = child.kill();
            let _ = child.wait();
            return None;
        }
        std::thread::sleep(Duration::from_millis(20));
    }
}

fn target_dir() -> PathBuf {
    match std::env::var_os("CARGO_TARGET_DIR") {
        Some(dir) => std::env::current_dir().unwrap().join(dir),
        None => std::env::current_exe().unwrap().ancestors().nth(3).unwrap().to_path_buf(),
    }
}

/// The binary `bin` of `examples/<example>`, built once per process, with
/// cargo `features`. Builds with features go to a target directory of
/// their own, so that a run with them and one without can go on at once.
fn example(example: &str, bin: &str, features: &[&str]) -> PathBuf {
    let dir = Path::new(env!("CARGO_MANIFEST_DIR")).join("../../../examples").join(example);
    let mut target = target_dir();
    if !features.is_empty() {
        target = target.join(features.join("+"));
    }
    // Run from the example's directory so that cargo reads the repository's
    // configuration (offline, local registry).
    let mut build = Command::new(env!("CARGO"))
        .args(["build", "--offline", "--quiet", "--manifest-path"])
        .arg(dir.join("Cargo.toml"))
        .args(features.iter().flat_map(|f| ["--features", f]))
        .arg("--target-dir")
        .arg(&target)
        .current_dir(&dir)
        .stdin(Stdio::null())
        .spawn()
        .expect("cannot run cargo");
    let status = wait_bounded(&mut build, BUILD_TIMEOUT).unwrap_or_else(|| panic!("building examples/{example} timed out"));
    assert!(status.success(), "building examples/{example} failed: {status}");
    target.join("debug").join(bin)
}

/// The examples' features: with this crate's `c-backend`, each is built on
/// the backend over the C libraries.
const FEATURES: &[&str] = if cfg!(feature = "c-backend") { &["c-backend"] } else { &[] };

pub fn compositor_binary() -> &'static Path {
    static BIN: OnceLock<PathBuf> = OnceLock::new();
    BIN.get_or_init(|| example("mini-compositor", "mini-compositor", FEATURES))
}

/// examples/components, two client components composed in one state.
pub fn components_binary() -> &'static Path {
    static BIN: OnceLock<PathBuf> = OnceLock::new();
    BIN.get_or_init(|| example("components", "components", &[]))
}

pub fn paint_binary() -> &'static Path {
    static BIN: OnceLock<PathBuf> = OnceLock::new();
    BIN.get_or_init(|| example("paint", "paint", FEATURES))
}

/// A fresh empty directory, removed when dropped.
pub struct TempDir(pub PathBuf);

impl TempDir {
    pub fn new(tag: &str) -> TempDir {
        let path = std::env::temp_dir().join(format!("wlgen-paint-{tag}-{}", std::process::id()));
        let _ = std::fs::remove_dir_all(&path);
        std::fs::create_dir_all(&path).unwrap();
        TempDir(path)
    }
}

impl Drop for TempDir {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.0);
    }
}

/// A running compositor and the socket name it announced.
pub struct Compositor {
    pub child: Child,
    pub name: String,
}

impl Compositor {
    /// Starts the compositor in `runtime_dir` with `args`, and reads its
    /// first line.
    pub fn start(runtime_dir: &Path, args: &[&str]) -> Compositor {
        let mut child = Command::new(compositor_binary())
            .args(args)
            .env_clear()
            .env("XDG_RUNTIME_DIR", runtime_dir)
            .stdin(Stdio::null())
            .stdout(Stdio::piped())
            .spawn()
            .expect("start the compositor");
        let stdout = child.stdout.take().unwrap();
        let (tx, rx) = std::sync::mpsc::channel();
        std::thread::spawn(move || {
            let mut line = String::new();
            let _ = BufReader::new(stdout).read_line(&mut line);
            let _ = tx.send(line);
        });
        let line = match rx.recv_timeout(RUN_TIMEOUT) {
            Ok(line) => line,
            Err(_) => {
                let _ = child.kill();
                panic!("the compositor announced no socket");
            }
        };
        let name = line.trim_end().strip_prefix("listening on ").unwrap_or_else(|| panic!("first line: {line:?}")).to_string();
        Compositor { child, name }
    }

    /// Sends `signal` and waits (bounded) for the exit.
    pub fn stop(mut self, signal: libc::c_int) -> ExitStatus {
        // SAFETY: signals our own child process.
        unsafe { libc::kill(self.child.id() as libc::pid_t, signal) };
        wait_bounded(&mut self.child, RUN_TIMEOUT).expect("the compositor did not stop")
    }
}

impl Drop for Compositor {
    fn drop(&mut self) {
        let _ = self.child.kill();
        let _ = self.child.wait();
    }
}

/// Runs paint against the compositor named `display` in `runtime_dir`.
pub fn run_paint(runtime_dir: &Path, display: &str, frames: u32) -> (ExitStatus, String) {
    let mut child = Command::new(paint_binary())
        .args(["--frames", &frames.to_string()])
        .env_clear()
        .env("XDG_RUNTIME_DIR", runtime_dir)
        .env("WAYLAND_DISPLAY", display)
        .stdin(Stdio::null())
        .stderr(Stdio::piped())
        .spawn()
        .expect("start paint");
    let status = wait_bounded(&mut child, RUN_TIMEOUT).expect("paint did not finish");
    let mut stderr = String::new();
    std::io::Read::read_to_string(&mut child.stderr.take().unwrap(), &mut stderr).unwrap();
    (status, stderr)
}

/// The RGBA pixels, width and height of a PNG file.
pub fn read_png(path: &Path) -> (Vec<u8>, u32, u32) {
    let decoder = png::Decoder::new(std::fs::File::open(path).unwrap_or_else(|e| panic!("{}: {e}", path.display())));
    let mut reader = decoder.read_info().unwrap();
    let mut buf = vec![0; reader.output_buffer_size()];
    let info = reader.next_frame(&mut buf).unwrap();
    assert_eq!((info.color_type, info.bit_depth), (png::ColorType::Rgba, png::BitDepth::Eight));
    buf.truncate(info.buffer_size());
    (buf, info.width, info.height)
}
