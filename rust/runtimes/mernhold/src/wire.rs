//! The message codec: bytes of the wire format to argument lists and back.
//!
//! No I/O happens here. Decoding reads straight out of the caller's buffer
//! and takes descriptors from the caller's fd queue; encoding appends to the
//! caller's byte and fd vectors. Words are in host byte order. Every input is
//! handled without panicking: a message that does not parse is an error.

use std::collections::VecDeque;
use std::ffi::CStr;
use std::fmt;
use std::os::unix::io::{AsFd, OwnedFd};

use smallvec::SmallVec;

use crate::protocol::{AllowNull, Argument, ArgumentType, INLINE_ARGS};

/// Bytes of a message header: the object id and the size/opcode word.
pub const HEADER_SIZE: usize = 8;
/// Largest message, header included, that peers accept.
pub const MAX_MESSAGE_SIZE: usize = 4096;
/// Most descriptors that one message may carry.
pub const MAX_FDS_PER_MESSAGE: usize = 28;

/// The number an id argument has on the wire.
pub trait WireId {
    /// The id as sent.
    fn wire_id(&self) -> u32;
}

impl WireId for u32 {
    fn wire_id(&self) -> u32 {
        *self
    }
}

impl WireId for crate::ObjectId {
    fn wire_id(&self) -> u32 {
        self.protocol_id()
    }
}

/// The header of one message.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub struct Header {
    /// The object the message is sent to (request) or from (event).
    pub object: u32,
    /// The request's or event's number in its interface.
    pub opcode: u16,
    /// Bytes of the whole message, header included.
    pub size: usize,
}

/// A message that cannot be decoded or encoded.
#[derive(Clone, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub enum WireError {
    /// The header gives a size below 8, not a multiple of 4, or above 4096.
    BadSize {
        /// The size the header gives.
        size: usize,
    },
    /// Encoding: the message would exceed 4096 bytes.
    TooLarge {
        /// The size the message would have.
        size: usize,
    },
    /// No object has this id (made by the caller's lookup).
    UnknownObject {
        /// The object id of the header.
        id: u32,
    },
    /// The object's interface has no message with this opcode (made by the
    /// caller's lookup).
    UnknownOpcode {
        /// The object's interface.
        interface: &'static str,
        /// The opcode of the header.
        opcode: u16,
    },
    /// The message ends inside argument `index`.
    ArgumentsPastEnd {
        /// The argument, counted from 0.
        index: usize,
    },
    /// Bytes are left after the last argument.
    TrailingBytes {
        /// How many bytes.
        extra: usize,
    },
    /// The string argument `index` does not end in a NUL.
    StringNotTerminated {
        /// The argument, counted from 0.
        index: usize,
    },
    /// The string argument `index` has a NUL before its end.
    StringHasNul {
        /// The argument, counted from 0.
        index: usize,
    },
    /// A null string, object or new id where the signature allows none.
    NullNotAllowed {
        /// The argument, counted from 0.
        index: usize,
    },
    /// The message needs more descriptors than have arrived.
    MissingFds {
        /// Descriptors the message takes.
        needed: usize,
        /// Descriptors received and not yet used.
        available: usize,
    },
    /// Encoding: the number of arguments differs from the signature's.
    ArgumentCount {
        /// Arguments of the signature.
        expected: usize,
        /// Arguments given.
        found: usize,
    },
    /// Encoding: argument `index` is not of the signature's type.
    ArgumentKind {
        /// The argument, counted from 0.
        index: usize,
    },
    /// Encoding: more descriptors than one message may carry.
    TooManyFds {
        /// Descriptors given.
        count: usize,
    },
    /// Encoding: a descriptor could not be duplicated.
    FdDuplication {
        /// The error of `fcntl(F_DUPFD_CLOEXEC)`.
        errno: i32,
    },
}

impl fmt::Display for WireError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            WireError::BadSize { size } => write!(f, "bad message size {size}"),
            WireError::TooLarge { size } => {
                write!(f, "message of {size} bytes exceeds the limit of {MAX_MESSAGE_SIZE}")
            }
            WireError::UnknownObject { id } => write!(f, "unknown object {id}"),
            WireError::UnknownOpcode { interface, opcode } => {
                write!(f, "{interface} has no message with opcode {opcode}")
            }
            WireError::ArgumentsPastEnd { index } => {
                write!(f, "message ends inside argument {index}")
            }
            WireError::TrailingBytes { extra } => {
                write!(f, "{extra} bytes left after the last argument")
            }
            WireError::StringNotTerminated { index } => {
                write!(f, "string argument {index} is not terminated by a nul byte")
            }
            WireError::StringHasNul { index } => {
                write!(f, "string argument {index} has a nul byte inside")
            }
            WireError::NullNotAllowed { index } => write!(f, "argument {index} must not be null"),
            WireError::MissingFds { needed, available } => {
                write!(f, "message needs {needed} file descriptors, {available} available")
            }
            WireError::ArgumentCount { expected, found } => {
                write!(f, "{found} arguments, signature has {expected}")
            }
            WireError::ArgumentKind { index } => {
                write!(f, "argument {index} is not of the signature's type")
            }
            WireError::TooManyFds { count } => write!(
                f,
                "{count} file descriptors in one message, at most {MAX_FDS_PER_MESSAGE} allowed"
            ),
            WireError::FdDuplication { errno } => {
                write!(f, "cannot duplicate a file descriptor (errno {errno})")
            }
        }
    }
}

impl std::error::Error for WireError {}

/// Arguments of one decoded message.
type Args = SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>;

/// Header at the start of `buf`. Ok(None) while fewer than 8 bytes, or fewer
/// than the message's whole size, are in `buf` (partial input waits for
/// more). A bad size is reported as soon as the header is in.
pub fn read_header(buf: &[u8]) -> Result<Option<Header>, WireError> {
    let Some((object, rest)) = buf.split_first_chunk::<4>() else { return Ok(None) };
    let Some((word, _)) = rest.split_first_chunk::<4>() else { return Ok(None) };
    let word = u32::from_ne_bytes(*word);
    let size = (word >> 16) as usize;
    if size < HEADER_SIZE || !size.is_multiple_of(4) || size > MAX_MESSAGE_SIZE {
        return Err(WireError::BadSize { size });
    }
    if buf.len() < size {
        return Ok(None);
    }
    Ok(Some(Header { object: u32::from_ne_bytes(*object), opcode: (word & 0xffff) as u16, size }))
}

/// The next word of `rest`, or None when fewer than 4 bytes are left.
#[inline]
fn take_word(rest: &mut &[u8]) -> Option<u32> {
    let (word, tail) = rest.split_first_chunk::<4>()?;
    *rest = tail;
    Some(u32::from_ne_bytes(*word))
}

/// The next `len` bytes of `rest` and their padding to 4, or None when
/// `rest` is shorter.
#[inline]
fn take_blob<'a>(rest: &mut &'a [u8], len: u32) -> Option<&'a [u8]> {
    let len = usize::try_from(len).ok()?;
    let padded = len.checked_next_multiple_of(4)?;
    let (blob, tail) = rest.split_at_checked(padded)?;
    *rest = tail;
    blob.get(..len)
}

/// The arguments of one message whose body (the bytes after the header,
/// exactly size - 8 long) is `body`. Descriptors are taken from the front of
/// `fds`, and only when the whole message decodes: on error `fds` holds the
/// same descriptors in the same order as before. A null string (length 0)
/// gives `Str(None)`, object id 0 gives `Object(0)`; a new id 0 is an error.
/// Strings come without their terminating NUL.
pub fn decode_args(
    body: &[u8],
    signature: &[ArgumentType],
    fds: &mut VecDeque<OwnedFd>,
) -> Result<Args, WireError> {
    let needed = signature.iter().filter(|ty| **ty == ArgumentType::Fd).count();
    if needed > fds.len() {
        return Err(WireError::MissingFds { needed, available: fds.len() });
    }
    let mut args = Args::with_capacity(signature.len());
    match decode_into(body, signature, fds, &mut args) {
        Ok(()) => Ok(args),
        Err(err) => {
            // Give back the descriptors taken so far, last first, so that the
            // queue is as it was.
            while let Some(arg) = args.pop() {
                if let Argument::Fd(fd) = arg {
                    fds.push_front(fd);
                }
            }
            Err(err)
        }
    }
}

fn decode_into(
    body: &[u8],
    signature: &[ArgumentType],
    fds: &mut VecDeque<OwnedFd>,
    args: &mut Args,
) -> Result<(), WireError> {
    let mut rest = body;
    for (index, ty) in signature.iter().enumerate() {
        let past_end = || WireError::ArgumentsPastEnd { index };
        let arg = match *ty {
            ArgumentType::Int => Argument::Int(take_word(&mut rest).ok_or_else(past_end)? as i32),
            ArgumentType::Uint => Argument::Uint(take_word(&mut rest).ok_or_else(past_end)?),
            ArgumentType::Fixed => Argument::Fixed(take_word(&mut rest).ok_or_else(past_end)? as i32),
            ArgumentType::Str(allow) => {
                let len = take_word(&mut rest).ok_or_else(past_end)?;
                if len == 0 {
                    if allow == AllowNull::No {
                        return Err(WireError::NullNotAllowed { index });
                    }
                    Argument::Str(None)
                } else {
                    let bytes = take_blob(&mut rest, len).ok_or_else(past_end)?;
                    if bytes.last() != Some(&0) {
                        return Err(WireError::StringNotTerminated { index });
                    }
                    let s = CStr::from_bytes_with_nul(bytes).map_err(|_| WireError::StringHasNul { index })?;
                    Argument::Str(Some(Box::new(s.to_owned())))
                }
            }
            ArgumentType::Object(allow) => {
                let id = take_word(&mut rest).ok_or_else(past_end)?;
                if id == 0 && allow == AllowNull::No {
                    return Err(WireError::NullNotAllowed { index });
                }
                Argument::Object(id)
            }
            ArgumentType::NewId => {
                let id = take_word(&mut rest).ok_or_else(past_end)?;
                if id == 0 {
                    return Err(WireError::NullNotAllowed { index });
                }
                Argument::NewId(id)
            }
            ArgumentType::Array => {
                let len = take_word(&mut rest).ok_or_else(past_end)?;
                let bytes = take_blob(&mut rest, len).ok_or_else(past_end)?;
                Argument::Array(Box::new(bytes.to_vec()))
            }
            ArgumentType::Fd => {
                // The count was checked before; an empty queue here would
                // still be an error, not a panic.
                let fd = fds
                    .pop_front()
                    .ok_or(WireError::MissingFds { needed: index + 1, available: 0 })?;
                Argument::Fd(fd)
            }
        };
        args.push(arg);
    }
    if !rest.is_empty() {
        return Err(WireError::TrailingBytes { extra: rest.len() });
    }
    Ok(())
}

/// The next complete message of `buf`, Ok(None) while it is partial.
/// `lookup(object, opcode)` gives the signature of that message, or the error
/// to report (UnknownObject, UnknownOpcode or any other).
pub fn decode_message<'s>(
    buf: &[u8],
    fds: &mut VecDeque<OwnedFd>,
    lookup: impl FnOnce(u32, u16) -> Result<&'s [ArgumentType], WireError>,
) -> Result<Option<(Header, Args)>, WireError> {
    let Some(header) = read_header(buf)? else { return Ok(None) };
    let signature = lookup(header.object, header.opcode)?;
    let body = buf.get(HEADER_SIZE..header.size).ok_or(WireError::BadSize { size: header.size })?;
    let args = decode_args(body, signature, fds)?;
    Ok(Some((header, args)))
}

/// Decodes a body made only of one-word arguments (int, uint, fixed,
/// object) in one pass straight into `args`, as the hot path of both sides
/// needs: no descriptor queue, no allocation, no copy of the argument list.
/// `object(object_index, word)` makes the id of each object argument (the
/// first object argument has index 0), and is called for 0 too where the
/// signature allows null.
///
/// False, with `args` empty, unless every argument is of those types, `body`
/// is exactly one word per argument, no object word is 0 where null is not
/// allowed, and `object` gives an id for each: anything else is for
/// [`decode_args`], which reports what is wrong. `args` is cleared first.
#[inline]
pub fn decode_words<Id, Fd>(
    body: &[u8],
    signature: &[ArgumentType],
    args: &mut SmallVec<[Argument<Id, Fd>; INLINE_ARGS]>,
    mut object: impl FnMut(usize, u32) -> Option<Id>,
) -> bool {
    args.clear();
    if body.len() != 4 * signature.len() {
        return false;
    }
    // The list's room is taken once and each argument written straight
    // into it (a push a word would check the room each time: this is the
    // path every plain message takes).
    if args.capacity() < signature.len() {
        args.reserve(signature.len());
    }
    let base = args.as_mut_ptr();
    let mut written = 0;
    let mut rest = body;
    let mut object_index = 0;
    let mut decode = |ty: &ArgumentType| -> Option<Argument<Id, Fd>> {
        let word = take_word(&mut rest)?;
        Some(match *ty {
            ArgumentType::Int => Argument::Int(word as i32),
            ArgumentType::Uint => Argument::Uint(word),
            ArgumentType::Fixed => Argument::Fixed(word as i32),
            ArgumentType::Object(allow) => {
                if word == 0 && allow == AllowNull::No {
                    return None;
                }
                let id = object(object_index, word)?;
                object_index += 1;
                Argument::Object(id)
            }
            ArgumentType::Str(_) | ArgumentType::NewId | ArgumentType::Array | ArgumentType::Fd => return None,
        })
    };
    for ty in signature {
        match decode(ty) {
            // SAFETY: `written` < signature.len(), for which room was
            // reserved; the slot is past the length, so nothing is
            // overwritten that would need dropping.
            Some(arg) => unsafe { base.add(written).write(arg) },
            None => {
                for i in 0..written {
                    // SAFETY: slots below `written` were written above and
                    // are not yet part of the list, so each is dropped once.
                    unsafe { std::ptr::drop_in_place(base.add(i)) };
                }
                return false;
            }
        }
        written += 1;
    }
    // SAFETY: every slot below signature.len() was written above.
    unsafe { args.set_len(written) };
    true
}

/// Bytes a string or array of `len` bytes takes after its length word.
#[inline]
fn padded(len: usize) -> usize {
    len.saturating_add(3) & !3
}

/// Checks `args` against `signature` as [`encode`] does, without encoding:
/// the argument kinds, nulls, the size (given back with the number of
/// descriptors) and the descriptor count. With `placeholder`, a null new id
/// is accepted: it stands for the object that the C library makes.
pub fn measure<Id: WireId, Fd>(
    signature: &[ArgumentType],
    args: &[Argument<Id, Fd>],
    placeholder: bool,
) -> Result<(usize, usize), WireError> {
    if args.len() != signature.len() {
        return Err(WireError::ArgumentCount { expected: signature.len(), found: args.len() });
    }
    let mut size = HEADER_SIZE;
    let mut fd_count = 0;
    for (index, (ty, arg)) in signature.iter().zip(args).enumerate() {
        let null = WireError::NullNotAllowed { index };
        let bytes = match (*ty, arg) {
            (ArgumentType::Int, Argument::Int(_))
            | (ArgumentType::Uint, Argument::Uint(_))
            | (ArgumentType::Fixed, Argument::Fixed(_)) => 4,
            (ArgumentType::Str(allow), Argument::Str(None)) => {
                if allow == AllowNull::No {
                    return Err(null);
                }
                4
            }
            (ArgumentType::Str(_), Argument::Str(Some(s))) => padded(s.as_bytes_with_nul().len()).saturating_add(4),
            (ArgumentType::Object(allow), Argument::Object(id)) => {
                if allow == AllowNull::No && id.wire_id() == 0 {
                    return Err(null);
                }
                4
            }
            (ArgumentType::NewId, Argument::NewId(id)) => {
                if id.wire_id() == 0 && !placeholder {
                    return Err(null);
                }
                4
            }
            (ArgumentType::Array, Argument::Array(a)) => padded(a.len()).saturating_add(4),
            (ArgumentType::Fd, Argument::Fd(_)) => {
                fd_count += 1;
                0
            }
            _ => return Err(WireError::ArgumentKind { index }),
        };
        size = size.saturating_add(bytes);
    }
    if size > MAX_MESSAGE_SIZE {
        return Err(WireError::TooLarge { size });
    }
    if fd_count > MAX_FDS_PER_MESSAGE {
        return Err(WireError::TooManyFds { count: fd_count });
    }
    Ok((size, fd_count))
}

/// Appends one message to `out` and duplicates (close-on-exec) its
/// descriptors onto `fds`. The arguments are checked against `signature`
/// first: their count, their kinds, and nulls (a null string or object where
/// the signature allows none, a new id 0 anywhere). On any error nothing is
/// appended to either vector. An untyped new id is spelled out by the caller
/// as Str, Uint, NewId, so every argument is one word or one blob.
pub fn encode<Id: WireId, Fd: AsFd>(
    sender: u32,
    opcode: u16,
    signature: &[ArgumentType],
    args: &[Argument<Id, Fd>],
    out: &mut Vec<u8>,
    fds: &mut Vec<OwnedFd>,
) -> Result<(), WireError> {
    let (size, fd_count) = measure(signature, args, false)?;

    let start = out.len();
    let fds_start = fds.len();
    out.reserve(size);
    fds.reserve(fd_count);
    out.extend_from_slice(&sender.to_ne_bytes());
    out.extend_from_slice(&[0; 4]);
    for arg in args {
        match arg {
            Argument::Int(v) | Argument::Fixed(v) => out.extend_from_slice(&v.to_ne_bytes()),
            Argument::Uint(v) => out.extend_from_slice(&v.to_ne_bytes()),
            Argument::Str(None) => out.extend_from_slice(&[0; 4]),
            Argument::Str(Some(s)) => put_blob(out, s.as_bytes_with_nul()),
            Argument::Object(id) | Argument::NewId(id) => out.extend_from_slice(&id.wire_id().to_ne_bytes()),
            Argument::Array(a) => put_blob(out, a),
            Argument::Fd(fd) => match fd.as_fd().try_clone_to_owned() {
                Ok(fd) => fds.push(fd),
                Err(err) => {
                    out.truncate(start);
                    fds.truncate(fds_start);
                    return Err(WireError::FdDuplication { errno: err.raw_os_error().unwrap_or(0) });
                }
            },
        }
    }
    // The size fits the 16 bits of the word: it was checked against 4096.
    let written = (out.len() - start) as u32;
    if let Some(word) = out.get_mut(start + 4..start + HEADER_SIZE) {
        word.copy_from_slice(&(written << 16 | u32::from(opcode)).to_ne_bytes());
    }
    Ok(())
}

/// A length word, the bytes and zero padding to 4. The length fits 32 bits:
/// the message size was checked before.
#[inline]
fn put_blob(out: &mut Vec<u8>, bytes: &[u8]) {
    out.extend_from_slice(&(bytes.len() as u32).to_ne_bytes());
    out.extend_from_slice(bytes);
    out.resize(out.len() + padded(bytes.len()).saturating_sub(bytes.len()), 0);
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::ffi::CString;
    use std::os::unix::io::{AsRawFd, RawFd};
    use std::os::unix::net::UnixStream;
    use AllowNull::{No, Yes};
    use ArgumentType as T;

    type Arg = Argument<u32, OwnedFd>;

    mod values {
        include!("../tests/values/mod.rs");
    }
    use values::{values, V};

    /// A decoding result in comparable form.
    fn plain(result: Result<Option<(Header, Args)>, WireError>) -> Result<Option<(Header, Vec<V>)>, WireError> {
        result.map(|msg| msg.map(|(header, args)| (header, values(&args))))
    }

    /// Descriptors of distinct files (sockets, each its own inode).
    fn new_fds(n: usize) -> Vec<OwnedFd> {
        (0..n.div_ceil(2))
            .flat_map(|_| {
                let (a, b) = UnixStream::pair().unwrap();
                [OwnedFd::from(a), OwnedFd::from(b)]
            })
            .take(n)
            .collect()
    }

    fn raw_fds<'a>(fds: impl IntoIterator<Item = &'a OwnedFd>) -> Vec<RawFd> {
        fds.into_iter().map(|fd| fd.as_raw_fd()).collect()
    }

    fn s(text: &str) -> Arg {
        Argument::Str(Some(Box::new(CString::new(text).unwrap())))
    }

    fn arr(bytes: &[u8]) -> Arg {
        Argument::Array(Box::new(bytes.to_vec()))
    }

    fn fd() -> Arg {
        Argument::Fd(new_fds(1).pop().unwrap())
    }

    fn words(ws: &[u32]) -> Vec<u8> {
        ws.iter().flat_map(|w| w.to_ne_bytes()).collect()
    }

    fn encode_one(sig: &[ArgumentType], args: &[Arg]) -> (Vec<u8>, Vec<OwnedFd>) {
        let (mut out, mut fds) = (Vec::new(), Vec::new());
        encode(3, 5, sig, args, &mut out, &mut fds).unwrap();
        (out, fds)
    }

    #[test]
    fn the_word_decoder_drops_what_it_made_of_a_refused_body_once() {
        use std::cell::Cell;
        use std::rc::Rc;
        // Ids that count their drops: the body is refused at its third
        // object, after two were made.
        let drops = Rc::new(Cell::new(0));
        struct Counted(Rc<Cell<u32>>);
        impl Drop for Counted {
            fn drop(&mut self) {
                self.0.set(self.0.get() + 1);
            }
        }
        let sig = [T::Object(No), T::Uint, T::Object(No), T::Object(No)];
        let mut args: SmallVec<[Argument<Counted, OwnedFd>; INLINE_ARGS]> = SmallVec::new();
        let object = |_: usize, word: u32| (word != 9).then(|| Counted(drops.clone()));
        assert!(!decode_words(&words(&[1, 2, 3, 9]), &sig, &mut args, object));
        assert!(args.is_empty());
        assert_eq!(drops.get(), 2, "both ids made were dropped, once each");
        // Accepted: the ids live in the list until it goes.
        assert!(decode_words(&words(&[1, 2, 3, 4]), &sig, &mut args, |_, _| Some(Counted(drops.clone()))));
        assert_eq!(args.len(), 4);
        drop(args);
        assert_eq!(drops.get(), 5);
        // More arguments than the list holds inline.
        let long = [T::Int; 9];
        let mut args: SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]> = SmallVec::new();
        assert!(decode_words(&words(&[1, 2, 3, 4, 5, 6, 7, 8, 9]), &long, &mut args, |_, w| Some(w)));
        assert_eq!(values(&args), (1..=9).map(V::Int).collect::<Vec<_>>());
    }

    #[test]
    fn every_argument_type_round_trips() {
        let all_bytes: Vec<u8> = (0..=255).collect();
        let cases: Vec<(Vec<ArgumentType>, Vec<Arg>)> = vec![
            (vec![T::Int; 5], [i32::MIN, -1, 0, 1, i32::MAX].map(Argument::Int).into()),
            (vec![T::Uint; 3], [0, 1, u32::MAX].map(Argument::Uint).into()),
            (vec![T::Fixed; 4], [i32::MIN, -256, 1, i32::MAX].map(Argument::Fixed).into()),
            (vec![T::Str(No); 5], vec![s(""), s("a"), s("ab"), s("abc"), s("abcd")]),
            (vec![T::Str(No), T::Str(Yes)], vec![s("žluťoučký kůň 🐎"), Argument::Str(None)]),
            (vec![T::Object(Yes), T::Object(No), T::Object(No)], [0, 7, u32::MAX].map(Argument::Object).into()),
            (vec![T::NewId, T::NewId], vec![Argument::NewId(1), Argument::NewId(0xff00_0000)]),
            (vec![T::Array; 7], vec![arr(b""), arr(b"1"), arr(b"12"), arr(b"123"), arr(b"1234"), arr(b"12345"), arr(&all_bytes)]),
            (vec![T::Fd, T::Int, T::Fd], vec![fd(), Argument::Int(-7), fd()]),
            (vec![T::Uint, T::Str(No), T::Uint, T::NewId], vec![Argument::Uint(9), s("wl_seat"), Argument::Uint(7), Argument::NewId(12)]),
            (vec![], vec![]),
        ];
        for (sig, args) in &cases {
            let (bytes, fds) = encode_one(sig, args);
            assert_eq!(
                read_header(&bytes),
                Ok(Some(Header { object: 3, opcode: 5, size: bytes.len() })),
                "{sig:?}"
            );
            // Duplicates are new descriptors of the same files, closed on exec.
            let originals: Vec<_> = args.iter().filter_map(|a| if let Argument::Fd(f) = a { Some(f) } else { None }).collect();
            assert_eq!(fds.len(), originals.len());
            for (dup, orig) in fds.iter().zip(&originals) {
                assert_ne!(dup.as_raw_fd(), orig.as_raw_fd());
                // SAFETY: F_GETFD on a descriptor this test owns only reads its flags.
                let flags = unsafe { libc::fcntl(dup.as_raw_fd(), libc::F_GETFD) };
                assert_eq!(flags & libc::FD_CLOEXEC, libc::FD_CLOEXEC);
            }

            let mut queue: VecDeque<OwnedFd> = fds.into();
            let (header, decoded) = decode_message(&bytes, &mut queue, |object, opcode| {
                assert_eq!((object, opcode), (3, 5));
                Ok(sig)
            })
            .unwrap()
            .unwrap();
            assert_eq!(header.size, bytes.len());
            assert_eq!(values(&decoded), values(args), "{sig:?}");
            assert!(queue.is_empty());
        }
    }

    #[test]
    fn layout_on_the_wire() {
        let cases: Vec<(Vec<ArgumentType>, Vec<Arg>, Vec<u8>)> = vec![
            (
                vec![T::Uint, T::Str(No), T::Uint, T::NewId],
                vec![Argument::Uint(1), s("wl_shm"), Argument::Uint(1), Argument::NewId(5)],
                [words(&[3, 32 << 16 | 5, 1, 7]), b"wl_shm\0\0".to_vec(), words(&[1, 5])].concat(),
            ),
            (vec![T::Str(Yes)], vec![Argument::Str(None)], words(&[3, 12 << 16 | 5, 0])),
            (vec![T::Str(No)], vec![s("")], words(&[3, 16 << 16 | 5, 1, 0])),
            (vec![T::Array], vec![arr(b"")], words(&[3, 12 << 16 | 5, 0])),
            (
                vec![T::Array, T::Fd, T::Fixed],
                vec![arr(b"\x01\x02\x03\x04\x05"), fd(), Argument::Fixed(-256)],
                [words(&[3, 24 << 16 | 5, 5]), b"\x01\x02\x03\x04\x05\0\0\0".to_vec(), (-256i32).to_ne_bytes().to_vec()].concat(),
            ),
        ];
        for (sig, args, expected) in cases {
            assert_eq!(encode_one(&sig, &args).0, expected, "{sig:?}");
        }

        // Appends after what the buffer holds already, and object ids of the
        // runtime's own type go out as their protocol id.
        let mut out = b"keep".to_vec();
        let args: [Argument<crate::ObjectId, OwnedFd>; 1] = [Argument::Object(crate::ObjectId::null())];
        encode(1, 0, &[T::Object(Yes)], &args, &mut out, &mut Vec::new()).unwrap();
        assert_eq!(out, [b"keep".to_vec(), words(&[1, 12 << 16, 0])].concat());
        assert_eq!(
            encode(1, 0, &[T::Object(No)], &args, &mut out, &mut Vec::new()),
            Err(WireError::NullNotAllowed { index: 0 })
        );
    }

    #[test]
    fn limits_are_inclusive() {
        let (bytes, _) = encode_one(&[T::Array], &[arr(&[7; MAX_MESSAGE_SIZE - 12])]);
        assert_eq!(bytes.len(), MAX_MESSAGE_SIZE);
        let (_, decoded) = decode_message(&bytes, &mut VecDeque::new(), |_, _| Ok(&[T::Array])).unwrap().unwrap();
        assert_eq!(values(&decoded), [V::Array(vec![7; MAX_MESSAGE_SIZE - 12])]);

        let sig = [T::Fd; MAX_FDS_PER_MESSAGE];
        let args: Vec<Arg> = new_fds(MAX_FDS_PER_MESSAGE).into_iter().map(Argument::Fd).collect();
        let (bytes, fds) = encode_one(&sig, &args);
        let mut queue: VecDeque<_> = fds.into();
        let (_, decoded) = decode_message(&bytes, &mut queue, |_, _| Ok(&sig)).unwrap().unwrap();
        assert_eq!(values(&decoded), values(&args));
    }

    #[test]
    fn encode_errors_leave_the_buffers_alone() {
        let cases: Vec<(Vec<ArgumentType>, Vec<Arg>, WireError)> = vec![
            (vec![T::Int], vec![], WireError::ArgumentCount { expected: 1, found: 0 }),
            (vec![], vec![Argument::Int(1)], WireError::ArgumentCount { expected: 0, found: 1 }),
            (vec![T::Int], vec![Argument::Uint(1)], WireError::ArgumentKind { index: 0 }),
            (vec![T::Fd, T::Uint], vec![fd(), Argument::Int(1)], WireError::ArgumentKind { index: 1 }),
            (vec![T::NewId], vec![Argument::Object(4)], WireError::ArgumentKind { index: 0 }),
            (vec![T::Str(No)], vec![Argument::Str(None)], WireError::NullNotAllowed { index: 0 }),
            (vec![T::Fd, T::Object(No)], vec![fd(), Argument::Object(0)], WireError::NullNotAllowed { index: 1 }),
            (vec![T::NewId], vec![Argument::NewId(0)], WireError::NullNotAllowed { index: 0 }),
            (vec![T::Array], vec![arr(&[0; MAX_MESSAGE_SIZE - 11])], WireError::TooLarge { size: MAX_MESSAGE_SIZE + 4 }),
            (vec![T::Str(No)], vec![s(&"x".repeat(MAX_MESSAGE_SIZE - 12))], WireError::TooLarge { size: MAX_MESSAGE_SIZE + 4 }),
            (vec![T::Array; 2], vec![arr(&[0; 4000]), arr(&[0; 4000])], WireError::TooLarge { size: 8016 }),
            (
                vec![T::Fd; MAX_FDS_PER_MESSAGE + 1],
                new_fds(MAX_FDS_PER_MESSAGE + 1).into_iter().map(Argument::Fd).collect(),
                WireError::TooManyFds { count: MAX_FDS_PER_MESSAGE + 1 },
            ),
        ];
        for (sig, args, expected) in cases {
            let mut out = b"keep".to_vec();
            let mut fds = new_fds(1);
            let before = raw_fds(&fds);
            assert_eq!(encode(3, 5, &sig, &args, &mut out, &mut fds), Err(expected.clone()));
            assert_eq!(out, b"keep", "{expected:?}");
            assert_eq!(raw_fds(&fds), before, "{expected:?}");
        }
    }

    /// A message with the given size word, whatever the body's length.
    fn raw(size: u32, body: &[u8]) -> Vec<u8> {
        [words(&[1, size << 16]), body.to_vec()].concat()
    }

    /// A well-framed message to object 1, opcode 0.
    fn framed(body: &[u8]) -> Vec<u8> {
        raw(body.len() as u32 + 8, body)
    }

    /// What is wrong, the bytes, the signature, the fds at hand, the error.
    type Malformed = (&'static str, Vec<u8>, Vec<ArgumentType>, usize, WireError);

    #[test]
    fn malformed_messages_are_errors() {
        use WireError as E;
        let w = |ws: &[u32]| words(ws);
        let cases: Vec<Malformed> = vec![
            ("size 0", raw(0, &[]), vec![], 0, E::BadSize { size: 0 }),
            ("size below the header", raw(4, &[]), vec![], 0, E::BadSize { size: 4 }),
            ("size not a multiple of 4", raw(10, &[0; 4]), vec![], 0, E::BadSize { size: 10 }),
            ("size above the limit, reported at once", raw(4100, &[]), vec![], 0, E::BadSize { size: 4100 }),
            ("largest size word", raw(0xffff, &[]), vec![], 0, E::BadSize { size: 0xffff }),
            ("word missing", framed(&w(&[1])), vec![T::Int, T::Int], 0, E::ArgumentsPastEnd { index: 1 }),
            ("no length word", framed(&[]), vec![T::Str(Yes)], 0, E::ArgumentsPastEnd { index: 0 }),
            ("string past the end", framed(&[w(&[8]), b"abcd".to_vec()].concat()), vec![T::Str(No)], 0, E::ArgumentsPastEnd { index: 0 }),
            ("string without NUL", framed(&[w(&[4]), b"abcd".to_vec()].concat()), vec![T::Str(No)], 0, E::StringNotTerminated { index: 0 }),
            ("string NUL in the padding", framed(&[w(&[3]), b"abc\0".to_vec()].concat()), vec![T::Str(No)], 0, E::StringNotTerminated { index: 0 }),
            ("NUL inside the string", framed(&[w(&[4]), b"a\0c\0".to_vec()].concat()), vec![T::Str(No)], 0, E::StringHasNul { index: 0 }),
            ("string length 0xFFFFFFFF", framed(&w(&[0xffff_ffff, 0])), vec![T::Str(No)], 0, E::ArgumentsPastEnd { index: 0 }),
            ("string length overflowing the padding", framed(&w(&[0xffff_fffd, 0])), vec![T::Str(No)], 0, E::ArgumentsPastEnd { index: 0 }),
            ("array length 0xFFFFFFFF", framed(&w(&[0xffff_ffff])), vec![T::Array], 0, E::ArgumentsPastEnd { index: 0 }),
            ("array without its padding", framed(&[w(&[5]), b"abcd".to_vec()].concat()), vec![T::Array], 0, E::ArgumentsPastEnd { index: 0 }),
            ("word after an array missing", framed(&[w(&[6]), b"abcdef\0\0".to_vec()].concat()), vec![T::Array, T::Uint], 0, E::ArgumentsPastEnd { index: 1 }),
            ("fds missing", framed(&[]), vec![T::Fd, T::Fd], 1, E::MissingFds { needed: 2, available: 1 }),
            ("null string", framed(&w(&[0])), vec![T::Str(No)], 0, E::NullNotAllowed { index: 0 }),
            ("null object", framed(&w(&[5, 0])), vec![T::Uint, T::Object(No)], 0, E::NullNotAllowed { index: 1 }),
            ("null new id", framed(&w(&[0])), vec![T::NewId], 0, E::NullNotAllowed { index: 0 }),
            ("null after fds", framed(&w(&[0])), vec![T::Fd, T::Fd, T::Str(No)], 3, E::NullNotAllowed { index: 2 }),
            ("bad array after fds", framed(&w(&[1, 9])), vec![T::Fd, T::Int, T::Fd, T::Array], 3, E::ArgumentsPastEnd { index: 3 }),
            ("trailing word", framed(&w(&[1, 2])), vec![T::Int], 0, E::TrailingBytes { extra: 4 }),
            ("body for no arguments", framed(&w(&[1])), vec![], 0, E::TrailingBytes { extra: 4 }),
        ];
        for (what, bytes, sig, nfds, expected) in cases {
            let mut fds: VecDeque<OwnedFd> = new_fds(nfds).into();
            let before = raw_fds(&fds);
            let got = decode_message(&bytes, &mut fds, |object, opcode| {
                assert_eq!((object, opcode), (1, 0));
                Ok(&sig)
            });
            assert_eq!(got.map(|_| ()), Err(expected), "{what}");
            assert_eq!(raw_fds(&fds), before, "{what}: the fd queue must be as before");
        }
    }

    #[test]
    fn lookup_errors_pass_through() {
        let lookup = |object: u32, opcode: u16| match (object, opcode) {
            (1, 0) => Ok(&[T::Uint][..]),
            (1, _) => Err(WireError::UnknownOpcode { interface: "wl_display", opcode }),
            _ => Err(WireError::UnknownObject { id: object }),
        };
        let msg = |object: u32, opcode: u32| words(&[object, 12 << 16 | opcode, 0]);
        let mut fds = VecDeque::new();
        assert!(decode_message(&msg(1, 0), &mut fds, lookup).unwrap().is_some());
        assert_eq!(
            plain(decode_message(&msg(1, 3), &mut fds, lookup)),
            Err(WireError::UnknownOpcode { interface: "wl_display", opcode: 3 })
        );
        assert_eq!(plain(decode_message(&msg(9, 0), &mut fds, lookup)), Err(WireError::UnknownObject { id: 9 }));
        // The lookup is consulted only once the whole message is in.
        let partial = &msg(9, 0)[..8];
        let never = |_, _| -> Result<&[ArgumentType], _> { panic!("looked up") };
        assert_eq!(plain(decode_message(partial, &mut fds, never)), Ok(None));
    }

    #[test]
    fn every_prefix_decodes_the_messages_it_holds() {
        let sigs: [Vec<ArgumentType>; 3] = [
            vec![T::Uint, T::Str(No), T::Uint],
            vec![T::Fd, T::Array, T::Object(Yes)],
            vec![T::Fd, T::Fixed, T::Str(Yes), T::Fd],
        ];
        let args: [Vec<Arg>; 3] = [
            vec![Argument::Uint(4), s("wl_compositor"), Argument::Uint(6)],
            vec![fd(), arr(b"xyz"), Argument::Object(0)],
            vec![fd(), Argument::Fixed(-1), Argument::Str(None), fd()],
        ];
        let (mut bytes, mut sent) = (Vec::new(), Vec::new());
        let mut ends = Vec::new();
        for (opcode, (sig, args)) in sigs.iter().zip(&args).enumerate() {
            encode(3, opcode as u16, sig, args, &mut bytes, &mut sent).unwrap();
            ends.push(bytes.len());
        }
        for len in 0..=bytes.len() {
            let mut fds: VecDeque<OwnedFd> = sent.iter().map(|f| f.try_clone().unwrap()).collect();
            let mut rest = &bytes[..len];
            let mut decoded = 0;
            while let Some((header, got)) =
                decode_message(rest, &mut fds, |_, opcode| Ok(&sigs[usize::from(opcode)])).unwrap()
            {
                assert_eq!(usize::from(header.opcode), decoded);
                assert_eq!(values(&got), values(&args[decoded]));
                rest = &rest[header.size..];
                decoded += 1;
            }
            assert_eq!(decoded, ends.iter().filter(|&&end| end <= len).count(), "prefix of {len} bytes");
        }
    }
}
