//! A headless compositor on the server library: one screen of
//! `--screen WxH` pixels that exists only as pictures. Windows
//! (`xdg_toplevel`) are placed in cascade, fullscreen and maximized ones
//! fill the screen; subsurfaces and popups are composed in their order
//! with alpha. With `--snapshot DIR`, the screen is written as
//! `DIR/screen-N.png` whenever it changed, and every commit that makes a
//! newly attached buffer current writes the buffer as
//! `DIR/surface-C.ID-N.png` (C the client's number, ID the surface's
//! protocol id, N counting that surface's pictures from 1).
//!
//! The first line on stdout is `listening on NAME`; SIGINT or SIGTERM end
//! it cleanly (socket and lock file removed), SIGUSR1 prints one line on
//! what it holds. It sleeps while nothing happens: frames tick only while
//! a frame callback or a picture waits.
//!
//! Layout: `main.rs` the arguments and the loop; `state.rs` the state every
//! protocol's handlers share; one file per protocol family
//! (`compositor.rs` with subsurfaces, `shm.rs`, `output.rs`,
//! `xdg_shell.rs`, `decoration.rs`, `viewporter.rs`, `seat.rs`,
//! `data_device.rs`); `memory.rs` the client's shared memory; `screen.rs`
//! the composed screen; `snapshot.rs` the pictures; `keymap.rs` and
//! `input_script.rs` the scripted input.

mod compositor;
mod data_device;
mod decoration;
mod input_script;
mod keymap;
mod memory;
mod output;
mod screen;
mod seat;
mod shm;
mod snapshot;
mod state;
mod viewporter;
mod xdg_shell;

use std::error::Error;
use std::io::Write;
use std::os::fd::{AsFd, AsRawFd};
use std::path::PathBuf;
use std::process::ExitCode;
use std::sync::atomic::{AtomicBool, AtomicI32, Ordering};
use std::sync::Arc;
use std::time::{Duration, Instant};

use tavisk::{Display, ListeningSocket};

use state::App;

/// The server side of the protocols the compositor speaks, from the
/// project's crate of standard protocols, under short paths.
mod protocol {
    pub use wlgen_protocols::wayland::server::*;

    pub mod xdg {
        pub use wlgen_protocols::stable::xdg_shell::server::*;
    }

    pub mod xdg_output {
        pub use wlgen_protocols::unstable::xdg_output::v1::server::*;
    }

    pub mod decoration {
        pub use wlgen_protocols::unstable::xdg_decoration::v1::server::*;
    }

    pub mod viewporter {
        pub use wlgen_protocols::stable::viewporter::server::*;
    }
}

static STOP: AtomicBool = AtomicBool::new(false);
static STATUS: AtomicBool = AtomicBool::new(false);
/// The write end of the watchdog's pipe (-1 before it runs).
static WATCHDOG: AtomicI32 = AtomicI32::new(-1);
/// The write end of the pipe that wakes the loop (-1 before it exists).
static WAKE: AtomicI32 = AtomicI32::new(-1);

extern "C" fn on_signal(signal: libc::c_int) {
    let poke = |fd: libc::c_int| {
        if fd >= 0 {
            // SAFETY: write(2) is async-signal-safe; one byte from a static
            // (a full pipe needs no more bytes).
            unsafe { libc::write(fd, b"x".as_ptr().cast(), 1) };
        }
    };
    if signal == libc::SIGUSR1 {
        STATUS.store(true, Ordering::Relaxed);
    } else {
        STOP.store(true, Ordering::Relaxed);
        poke(WATCHDOG.load(Ordering::Relaxed));
    }
    // The loop may be about to wait: the pipe ends that wait whenever the
    // signal came.
    poke(WAKE.load(Ordering::Relaxed));
}

/// A pipe, both ends close-on-exec; `nonblocking` for the loop's wake-ups.
fn pipe(nonblocking: bool) -> std::io::Result<[libc::c_int; 2]> {
    let mut fds = [0; 2];
    let flags = libc::O_CLOEXEC | if nonblocking { libc::O_NONBLOCK } else { 0 };
    // SAFETY: a pipe into a two-element array; checked.
    if unsafe { libc::pipe2(fds.as_mut_ptr(), flags) } != 0 {
        return Err(std::io::Error::last_os_error());
    }
    Ok(fds)
}

/// Starts a thread that never takes the signals the loop handles, so that
/// they always interrupt the loop's wait (a signal goes to any thread that
/// does not block it).
pub fn spawn_thread(name: &str, f: impl FnOnce() + Send + 'static) -> std::io::Result<()> {
    // SAFETY: sigset operations on a local set; pthread_sigmask changes
    // this thread's mask and is restored right after the spawn (the new
    // thread inherits the blocked set).
    unsafe {
        let mut blocked: libc::sigset_t = std::mem::zeroed();
        let mut old: libc::sigset_t = std::mem::zeroed();
        libc::sigemptyset(&mut blocked);
        for signal in [libc::SIGINT, libc::SIGTERM, libc::SIGUSR1] {
            libc::sigaddset(&mut blocked, signal);
        }
        libc::pthread_sigmask(libc::SIG_BLOCK, &blocked, &mut old);
        let spawned = std::thread::Builder::new().name(name.into()).spawn(f);
        libc::pthread_sigmask(libc::SIG_SETMASK, &old, std::ptr::null_mut());
        spawned.map(|_| ())
    }
}

/// How long the loop has to end by itself after SIGINT or SIGTERM.
const STOP_GRACE: Duration = Duration::from_millis(800);

/// A thread that ends the process `STOP_GRACE` after a stop signal if the
/// loop has not by then (a round of requests can be long while a client
/// floods): the socket's files go first. It sleeps in a read until then.
fn start_watchdog(files: Vec<PathBuf>) -> std::io::Result<()> {
    let fds = pipe(false)?;
    WATCHDOG.store(fds[1], Ordering::Relaxed);
    spawn_thread("watchdog", move || {
        let mut byte = 0u8;
        // SAFETY: reads one byte into a local from the pipe's read end,
        // which this thread owns.
        while unsafe { libc::read(fds[0], (&mut byte as *mut u8).cast(), 1) } < 0 {}
        std::thread::sleep(STOP_GRACE);
        for file in &files {
            let _ = std::fs::remove_file(file);
        }
        // SAFETY: ends the process at once, as the loop would have.
        unsafe { libc::_exit(0) };
    })
}

const USAGE: &str = "usage: mini-compositor [--socket NAME] [--screen WxH] [--snapshot DIR] [--input FILE|-]";
const HELP: &str = "\
A headless Wayland compositor that writes what its clients show as PNG pictures.

  --socket NAME   listen on $XDG_RUNTIME_DIR/NAME (default: the first free wayland-N)
  --screen WxH    the screen's size in pixels (default 1024x768)
  --snapshot DIR  write the screen as DIR/screen-N.png whenever it changed, and
                  each surface's new contents as DIR/surface-C.ID-N.png
                  (C the client's number, ID the surface's id, N from 1)
  --input FILE    run the input script FILE (`-`: standard input) against
                  the focused toplevel, one command a line: type TEXT,
                  key NAME (Return, ctrl+c, ...), move X Y, click [left|right|
                  middle], scroll DY, wait MS, wait-frames N, focus next,
                  wait-windows N, snapshot NAME (DIR/NAME.png of the
                  screen), quit
  -h, --help      print this help

Shared-memory pools are limited to 1 GiB, buffers to 64 MiB and 16384 pixels a side.
The first line on stdout is `listening on NAME`. SIGUSR1 prints a line on what
the compositor holds; SIGINT or SIGTERM end it.";

pub struct Options {
    pub socket: Option<String>,
    pub snapshot_dir: Option<PathBuf>,
    /// The input script, read and checked whole.
    pub input: Option<input_script::Script>,
    pub screen: (i32, i32),
}

/// `WxH`, each side from 1 to 16384.
fn screen_size(text: &str) -> Result<(i32, i32), String> {
    let side = |s: &str| s.parse::<i32>().ok().filter(|v| (1..=16384).contains(v));
    match text.split_once('x') {
        Some((w, h)) => side(w).zip(side(h)).ok_or(format!("--screen {text}: sides from 1 to 16384 expected")),
        None => Err(format!("--screen {text}: WxH expected, such as 1024x768")),
    }
}

/// What the command line asks for: options to run with, or `None` when
/// the usage was printed (`--help`).
fn options() -> Result<Option<Options>, String> {
    let mut options = Options { socket: None, snapshot_dir: None, input: None, screen: (1024, 768) };
    let mut input = None;
    let mut args = std::env::args().skip(1);
    while let Some(arg) = args.next() {
        let mut value = || args.next().ok_or(format!("{arg} needs a value"));
        match arg.as_str() {
            "--socket" => options.socket = Some(value()?),
            "--snapshot" => options.snapshot_dir = Some(PathBuf::from(value()?)),
            "--input" => input = Some(value()?),
            "--screen" => options.screen = screen_size(&value()?)?,
            "-h" | "--help" => {
                println!("{USAGE}\n\n{HELP}");
                return Ok(None);
            }
            other => return Err(format!("unknown argument {other:?} ({USAGE})")),
        }
    }
    if let Some(path) = input {
        options.input = Some(read_script(&path, options.snapshot_dir.is_some())?);
    }
    Ok(Some(options))
}

/// Reads and checks the whole input script before anything runs.
fn read_script(path: &str, has_snapshot_dir: bool) -> Result<input_script::Script, String> {
    let text = if path == "-" {
        std::io::read_to_string(std::io::stdin()).map_err(|e| format!("standard input: {e}"))?
    } else {
        std::fs::read_to_string(path).map_err(|e| format!("{path}: {e}"))?
    };
    let script = input_script::Script::parse(&text).map_err(|e| format!("{path}: {e}"))?;
    if let (Some(line), false) = (script.first_snapshot_line(), has_snapshot_dir) {
        return Err(format!("{path}: line {line}: snapshot needs --snapshot DIR"));
    }
    Ok(script)
}

fn run() -> Result<(), Box<dyn Error>> {
    let Some(mut options) = options()? else { return Ok(()) };
    if let Some(dir) = &options.snapshot_dir {
        std::fs::create_dir_all(dir).map_err(|e| format!("{}: {e}", dir.display()))?;
    }
    let mut display = Display::<App>::new()?;
    let dh = display.handle();
    compositor::create_globals(&dh);
    shm::create_globals(&dh);
    output::create_globals(&dh);
    xdg_shell::create_globals(&dh);
    decoration::create_globals(&dh);
    viewporter::create_globals(&dh);
    seat::create_globals(&dh);

    let socket = match &options.socket {
        Some(name) => ListeningSocket::bind(name)?,
        None => ListeningSocket::bind_auto("wayland", 0..=32)?,
    };
    // Signals are handled before the socket is announced: a signal sent
    // as soon as the name is known must find its handler.
    let socket_path = socket.socket_path().to_path_buf();
    let mut lock_path = socket_path.clone().into_os_string();
    lock_path.push(".lock");
    start_watchdog(vec![socket_path, PathBuf::from(lock_path)])?;
    let wake = pipe(true)?;
    WAKE.store(wake[1], Ordering::Relaxed);
    // SAFETY: the handler stores to atomics and writes to a pipe, which is
    // async-signal-safe.
    unsafe {
        libc::signal(libc::SIGINT, on_signal as *const () as libc::sighandler_t);
        libc::signal(libc::SIGTERM, on_signal as *const () as libc::sighandler_t);
        libc::signal(libc::SIGUSR1, on_signal as *const () as libc::sighandler_t);
    }

    let name = socket.socket_name().unwrap_or_default().to_string_lossy().into_owned();
    let mut stdout = std::io::stdout();
    writeln!(stdout, "listening on {name}")?;
    stdout.flush()?;

    let mut app = App::new(&options);
    if let Some(script) = options.input.take() {
        app.seat.set_script(script);
    }
    while !STOP.load(Ordering::Relaxed) && !app.seat.quit {
        let timeout = app.next_deadline().map(|at| at.saturating_duration_since(Instant::now()));
        let mut fds = [
            libc::pollfd { fd: socket.as_fd().as_raw_fd(), events: libc::POLLIN, revents: 0 },
            libc::pollfd { fd: display.as_fd().as_raw_fd(), events: libc::POLLIN, revents: 0 },
            libc::pollfd { fd: wake[0], events: libc::POLLIN, revents: 0 },
        ];
        // Whole milliseconds, rounded up: waking before the deadline would
        // only come back to a zero timeout.
        let timeout_ms = timeout.map_or(-1, |t| t.as_micros().div_ceil(1000).min(60_000) as libc::c_int);
        // SAFETY: three valid pollfd entries.
        let n = unsafe { libc::poll(fds.as_mut_ptr(), 3, timeout_ms) };
        if n < 0 {
            // A signal (SIGUSR1 included) ends the wait: carry on.
            let e = std::io::Error::last_os_error();
            if e.kind() != std::io::ErrorKind::Interrupted {
                return Err(e.into());
            }
        }
        if fds[2].revents != 0 {
            let mut buf = [0u8; 64];
            // SAFETY: reads into a local buffer from the non-blocking pipe
            // this loop owns, until it is empty.
            while unsafe { libc::read(wake[0], buf.as_mut_ptr().cast(), buf.len()) } > 0 {}
        }
        if fds[0].revents != 0 {
            while let Some(stream) = socket.accept()? {
                dh.insert_client(stream, Arc::new(()))?;
            }
        }
        if fds[1].revents != 0 {
            display.dispatch_clients(&mut app)?;
        }
        app.after_dispatch(&dh, Instant::now());
        display.flush_clients();
        if STATUS.swap(false, Ordering::Relaxed) {
            writeln!(stdout, "{}", app.status())?;
            stdout.flush()?;
        }
    }
    // Ending is cheap whatever the clients hold: the socket's files go, the
    // pictures queued are written (for a bounded time), and the process
    // exits without taking every client's objects apart.
    drop(socket);
    app.finish(Duration::from_millis(500));
    std::process::exit(0);
}

fn main() -> ExitCode {
    match run() {
        Ok(()) => ExitCode::SUCCESS,
        Err(e) => {
            eprintln!("error: {e}");
            ExitCode::FAILURE
        }
    }
}
