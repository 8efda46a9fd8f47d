//! The Wayland C client library against a server on `tavisk` running the
//! generated server code of a test protocol.
//!
//! The generated code is placed as a user crate places it: the descriptor
//! output and the server output in one module with the server library in
//! scope. The C clients of [`cclient`] describe the same objects to their
//! library with the C-layout tables of that descriptor output. The server of
//! [`server`] runs on a thread of its own; each test connects clients to it
//! through socket pairs.
#![deny(unsafe_op_in_unsafe_fn)]

use std::os::fd::{AsRawFd, BorrowedFd, FromRawFd, OwnedFd};
use std::sync::mpsc;
use std::time::Duration;

// Lints that the generated shapes trip by design: lower-case C-layout
// statics, imports that not every module needs, the hidden
// `__phantom_lifetime` variant, single patterns in parentheses.
#[allow(
    non_upper_case_globals,
    non_camel_case_types,
    unused_imports,
    unused_mut,
    unused_variables,
    unused_parens,
    unused_unsafe,
    irrefutable_let_patterns,
    clippy::all
)]
pub mod interop {
    use tavisk;
    include!(concat!(env!("OUT_DIR"), "/interop_interfaces.rs"));
    include!(concat!(env!("OUT_DIR"), "/interop_server.rs"));
}

pub mod cclient;
pub mod raw;
pub mod ffi;
pub mod server;

/// Every argument type of `send_all` / `all`. Fixed is the raw 24.8 value;
/// objects are protocol ids (0 for null); `h` is what the descriptor holds.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct Values {
    pub i: i32,
    pub u: u32,
    pub f: i32,
    pub s: String,
    pub ns: Option<String>,
    pub o: u32,
    pub no: u32,
    pub a: Vec<u8>,
    pub h: Vec<u8>,
}

/// An in-memory file holding `bytes`.
pub fn memfd(bytes: &[u8]) -> OwnedFd {
    // SAFETY: a plain system call with a static name; the result is checked
    // before it is owned.
    let fd = unsafe { libc::memfd_create(c"interop".as_ptr(), libc::MFD_CLOEXEC) };
    assert!(fd >= 0, "memfd_create: {}", std::io::Error::last_os_error());
    // SAFETY: `fd` is a new descriptor nobody else owns.
    let fd = unsafe { OwnedFd::from_raw_fd(fd) };
    let mut file = std::fs::File::from(fd);
    std::io::Write::write_all(&mut file, bytes).expect("write memfd");
    file.into()
}

/// Everything `fd` holds from offset 0, whatever its file offset.
pub fn contents(fd: BorrowedFd<'_>) -> Vec<u8> {
    let mut out = Vec::new();
    let mut buf = [0u8; 4096];
    loop {
        // SAFETY: `buf` is writable for its length; `fd` is open.
        let n = unsafe { libc::pread(fd.as_raw_fd(), buf.as_mut_ptr().cast(), buf.len(), out.len() as libc::off_t) };
        match n {
            0 => return out,
            n if n > 0 => out.extend_from_slice(&buf[..n as usize]),
            _ => panic!("pread: {}", std::io::Error::last_os_error()),
        }
    }
}

/// The number of descriptors this process has open.
pub fn open_fds() -> usize {
    std::fs::read_dir("/proc/self/fd").expect("/proc/self/fd").count().saturating_sub(1)
}

/// How long any one test may take before it counts as hung.
pub const LIMIT: Duration = Duration::from_secs(60);

/// Runs `f` on a thread of its own and fails if it takes longer than
/// `limit`; a panic inside `f` fails the test with its message.
pub fn bounded<T: Send + 'static>(limit: Duration, f: impl FnOnce() -> T + Send + 'static) -> T {
    let (tx, rx) = mpsc::channel();
    let thread = std::thread::spawn(move || {
        let _ = tx.send(f());
    });
    match rx.recv_timeout(limit) {
        Ok(value) => {
            let _ = thread.join();
            value
        }
        Err(mpsc::RecvTimeoutError::Timeout) => panic!("the test did not finish within {limit:?}"),
        Err(mpsc::RecvTimeoutError::Disconnected) => match thread.join() {
            Err(panic) => std::panic::resume_unwind(panic),
            Ok(()) => unreachable!("the thread ended without sending"),
        },
    }
}
