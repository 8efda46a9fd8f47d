//! Runs the `globals` example (examples/globals, built by cargo on first
//! use) against servers on sockets in temporary runtime directories: the
//! Wayland C server library with a few globals, and a bare socket that
//! misbehaves in scripted ways. Every wait is bounded; a child that
//! outlives its time is killed.
#![deny(unsafe_op_in_unsafe_fn)]
#![allow(non_camel_case_types, non_upper_case_globals)]

pub mod ffi;

use std::ffi::{c_int, c_void, CStr, CString, OsStr};
use std::io::{self, Read, Write};
use std::os::fd::{AsRawFd, BorrowedFd, IntoRawFd, OwnedFd};
use std::os::unix::net::UnixListener;
use std::os::unix::process::CommandExt;
use std::path::{Path, PathBuf};
use std::process::{Child, Command, ExitStatus, Stdio};
use std::sync::atomic::{AtomicBool, AtomicUsize, Ordering};
use std::sync::{Arc, Mutex, OnceLock};
use std::thread::{self, JoinHandle};
use std::time::{Duration, Instant};

use ffi::*;

/// How long one run of the example may take.
const RUN_TIMEOUT: Duration = Duration::from_secs(20);
/// How long building the example may take (a first build also compiles the
/// generator's C++ core for the macros).
const BUILD_TIMEOUT: Duration = Duration::from_secs(1100);

/// A directory under the system's temporary directory, removed on drop.
pub struct TempDir(PathBuf);

impl TempDir {
    pub fn new() -> TempDir {
        static COUNT: AtomicUsize = AtomicUsize::new(0);
        let n = COUNT.fetch_add(1, Ordering::Relaxed);
        let path = std::env::temp_dir().join(format!("wlgen-globals-{}-{n}", std::process::id()));
        let _ = std::fs::remove_dir_all(&path);
        std::fs::create_dir(&path).expect("cannot create a temporary directory");
        TempDir(path)
    }

    pub fn path(&self) -> &Path {
        &self.0
    }
}

impl Default for TempDir {
    fn default() -> Self {
        TempDir::new()
    }
}

impl Drop for TempDir {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.0);
    }
}

/// Waits for `child` for at most `timeout`; kills it when the time is up
/// (None).
fn wait_bounded(child: &mut Child, timeout: Duration) -> Option<ExitStatus> {
    let deadline = Instant::now() + timeout;
    loop {
        match child.try_wait().expect("cannot wait for a child process") {
            Some(status) => return Some(status),
            None if Instant::now() >= deadline => {
                let _ = child.kill();
                let _ = child.wait();
                return None;
            }
            None => thread::sleep(Duration::from_millis(10)),
        }
    }
}

/// The example's binary, built once per test process into the shared target
/// directory.
pub fn example_binary() -> &'static Path {
    static BINARY: OnceLock<PathBuf> = OnceLock::new();
    BINARY.get_or_init(|| {
        let example = Path::new(env!("CARGO_MANIFEST_DIR")).join("../../../examples/globals");
        // The target directory of this test binary: CARGO_TARGET_DIR when it
        // is set, otherwise the one that holds target/debug/deps/<test>.
        let target_dir = match std::env::var_os("CARGO_TARGET_DIR") {
            Some(dir) => std::env::current_dir().unwrap().join(dir),
            None => std::env::current_exe().unwrap().ancestors().nth(3).unwrap().to_path_buf(),
        };
        // On the C backend the example goes to a directory of its own, so
        // that both builds can run side by side.
        let (target_dir, features): (PathBuf, &[&str]) = if cfg!(feature = "c-backend") {
            (target_dir.join("c-backend"), &["--features", "c-backend"])
        } else {
            (target_dir, &[])
        };
        // Run from the example's directory so that cargo reads the
        // repository's configuration (offline, local registry).
        let mut build = Command::new(env!("CARGO"))
            .args(["build", "--offline", "--quiet", "--manifest-path"])
            .arg(example.join("Cargo.toml"))
            .args(features)
            .arg("--target-dir")
            .arg(&target_dir)
            .current_dir(&example)
            .stdin(Stdio::null())
            .spawn()
            .expect("cannot run cargo");
        let status = wait_bounded(&mut build, BUILD_TIMEOUT)
            .unwrap_or_else(|| panic!("building examples/globals took over {BUILD_TIMEOUT:?}; killed"));
        assert!(status.success(), "building examples/globals failed: {status}");
        target_dir.join("debug/globals")
    })
}

/// What one run of the example gave.
#[derive(Debug)]
pub struct Outcome {
    /// The exit code; None when a signal ended it.
    pub code: Option<i32>,
    /// It ran out of time and was killed.
    pub timed_out: bool,
    pub stdout: String,
    pub stderr: String,
}

impl Outcome {
    /// Checks that the run failed the documented way: exit status 1,
    /// nothing on stdout, and exactly one `error: ` line on stderr, which is
    /// returned.
    pub fn expect_error(&self, case: &str) -> &str {
        assert_eq!(self.code, Some(1), "{case}: {self:?}");
        assert_eq!(self.stdout, "", "{case}: {self:?}");
        let line = self.stderr.strip_suffix('\n').unwrap_or_else(|| panic!("{case}: {self:?}"));
        assert!(line.starts_with("error: ") && !line.contains('\n'), "{case}: {self:?}");
        line
    }
}

/// Runs the example with exactly the given environment (nothing inherited).
pub fn run_example(env: &[(&str, &OsStr)]) -> Outcome {
    run_example_with_fd(env, None)
}

/// Runs the example as `run_example` does; `inherit` stays open in the
/// child under its number.
pub fn run_example_with_fd(env: &[(&str, &OsStr)], inherit: Option<BorrowedFd>) -> Outcome {
    let mut command = Command::new(example_binary());
    command.env_clear().envs(env.iter().copied()).stdin(Stdio::null()).stdout(Stdio::piped()).stderr(Stdio::piped());
    if let Some(fd) = inherit.map(|fd| fd.as_raw_fd()) {
        // SAFETY: the closure runs in the child between fork and exec and
        // calls only fcntl, which is async-signal-safe.
        unsafe {
            command.pre_exec(move || match fcntl(fd, F_SETFD, 0) {
                -1 => Err(io::Error::last_os_error()),
                _ => Ok(()),
            });
        }
    }
    let mut child = command.spawn().expect("cannot run the example");
    let mut stdout = child.stdout.take().unwrap();
    let mut stderr = child.stderr.take().unwrap();
    let out_reader = thread::spawn(move || {
        let mut text = String::new();
        let _ = stdout.read_to_string(&mut text);
        text
    });
    let err_reader = thread::spawn(move || {
        let mut text = String::new();
        let _ = stderr.read_to_string(&mut text);
        text
    });
    let status = wait_bounded(&mut child, RUN_TIMEOUT);
    Outcome {
        code: status.and_then(|status| status.code()),
        timed_out: status.is_none(),
        stdout: out_reader.join().unwrap(),
        stderr: err_reader.join().unwrap(),
    }
}

/// A global interface whose table the C library exports.
#[derive(Clone, Copy, Debug)]
pub enum Iface {
    Compositor,
    Shm,
    Output,
    Seat,
    Subcompositor,
}

impl Iface {
    fn table(self) -> *const wl_interface {
        match self {
            Iface::Compositor => &raw const wl_compositor_interface,
            Iface::Shm => &raw const wl_shm_interface,
            Iface::Output => &raw const wl_output_interface,
            Iface::Seat => &raw const wl_seat_interface,
            Iface::Subcompositor => &raw const wl_subcompositor_interface,
        }
    }

    pub fn name(self) -> &'static str {
        // SAFETY: the table is the library's static, whose name is a static
        // NUL-terminated string.
        let name = unsafe { CStr::from_ptr((*self.table()).name) };
        name.to_str().unwrap()
    }
}

/// The C server library on its own thread (a display is used from one
/// thread only), listening on a socket at a given path.
pub struct CServer {
    stop: Arc<AtomicBool>,
    /// Connected sockets for the server thread to make clients of.
    adopt: Arc<Mutex<Vec<OwnedFd>>>,
    thread: Option<JoinHandle<()>>,
}

impl CServer {
    /// Serves `globals` (created in order, so their names are 1, 2, …) on a
    /// new socket at `socket`. With `registry_error`, each registry a client
    /// creates gets that protocol error (code, message) at once.
    pub fn start(socket: &Path, globals: &[(Iface, u32)], registry_error: Option<(u32, &str)>) -> CServer {
        let listener: OwnedFd = UnixListener::bind(socket).expect("cannot bind the server socket").into();
        let globals = globals.to_vec();
        let registry_error = registry_error.map(|(code, message)| (code, CString::new(message).unwrap()));
        let stop = Arc::new(AtomicBool::new(false));
        let adopt = Arc::new(Mutex::new(Vec::new()));
        let thread = thread::spawn({
            let (stop, adopt) = (stop.clone(), adopt.clone());
            move || serve(listener, globals, registry_error, stop, adopt)
        });
        CServer { stop, adopt, thread: Some(thread) }
    }

    /// Serves a client on `socket`, one end of a connected pair.
    pub fn adopt(&self, socket: OwnedFd) {
        self.adopt.lock().unwrap().push(socket);
    }
}

impl Drop for CServer {
    fn drop(&mut self) {
        self.stop.store(true, Ordering::SeqCst);
        if let Some(thread) = self.thread.take() {
            let result = thread.join();
            if !thread::panicking() {
                result.expect("the server thread panicked");
            }
        }
    }
}

/// The server's listeners; `client_created` comes first so that a pointer
/// to it is a pointer to the whole.
#[repr(C)]
struct Hooks {
    client_created: wl_listener,
    registry_error: Option<(u32, CString)>,
    resource_created: Vec<*mut ResourceHook>,
}

#[repr(C)]
struct ResourceHook {
    listener: wl_listener,
    hooks: *const Hooks,
}

fn unlinked(notify: unsafe extern "C" fn(*mut wl_listener, *mut c_void)) -> wl_listener {
    wl_listener { link: wl_list { prev: std::ptr::null_mut(), next: std::ptr::null_mut() }, notify }
}

/// Never called: the example binds nothing.
unsafe extern "C" fn bind_nothing(_client: *mut c_void, _data: *mut c_void, _version: u32, _id: u32) {}

unsafe extern "C" fn client_created(listener: *mut wl_listener, client: *mut c_void) {
    let hooks = listener.cast::<Hooks>();
    let hook = Box::into_raw(Box::new(ResourceHook { listener: unlinked(resource_created), hooks }));
    // SAFETY: `listener` is the first field of the live `Hooks`, which the
    // server thread frees only after destroying the display; `hook` lives
    // as long, in its list.
    unsafe {
        (*hooks).resource_created.push(hook);
        wl_client_add_resource_created_listener(client, &raw mut (*hook).listener);
    }
}

unsafe extern "C" fn resource_created(listener: *mut wl_listener, resource: *mut c_void) {
    // SAFETY: `listener` is the first field of a live `ResourceHook`, whose
    // `hooks` outlives it; `resource` is the resource just created, whose
    // class is its interface's static name.
    unsafe {
        let hook = listener.cast::<ResourceHook>();
        let class = CStr::from_ptr(wl_resource_get_class(resource));
        if let (b"wl_registry", Some((code, message))) = (class.to_bytes(), &(*(*hook).hooks).registry_error) {
            wl_resource_post_error(resource, *code, c"%s".as_ptr(), message.as_ptr());
        }
    }
}

fn serve(
    listener: OwnedFd,
    globals: Vec<(Iface, u32)>,
    registry_error: Option<(u32, CString)>,
    stop: Arc<AtomicBool>,
    adopt: Arc<Mutex<Vec<OwnedFd>>>,
) {
    let hooks = Box::into_raw(Box::new(Hooks {
        client_created: unlinked(client_created),
        registry_error,
        resource_created: Vec::new(),
    }));
    // SAFETY: the display is created, used and destroyed on this thread
    // only; the interface tables are the library's statics; `hooks` and the
    // hooks it collects stay alive until after the display is destroyed.
    unsafe {
        let display = wl_display_create();
        assert!(!display.is_null(), "wl_display_create failed");
        for &(iface, version) in &globals {
            let global = wl_global_create(display, iface.table(), version as c_int, std::ptr::null_mut(), bind_nothing);
            assert!(!global.is_null(), "wl_global_create failed for {iface:?} version {version}");
        }
        if (*hooks).registry_error.is_some() {
            wl_display_add_client_created_listener(display, &raw mut (*hooks).client_created);
        }
        assert_eq!(wl_display_add_socket_fd(display, listener.into_raw_fd()), 0, "wl_display_add_socket_fd failed");
        let event_loop = wl_display_get_event_loop(display);
        while !stop.load(Ordering::SeqCst) {
            for socket in adopt.lock().unwrap().drain(..) {
                // The client owns the descriptor from here on.
                assert!(!wl_client_create(display, socket.into_raw_fd()).is_null(), "wl_client_create failed");
            }
            wl_event_loop_dispatch(event_loop, 20);
            wl_display_flush_clients(display);
        }
        wl_display_destroy_clients(display);
        wl_display_destroy(display);
        let hooks = Box::from_raw(hooks);
        for hook in hooks.resource_created {
            drop(Box::from_raw(hook));
        }
    }
}

/// What a bare socket server does with the one client it accepts.
#[derive(Clone, Debug)]
pub enum Script {
    /// Closes the connection as soon as it is accepted.
    CloseAtOnce,
    /// Reads the client's first requests, then closes.
    CloseAfterRequests,
    /// Reads the first requests, sends the bytes and keeps the connection
    /// until the client leaves.
    Reply(Vec<u8>),
    /// Reads the first requests, sends the bytes and closes.
    ReplyAndClose(Vec<u8>),
}

/// The size of the example's first requests: `wl_display.get_registry` and
/// `wl_display.sync`, three words each.
pub const FIRST_REQUESTS: usize = 24;

/// A bare socket server that plays one script; `finish` gives the bytes
/// it read.
pub struct RawServer(JoinHandle<io::Result<Vec<u8>>>);

impl RawServer {
    pub fn start(socket: &Path, script: Script) -> RawServer {
        // The first run builds the example, which may take longer than the
        // server waits for its connection.
        example_binary();
        let listener = UnixListener::bind(socket).expect("cannot bind the server socket");
        RawServer(thread::spawn(move || play(listener, script)))
    }

    pub fn finish(self) -> io::Result<Vec<u8>> {
        self.0.join().expect("the server thread panicked")
    }
}

fn play(listener: UnixListener, script: Script) -> io::Result<Vec<u8>> {
    listener.set_nonblocking(true)?;
    let deadline = Instant::now() + RUN_TIMEOUT;
    let mut stream = loop {
        match listener.accept() {
            Ok((stream, _)) => break stream,
            Err(err) if err.kind() == io::ErrorKind::WouldBlock && Instant::now() < deadline => {
                thread::sleep(Duration::from_millis(5))
            }
            Err(err) => return Err(err),
        }
    };
    stream.set_nonblocking(false)?;
    stream.set_read_timeout(Some(RUN_TIMEOUT))?;
    let mut received = Vec::new();
    let reply = match script {
        Script::CloseAtOnce => return Ok(received),
        Script::CloseAfterRequests => None,
        Script::Reply(bytes) => Some((bytes, false)),
        Script::ReplyAndClose(bytes) => Some((bytes, true)),
    };
    let mut buf = [0u8; 4096];
    while received.len() < FIRST_REQUESTS {
        match stream.read(&mut buf)? {
            0 => return Ok(received),
            n => received.extend_from_slice(&buf[..n]),
        }
    }
    if let Some((bytes, close)) = reply {
        stream.write_all(&bytes)?;
        if !close {
            // Until the client closes (or the read times out).
            while let Ok(n @ 1..) = stream.read(&mut buf) {
                received.extend_from_slice(&buf[..n]);
            }
        }
    }
    Ok(received)
}

/// One message in host byte order: header, then the body words.
pub fn message(object: u32, opcode: u16, body: &[u32]) -> Vec<u8> {
    words(&[&[object, ((8 + 4 * body.len() as u32) << 16) | u32::from(opcode)], body].concat())
}

pub fn words(words: &[u32]) -> Vec<u8> {
    words.iter().flat_map(|w| w.to_ne_bytes()).collect()
}

#[cfg(test)]
mod tests;
