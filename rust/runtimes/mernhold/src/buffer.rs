//! The bytes and descriptors of one connection: those received and not yet
//! decoded, and those encoded and not yet sent.
//!
//! No I/O happens here, so a connection's protocol state can own its
//! buffers without owning a socket: the driver receives into
//! [`InBuffer::room`] and sends [`OutBuffer::next_send`] with the functions
//! of [`crate::socket`], and a test feeds bytes with [`InBuffer::extend`].
//! Nothing here knows about messages beyond where each one starts, which
//! the output buffer needs to send descriptors in time.

use std::collections::VecDeque;
use std::os::unix::io::{AsFd, BorrowedFd, OwnedFd};

use smallvec::SmallVec;

use crate::protocol::{Argument, ArgumentType};
use crate::wire::{self, WireError, WireId, MAX_FDS_PER_MESSAGE};

/// Bytes of room that [`InBuffer::room`] gives at least.
pub const READ_CHUNK: usize = 64 * 1024;

/// Undecoded bytes at which an input buffer is full whatever its limit.
pub const MAX_PENDING_IN: usize = 1024 * 1024;

/// Received descriptors at which an input buffer is full: twice what one
/// `recvmsg` can bring (253), and a few.
pub const MAX_PENDING_FDS_IN: usize = 2 * 253 + 6;

/// Received bytes not yet decoded, and the descriptors that came with them.
///
/// The storage only grows: bytes between `start` and `end` are undecoded,
/// the rest is room that receiving writes over, so no read clears memory.
#[derive(Default)]
pub struct InBuffer {
    storage: Vec<u8>,
    /// Bytes of `storage` already decoded.
    start: usize,
    /// Bytes of `storage` received.
    end: usize,
    fds: VecDeque<OwnedFd>,
}

impl InBuffer {
    /// An empty buffer.
    pub fn new() -> Self {
        InBuffer::default()
    }

    /// Undecoded bytes.
    pub fn bytes(&self) -> &[u8] {
        &self.storage[self.start..self.end]
    }

    /// The descriptors received and not yet taken by a decoded message.
    pub fn fds(&mut self) -> &mut VecDeque<OwnedFd> {
        &mut self.fds
    }

    /// The undecoded bytes and the descriptor queue at once.
    pub fn parts(&mut self) -> (&[u8], &mut VecDeque<OwnedFd>) {
        (&self.storage[self.start..self.end], &mut self.fds)
    }

    /// Marks `n` more bytes as decoded.
    pub fn consume(&mut self, n: usize) {
        self.start = (self.start + n).min(self.end);
        if self.start == self.end {
            self.start = 0;
            self.end = 0;
        }
    }

    /// Whether receiving should pause until messages are decoded: `limit`
    /// undecoded bytes (1 MiB at most) or [`MAX_PENDING_FDS_IN`]
    /// descriptors are held. A server reads each client a share at a time
    /// this way, so that one flooding client cannot fill a whole round.
    pub fn is_full(&self, limit: usize) -> bool {
        self.end - self.start >= limit.min(MAX_PENDING_IN) || self.fds.len() >= MAX_PENDING_FDS_IN
    }

    /// Moves the undecoded rest (a partial message at most, usually) to the
    /// front.
    fn compact(&mut self) {
        if self.start > 0 {
            self.storage.copy_within(self.start..self.end, 0);
            self.end -= self.start;
            self.start = 0;
        }
    }

    /// Room to receive into, at least [`READ_CHUNK`] bytes after the
    /// undecoded ones, and the queue that received descriptors go to. Say
    /// how many bytes were written with [`InBuffer::filled`].
    pub fn room(&mut self) -> (&mut [u8], &mut VecDeque<OwnedFd>) {
        self.compact();
        if self.storage.len() - self.end < READ_CHUNK {
            self.storage.resize(self.end + READ_CHUNK, 0);
        }
        (&mut self.storage[self.end..], &mut self.fds)
    }

    /// `n` bytes were written at the start of [`InBuffer::room`].
    pub fn filled(&mut self, n: usize) {
        self.end = (self.end + n).min(self.storage.len());
    }

    /// Appends `bytes` and `fds` as if they had been received.
    pub fn extend(&mut self, bytes: &[u8], fds: impl IntoIterator<Item = OwnedFd>) {
        self.compact();
        let end = self.end + bytes.len();
        if self.storage.len() < end {
            self.storage.resize(end, 0);
        }
        self.storage[self.end..end].copy_from_slice(bytes);
        self.end = end;
        self.fds.extend(fds);
    }
}

/// Outgoing bytes and the descriptors that go with them. Each descriptor is
/// tagged with the offset of the message it belongs to, so that it travels
/// no later than that message's first byte.
#[derive(Default)]
pub struct OutBuffer {
    bytes: Vec<u8>,
    /// Bytes of `bytes` already sent.
    sent: usize,
    fds: VecDeque<(usize, OwnedFd)>,
    scratch_fds: Vec<OwnedFd>,
}

impl OutBuffer {
    /// An empty buffer.
    pub fn new() -> Self {
        OutBuffer::default()
    }

    /// Bytes not yet sent.
    pub fn len(&self) -> usize {
        self.bytes.len() - self.sent
    }

    /// Whether everything was sent.
    pub fn is_empty(&self) -> bool {
        self.len() == 0
    }

    /// Descriptors queued and not yet sent.
    pub fn fd_count(&self) -> usize {
        self.fds.len()
    }

    /// Encodes one message into the buffer; on error nothing is added.
    pub fn push<Id: WireId, Fd: AsFd>(
        &mut self,
        sender: u32,
        opcode: u16,
        signature: &[ArgumentType],
        args: &[Argument<Id, Fd>],
    ) -> Result<(), WireError> {
        if self.sent > 0 && self.sent == self.bytes.len() {
            self.bytes.clear();
            self.sent = 0;
        }
        let start = self.bytes.len();
        self.scratch_fds.clear();
        wire::encode(sender, opcode, signature, args, &mut self.bytes, &mut self.scratch_fds)?;
        for fd in self.scratch_fds.drain(..) {
            self.fds.push_back((start, fd));
        }
        Ok(())
    }

    /// Descriptors that go with the next piece: as many as one send takes.
    fn piece_fds(&self) -> usize {
        self.fds.len().min(MAX_FDS_PER_MESSAGE)
    }

    /// The next piece to send in one go, `None` once everything is sent:
    /// bytes, and the descriptors (at most 28) that must travel with its
    /// first byte. The bytes of a message whose descriptors cannot go along
    /// are left for a later piece. Report what went with
    /// [`OutBuffer::advance`]. [`OutBuffer::next_piece`] is the same
    /// without building a list to return.
    pub fn next_send(&self) -> Option<(&[u8], SmallVec<[BorrowedFd<'_>; MAX_FDS_PER_MESSAGE]>)> {
        let mut fds = SmallVec::new();
        let bytes = self.next_piece(&mut fds)?;
        Some((bytes, fds))
    }

    /// The bytes of the next piece to send, as [`OutBuffer::next_send`]
    /// gives them, with its descriptors put in `fds` (cleared first): the
    /// form the sending loop uses, which keeps the list on its own stack.
    pub fn next_piece<'a>(&'a self, fds: &mut SmallVec<[BorrowedFd<'a>; MAX_FDS_PER_MESSAGE]>) -> Option<&'a [u8]> {
        fds.clear();
        if self.sent == self.bytes.len() {
            return None;
        }
        if self.fds.is_empty() {
            return Some(&self.bytes[self.sent..]);
        }
        let nfds = self.piece_fds();
        let end = match self.fds.get(nfds) {
            Some(&(offset, _)) if offset > self.sent => offset,
            _ => self.bytes.len(),
        };
        fds.extend(self.fds.iter().take(nfds).map(|(_, fd)| fd.as_fd()));
        Some(&self.bytes[self.sent..end])
    }

    /// `n` bytes of the piece [`OutBuffer::next_piece`] gave went out, and
    /// its descriptors with them (they are closed here).
    pub fn advance(&mut self, n: usize) {
        if !self.fds.is_empty() {
            let nfds = self.piece_fds();
            self.fds.drain(..nfds);
        }
        self.sent = (self.sent + n).min(self.bytes.len());
        if self.sent == self.bytes.len() {
            self.bytes.clear();
            self.sent = 0;
        }
    }
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::os::unix::io::AsRawFd;

    fn dev_null() -> OwnedFd {
        std::fs::File::open("/dev/null").unwrap().into()
    }

    /// Messages of 12 bytes, those at `with_fd` carrying one descriptor.
    fn filled(count: u32, with_fd: impl Fn(u32) -> bool) -> OutBuffer {
        let fd = dev_null();
        let mut out = OutBuffer::new();
        for i in 0..count {
            if with_fd(i) {
                let args: [Argument<u32, BorrowedFd<'_>>; 2] = [Argument::Uint(i), Argument::Fd(fd.as_fd())];
                out.push(1, 0, &[ArgumentType::Uint, ArgumentType::Fd], &args).unwrap();
            } else {
                let args: [Argument<u32, BorrowedFd<'_>>; 1] = [Argument::Uint(i)];
                out.push(1, 0, &[ArgumentType::Uint], &args).unwrap();
            }
        }
        out
    }

    /// The length and descriptor count of the next piece.
    fn piece(out: &OutBuffer) -> Option<(usize, usize)> {
        let mut fds = SmallVec::new();
        let piece = out.next_piece(&mut fds).map(|bytes| (bytes.len(), fds.len()));
        assert_eq!(out.next_send().map(|(bytes, fds)| (bytes.len(), fds.len())), piece, "both forms agree");
        piece
    }

    /// The pieces a socket that takes everything would get: (bytes, fds).
    fn pieces(out: &mut OutBuffer) -> Vec<(usize, usize)> {
        let mut got = Vec::new();
        while let Some((n, nfds)) = piece(out) {
            got.push((n, nfds));
            out.advance(n);
        }
        got
    }

    #[test]
    fn descriptors_go_out_with_their_messages_28_at_a_time() {
        // What is queued, and the (bytes, descriptors) of each piece.
        type Case = (&'static str, OutBuffer, Vec<(usize, usize)>);
        let cases: Vec<Case> = vec![
            ("no descriptors: one piece", filled(50, |_| false), vec![(600, 0)]),
            ("28 fit one piece", filled(28, |_| true), vec![(28 * 12, 28)]),
            // The 29th message waits for the next piece, with its descriptor.
            ("40, one each", filled(40, |_| true), vec![(28 * 12, 28), (12 * 12, 12)]),
            (
                "every other one",
                filled(80, |i| i % 2 == 1),
                // 28 descriptors are those of messages 1..=55; message 57 has the 29th.
                vec![(57 * 12, 28), (23 * 12, 12)],
            ),
        ];
        for (what, mut out, expected) in cases {
            let (total, fds) = (out.len(), out.fd_count());
            assert_eq!(pieces(&mut out), expected, "{what}");
            assert_eq!(expected.iter().map(|p| p.0).sum::<usize>(), total);
            assert_eq!(expected.iter().map(|p| p.1).sum::<usize>(), fds);
            assert!(out.is_empty() && out.fd_count() == 0 && piece(&out).is_none(), "{what}");
        }
    }

    #[test]
    fn a_short_send_keeps_the_rest_and_sends_descriptors_once() {
        let mut out = filled(3, |i| i == 0);
        assert_eq!(piece(&out), Some((36, 1)));
        out.advance(5);
        assert_eq!(out.len(), 31);
        assert_eq!(piece(&out), Some((31, 0)), "the descriptor went with the first byte");
        out.advance(31);
        assert!(out.is_empty());
        // An encoding error adds nothing.
        let bad: [Argument<u32, BorrowedFd<'_>>; 1] = [Argument::Int(1)];
        assert!(out.push(1, 0, &[ArgumentType::Uint], &bad).is_err());
        assert!(out.is_empty() && piece(&out).is_none());
    }

    #[test]
    fn input_is_received_into_room_decoded_and_compacted() {
        let mut inb = InBuffer::new();
        assert!(inb.bytes().is_empty() && !inb.is_full(1));
        let (room, fds) = inb.room();
        assert!(room.len() >= READ_CHUNK);
        room[..6].copy_from_slice(b"abcdef");
        fds.push_back(dev_null());
        inb.filled(6);
        assert_eq!(inb.bytes(), b"abcdef");
        assert!(inb.is_full(6) && !inb.is_full(7));
        inb.consume(4);
        assert_eq!(inb.bytes(), b"ef");
        // The rest moves to the front when room is asked for.
        let (room, _) = inb.room();
        room[..1].copy_from_slice(b"g");
        inb.filled(1);
        assert_eq!(inb.bytes(), b"efg");
        inb.extend(b"hi", [dev_null()]);
        assert_eq!(inb.bytes(), b"efghi");
        let (bytes, fds) = inb.parts();
        assert_eq!((bytes.len(), fds.len()), (5, 2));
        assert!(fds.iter().all(|fd| fd.as_raw_fd() >= 0));
        inb.consume(100);
        assert!(inb.bytes().is_empty());
        // Full by descriptors alone, whatever the byte limit.
        inb.extend(&[], (0..MAX_PENDING_FDS_IN).map(|_| dev_null()));
        assert!(inb.is_full(usize::MAX));
        // A limit above 1 MiB is 1 MiB.
        let mut big = InBuffer::new();
        big.extend(&vec![0; MAX_PENDING_IN], []);
        assert!(big.is_full(usize::MAX));
    }
}
