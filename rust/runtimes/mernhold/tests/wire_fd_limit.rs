//! Encoding when a descriptor cannot be duplicated: the error carries the
//! errno and the duplicates already made are closed again. This lowers the
//! process's descriptor limit, so it is a test binary of its own with a
//! single test.
#![deny(unsafe_op_in_unsafe_fn)]

use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, OwnedFd};
use std::os::unix::net::UnixStream;

use mernhold::protocol::{Argument, ArgumentType};
use mernhold::wire::{self, WireError};

fn set_soft_limit(limit: libc::rlim_t) -> libc::rlimit {
    let mut old = libc::rlimit { rlim_cur: 0, rlim_max: 0 };
    // SAFETY: getrlimit/setrlimit read and write the plain structs given.
    unsafe {
        assert_eq!(libc::getrlimit(libc::RLIMIT_NOFILE, &mut old), 0);
        let new = libc::rlimit { rlim_cur: limit, rlim_max: old.rlim_max };
        assert_eq!(libc::setrlimit(libc::RLIMIT_NOFILE, &new), 0);
    }
    old
}

#[test]
fn a_failed_duplication_undoes_the_message() {
    let (a, _b) = UnixStream::pair().unwrap();
    // The lowest free descriptor: with the limit right above it, exactly
    // one duplicate can be made.
    let lowest = a.as_fd().try_clone_to_owned().unwrap().as_raw_fd();
    let old = set_soft_limit(lowest as libc::rlim_t + 1);

    let args: [Argument<u32, BorrowedFd>; 3] = [Argument::Fd(a.as_fd()), Argument::Uint(7), Argument::Fd(a.as_fd())];
    let signature = [ArgumentType::Fd, ArgumentType::Uint, ArgumentType::Fd];
    let mut out = b"keep".to_vec();
    let mut fds: Vec<OwnedFd> = Vec::new();
    let result = wire::encode(2, 0, &signature, &args, &mut out, &mut fds);
    // The first duplicate was closed: the descriptor is free again.
    let again = a.as_fd().try_clone_to_owned().map(|fd| fd.as_raw_fd());

    // SAFETY: as in set_soft_limit; puts the old limit back.
    unsafe { libc::setrlimit(libc::RLIMIT_NOFILE, &old) };
    assert_eq!(result, Err(WireError::FdDuplication { errno: libc::EMFILE }));
    assert_eq!(out, b"keep");
    assert!(fds.is_empty());
    assert_eq!(again.ok(), Some(lowest));
}
