//! A generated client on `quorlin` against the Wayland C server library.
//!
//! The generated code of the core protocol and of the test protocol is
//! placed as a user crate places it: one module per protocol with the client
//! library in scope, the descriptor output beside the client output. The C
//! server of [`server`] describes its objects to the library with the
//! C-layout tables of the same descriptor output.
#![deny(unsafe_op_in_unsafe_fn)]

use std::os::fd::{AsRawFd, BorrowedFd, FromRawFd, OwnedFd};

macro_rules! generated {
    ($name:ident, $file:literal) => {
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
        pub mod $name {
            use quorlin;
            include!(concat!(env!("OUT_DIR"), "/", $file, "_interfaces.rs"));
            include!(concat!(env!("OUT_DIR"), "/", $file, "_client.rs"));
        }
    };
}

generated!(wayland, "wayland");
generated!(interop, "interop");

pub mod ffi;
pub mod server;

/// A sealed-off in-memory file holding `bytes`, read back with [`contents`].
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

/// Everything `fd` holds from offset 0, whatever its file offset (both ends
/// of a test read the same file).
pub fn contents(fd: BorrowedFd<'_>) -> Vec<u8> {
    let mut out = Vec::new();
    let mut buf = [0u8; 4096];
    loop {
        // SAFETY: `buf` is writable for its length; `fd` is open.
        let n = unsafe {
            libc::pread(
                fd.as_raw_fd(),
                buf.as_mut_ptr().cast(),
                buf.len(),
                out.len() as libc::off_t,
            )
        };
        match n {
            0 => return out,
            n if n > 0 => out.extend_from_slice(&buf[..n as usize]),
            _ => panic!("pread: {}", std::io::Error::last_os_error()),
        }
    }
}

/// The number of descriptors this process has open.
pub fn open_fds() -> usize {
    std::fs::read_dir("/proc/self/fd")
        .expect("/proc/self/fd")
        .count()
        .saturating_sub(1)
}

pub mod client;
