//! A client that writes bytes by hand, for messages no library would send.

use std::io::{Read, Write};
use std::os::unix::net::UnixStream;
use std::time::Duration;

/// One message: target object, opcode, argument words.
pub fn message(object: u32, opcode: u16, words: &[u32]) -> Vec<u8> {
    let size = 8 + 4 * words.len() as u32;
    let mut out = Vec::new();
    out.extend_from_slice(&object.to_ne_bytes());
    out.extend_from_slice(&(size << 16 | u32::from(opcode)).to_ne_bytes());
    for w in words {
        out.extend_from_slice(&w.to_ne_bytes());
    }
    out
}

/// The words of a string argument: length with the NUL, bytes, NUL, padding.
pub fn string(s: &str) -> Vec<u32> {
    let mut bytes = s.as_bytes().to_vec();
    bytes.push(0);
    let len = bytes.len() as u32;
    while !bytes.len().is_multiple_of(4) {
        bytes.push(0);
    }
    let mut words = vec![len];
    words.extend(bytes.chunks(4).map(|c| u32::from_ne_bytes([c[0], c[1], c[2], c[3]])));
    words
}

/// `get_registry` (id 2) and `bind` of global 1 as is_peer version 3 (id 3).
pub fn bind_peer() -> Vec<u8> {
    let mut out = message(1, 1, &[2]);
    let mut bind = vec![1];
    bind.extend(string("is_peer"));
    bind.extend([3, 3]);
    out.extend(message(2, 0, &bind));
    out
}

/// A `wl_display.error` event: object id, code, message.
#[derive(Debug, PartialEq, Eq)]
pub struct DisplayError {
    pub object: u32,
    pub code: u32,
    pub message: String,
}

/// Reads until the server closes the connection (bounded by `limit`) and
/// gives the display error among what arrived, if any.
pub fn read_until_closed(stream: &mut UnixStream, limit: Duration) -> Result<Option<DisplayError>, String> {
    read_until_closed_counting(stream, limit, 0).map(|(error, _)| error)
}

/// As [`read_until_closed`], also counting the events sent by object `from`.
pub fn read_until_closed_counting(
    stream: &mut UnixStream,
    limit: Duration,
    from: u32,
) -> Result<(Option<DisplayError>, usize), String> {
    stream.set_read_timeout(Some(limit)).unwrap();
    let mut all = Vec::new();
    let mut buf = [0u8; 65536];
    loop {
        match stream.read(&mut buf) {
            Ok(0) => break,
            Ok(n) => all.extend_from_slice(&buf[..n]),
            Err(e) if e.kind() == std::io::ErrorKind::ConnectionReset => break,
            Err(e) => return Err(format!("the server did not close the connection: {e}")),
        }
    }
    let mut at = 0;
    let mut count = 0;
    while at + 8 <= all.len() {
        let word = |i: usize| u32::from_ne_bytes(all[i..i + 4].try_into().unwrap());
        let (object, head) = (word(at), word(at + 4));
        let size = (head >> 16) as usize;
        if size < 8 || at + size > all.len() {
            return Err(format!("malformed event from the server at byte {at}"));
        }
        if object == 1 && head & 0xffff == 0 {
            let len = word(at + 16) as usize;
            let text = &all[at + 20..at + 20 + len.saturating_sub(1)];
            let error = DisplayError {
                object: word(at + 8),
                code: word(at + 12),
                message: String::from_utf8_lossy(text).into_owned(),
            };
            return Ok((Some(error), count));
        }
        if object == from {
            count += 1;
        }
        at += size;
    }
    Ok((None, count))
}

/// Writes everything, ignoring a peer that already closed.
pub fn send(stream: &mut UnixStream, bytes: &[u8]) {
    let _ = stream.write_all(bytes);
}
