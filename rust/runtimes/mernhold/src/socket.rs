//! The transport: a non-blocking Unix stream socket carrying message bytes
//! with file descriptors beside them (`SCM_RIGHTS`). The drivers of both
//! sides read into and send from the buffers of [`crate::buffer`] with
//! [`fill`], [`fill_up_to`] and [`flush`]; those buffers do no I/O
//! themselves.

use std::collections::VecDeque;
use std::io;
use std::mem;
use std::os::unix::io::{AsRawFd, BorrowedFd, FromRawFd, OwnedFd, RawFd};
use std::time::Duration;

use crate::buffer::{InBuffer, OutBuffer};
use crate::buffer::MAX_PENDING_IN;
use smallvec::SmallVec;
use crate::wire::MAX_FDS_PER_MESSAGE;

/// Room for the descriptors of one `recvmsg`: the kernel passes at most 253
/// in one control message.
const MAX_FDS_IN: usize = 253;

fn cmsg_space(fds: usize) -> usize {
    // SAFETY: CMSG_SPACE only computes a size.
    unsafe { libc::CMSG_SPACE((fds * mem::size_of::<RawFd>()) as u32) as usize }
}

/// Control-message buffer with the alignment `cmsghdr` needs.
#[repr(C, align(8))]
struct CmsgBuf([u8; 1088]);

/// Sends `bytes` with `fds` attached (to the first byte) without blocking.
/// `Err(WouldBlock)` when the socket takes nothing now; `InvalidInput` for
/// more than 28 descriptors.
pub fn send_with_fds(fd: BorrowedFd<'_>, bytes: &[u8], fds: &[BorrowedFd<'_>]) -> io::Result<usize> {
    if fds.len() > MAX_FDS_PER_MESSAGE {
        let message = format!("{} descriptors in one send, at most {MAX_FDS_PER_MESSAGE}", fds.len());
        return Err(io::Error::new(io::ErrorKind::InvalidInput, message));
    }
    let mut iov = libc::iovec { iov_base: bytes.as_ptr() as *mut libc::c_void, iov_len: bytes.len() };
    let mut cmsg = CmsgBuf([0; 1088]);
    // SAFETY: an all-zero msghdr is a valid empty header.
    let mut msg: libc::msghdr = unsafe { mem::zeroed() };
    msg.msg_iov = &mut iov;
    msg.msg_iovlen = 1;
    if !fds.is_empty() {
        let space = cmsg_space(fds.len());
        msg.msg_control = cmsg.0.as_mut_ptr() as *mut libc::c_void;
        msg.msg_controllen = space as _;
        // SAFETY: the control buffer is aligned and large enough for one
        // header with `fds.len()` descriptors (28 at most, checked above), so
        // CMSG_FIRSTHDR is non-null and CMSG_DATA points inside the buffer.
        unsafe {
            let header = libc::CMSG_FIRSTHDR(&msg);
            (*header).cmsg_level = libc::SOL_SOCKET;
            (*header).cmsg_type = libc::SCM_RIGHTS;
            (*header).cmsg_len = libc::CMSG_LEN((fds.len() * mem::size_of::<RawFd>()) as u32) as _;
            let data = libc::CMSG_DATA(header) as *mut RawFd;
            for (i, fd) in fds.iter().enumerate() {
                data.add(i).write_unaligned(fd.as_raw_fd());
            }
        }
    }
    loop {
        // SAFETY: `msg` points at live buffers for the duration of the call.
        let n = unsafe { libc::sendmsg(fd.as_raw_fd(), &msg, libc::MSG_NOSIGNAL | libc::MSG_DONTWAIT) };
        if n >= 0 {
            return Ok(n as usize);
        }
        let err = io::Error::last_os_error();
        if err.kind() != io::ErrorKind::Interrupted {
            return Err(err);
        }
    }
}

/// Receives into `buf` without blocking; descriptors that came along are
/// pushed onto `fds` (close-on-exec). `Ok(0)` means the peer closed.
pub fn recv_with_fds(fd: BorrowedFd<'_>, buf: &mut [u8], fds: &mut VecDeque<OwnedFd>) -> io::Result<usize> {
    let mut iov = libc::iovec { iov_base: buf.as_mut_ptr() as *mut libc::c_void, iov_len: buf.len() };
    let mut cmsg = CmsgBuf([0; 1088]);
    debug_assert!(cmsg_space(MAX_FDS_IN) <= cmsg.0.len());
    // SAFETY: an all-zero msghdr is a valid empty header.
    let mut msg: libc::msghdr = unsafe { mem::zeroed() };
    msg.msg_iov = &mut iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cmsg.0.as_mut_ptr() as *mut libc::c_void;
    msg.msg_controllen = cmsg_space(MAX_FDS_IN) as _;
    let n = loop {
        // SAFETY: `msg` points at live buffers for the duration of the call.
        let n = unsafe { libc::recvmsg(fd.as_raw_fd(), &mut msg, libc::MSG_CMSG_CLOEXEC | libc::MSG_DONTWAIT) };
        if n >= 0 {
            break n as usize;
        }
        let err = io::Error::last_os_error();
        if err.kind() != io::ErrorKind::Interrupted {
            return Err(err);
        }
    };
    // SAFETY: the kernel filled `msg_controllen` bytes of the control buffer
    // with well-formed headers; the CMSG macros walk exactly those.
    unsafe {
        let mut header = libc::CMSG_FIRSTHDR(&msg);
        while !header.is_null() {
            if (*header).cmsg_level == libc::SOL_SOCKET && (*header).cmsg_type == libc::SCM_RIGHTS {
                let data = libc::CMSG_DATA(header) as *const RawFd;
                let len = (*header).cmsg_len as usize - (data as usize - header as usize);
                for i in 0..len / mem::size_of::<RawFd>() {
                    fds.push_back(OwnedFd::from_raw_fd(data.add(i).read_unaligned()));
                }
            }
            header = libc::CMSG_NXTHDR(&msg, header);
        }
    }
    if msg.msg_flags & libc::MSG_CTRUNC != 0 {
        return Err(io::Error::new(io::ErrorKind::InvalidData, "file descriptors were lost: too many in one message"));
    }
    Ok(n)
}

/// Waits until `fd` is readable (`read`) or writable (`write`), or until
/// `timeout` passes (`None`: no limit). `Ok(false)` on timeout. A hang-up or
/// error on the socket counts as ready, so that the next call reports it.
pub fn wait(fd: BorrowedFd<'_>, read: bool, write: bool, timeout: Option<Duration>) -> io::Result<bool> {
    let mut events = 0;
    if read {
        events |= libc::POLLIN;
    }
    if write {
        events |= libc::POLLOUT;
    }
    let mut pfd = libc::pollfd { fd: fd.as_raw_fd(), events, revents: 0 };
    let timeout_ms = match timeout {
        None => -1,
        // Rounded up: a wait of less than a millisecond is not a poll.
        Some(t) => t.as_micros().div_ceil(1000).min(i32::MAX as u128) as i32,
    };
    loop {
        // SAFETY: one valid pollfd.
        let n = unsafe { libc::poll(&mut pfd, 1, timeout_ms) };
        if n >= 0 {
            return Ok(n > 0);
        }
        let err = io::Error::last_os_error();
        if err.kind() != io::ErrorKind::Interrupted {
            return Err(err);
        }
    }
}

/// Reads everything `socket` has now into `buf`, up to 1 MiB undecoded
/// (see [`InBuffer::is_full`]). `Ok(true)` when the peer has closed its end
/// (after whatever it sent before).
pub fn fill(socket: BorrowedFd<'_>, buf: &mut InBuffer) -> io::Result<bool> {
    fill_up_to(socket, buf, MAX_PENDING_IN)
}

/// Reads what `socket` has now into `buf` until it holds `limit` undecoded
/// bytes (at most 1 MiB) or 512 descriptors; the rest stays in the socket.
/// `Ok(true)` when the peer has closed its end.
pub fn fill_up_to(socket: BorrowedFd<'_>, buf: &mut InBuffer, limit: usize) -> io::Result<bool> {
    loop {
        if buf.is_full(limit) {
            // Enough to work on; the rest stays in the socket.
            return Ok(false);
        }
        let (room, fds) = buf.room();
        let (room_len, fds_before) = (room.len(), fds.len());
        match recv_with_fds(socket, room, fds) {
            Ok(0) => return Ok(true),
            Ok(n) => {
                let got_fds = buf.fds().len() != fds_before;
                buf.filled(n);
                // A stream socket hands over everything queued in one call,
                // up to the first message that carries descriptors: a short
                // read without descriptors found the socket empty.
                if n < room_len && !got_fds {
                    return Ok(false);
                }
            }
            Err(e) if e.kind() == io::ErrorKind::WouldBlock => return Ok(false),
            Err(e) => return Err(e),
        }
    }
}

/// Sends as much of `buf` as `socket` takes now. `Ok(())` once everything
/// is sent, `Err(WouldBlock)` when the socket is full.
pub fn flush(socket: BorrowedFd<'_>, buf: &mut OutBuffer) -> io::Result<()> {
    while !buf.is_empty() {
        let mut fds = SmallVec::new();
        let n = match buf.next_piece(&mut fds) {
            Some(bytes) => send_with_fds(socket, bytes, &fds)?,
            None => break,
        };
        drop(fds);
        buf.advance(n);
    }
    Ok(())
}

#[cfg(test)]
mod tests {
    use super::*;
    use crate::protocol::{Argument, ArgumentType};
    use std::os::unix::io::AsFd;
    use std::os::unix::net::UnixStream;

    fn pipe_fd() -> OwnedFd {
        let mut fds = [0; 2];
        // SAFETY: pipe fills two fds on success.
        assert_eq!(unsafe { libc::pipe2(fds.as_mut_ptr(), libc::O_CLOEXEC) }, 0);
        // SAFETY: both fds are fresh and owned by us.
        unsafe {
            libc::close(fds[1]);
            OwnedFd::from_raw_fd(fds[0])
        }
    }

    #[test]
    fn descriptors_travel_with_their_messages_in_batches_of_28() {
        let (a, b) = UnixStream::pair().unwrap();
        a.set_nonblocking(true).unwrap();
        b.set_nonblocking(true).unwrap();
        let fd = pipe_fd();
        let mut out = OutBuffer::new();
        // 40 messages of one fd each, then one with none.
        for i in 0..40u32 {
            let args: [Argument<u32, BorrowedFd<'_>>; 2] = [Argument::Uint(i), Argument::Fd(fd.as_fd())];
            out.push(1, 0, &[ArgumentType::Uint, ArgumentType::Fd], &args).unwrap();
        }
        flush(a.as_fd(), &mut out).unwrap();
        assert!(out.is_empty());
        let mut inb = InBuffer::new();
        assert!(!fill(b.as_fd(), &mut inb).unwrap());
        assert_eq!(inb.bytes().len(), 40 * 12);
        assert_eq!(inb.fds().len(), 40);
        drop(a);
        assert!(fill(b.as_fd(), &mut inb).unwrap(), "closing is seen");
    }

    #[test]
    fn a_full_socket_keeps_the_rest() {
        let (a, b) = UnixStream::pair().unwrap();
        a.set_nonblocking(true).unwrap();
        b.set_nonblocking(true).unwrap();
        let mut out = OutBuffer::new();
        let blob: Argument<u32, BorrowedFd<'_>> = Argument::Array(Box::new(vec![7; 4000]));
        for _ in 0..2000 {
            out.push(1, 0, &[ArgumentType::Array], std::slice::from_ref(&blob)).unwrap();
        }
        let total = out.len();
        let err = flush(a.as_fd(), &mut out).unwrap_err();
        assert_eq!(err.kind(), io::ErrorKind::WouldBlock);
        let mut inb = InBuffer::new();
        let mut received = 0;
        while received < total {
            fill(b.as_fd(), &mut inb).unwrap();
            received += inb.bytes().len();
            inb.consume(inb.bytes().len());
            match flush(a.as_fd(), &mut out) {
                Ok(()) => {}
                Err(e) if e.kind() == io::ErrorKind::WouldBlock => {}
                Err(e) => panic!("{e}"),
            }
        }
        assert_eq!(received, total);
        assert!(out.is_empty());
    }
}
