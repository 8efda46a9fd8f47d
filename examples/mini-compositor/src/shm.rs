//! Shared-memory pools: the client's descriptor mapped read-only, and the
//! pixels of a buffer read out of it.

use std::io;
use std::os::fd::{AsRawFd, OwnedFd};
use std::sync::Arc;

/// A read-only shared mapping of a client's pool. Buffers hold it by `Arc`,
/// so their memory stays when the pool is destroyed or remapped.
pub struct Mapping {
    ptr: *mut libc::c_void,
    len: usize,
}

// SAFETY: the mapping is only ever read, through copies (see `copy_out`);
// the pointer is owned by this value until drop.
unsafe impl Send for Mapping {}
// SAFETY: as above: shared reads only.
unsafe impl Sync for Mapping {}

impl Mapping {
    pub fn new(fd: &OwnedFd, len: usize) -> io::Result<Arc<Mapping>> {
        if len == 0 {
            return Err(io::Error::new(io::ErrorKind::InvalidInput, "empty pool"));
        }
        // SAFETY: maps `len` bytes of a descriptor the client gave, shared and
        // read-only; the result is checked.
        let ptr = unsafe { libc::mmap(std::ptr::null_mut(), len, libc::PROT_READ, libc::MAP_SHARED, fd.as_raw_fd(), 0) };
        if ptr == libc::MAP_FAILED {
            return Err(io::Error::last_os_error());
        }
        Ok(Arc::new(Mapping { ptr, len }))
    }

    pub fn len(&self) -> usize {
        self.len
    }

    /// Copies `len` bytes at `offset` (the client may write them meanwhile:
    /// the copy is whatever was there).
    fn copy_out(&self, offset: usize, len: usize) -> Option<Vec<u8>> {
        if offset.checked_add(len)? > self.len {
            return None;
        }
        let mut out = vec![0u8; len];
        // SAFETY: the range lies inside the mapping (checked above); the
        // destination is a fresh buffer of `len` bytes.
        unsafe { std::ptr::copy_nonoverlapping((self.ptr as *const u8).add(offset), out.as_mut_ptr(), len) };
        Some(out)
    }
}

impl Drop for Mapping {
    fn drop(&mut self) {
        // SAFETY: unmaps exactly the region mapped in `new`.
        unsafe { libc::munmap(self.ptr, self.len) };
    }
}

/// The two formats every compositor supports.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Format {
    Argb8888,
    Xrgb8888,
}

/// One shm buffer: where its pixels are.
pub struct Buffer {
    pub mapping: Arc<Mapping>,
    pub offset: usize,
    pub width: u32,
    pub height: u32,
    pub stride: usize,
    pub format: Format,
}

impl Buffer {
    /// The pixels as RGBA, 8 bits a channel, rows top to bottom.
    /// XRGB8888 is opaque; ARGB8888's premultiplied colour is divided back
    /// by its alpha.
    pub fn to_rgba(&self) -> Option<Vec<u8>> {
        let row = self.width as usize * 4;
        let bytes = self.mapping.copy_out(self.offset, self.stride * (self.height as usize - 1) + row)?;
        let mut out = Vec::with_capacity(row * self.height as usize);
        for y in 0..self.height as usize {
            for px in bytes[y * self.stride..y * self.stride + row].chunks_exact(4) {
                // Little-endian words: bytes B, G, R, A/X.
                let (b, g, r, a) = (px[0], px[1], px[2], px[3]);
                match self.format {
                    Format::Xrgb8888 => out.extend_from_slice(&[r, g, b, 255]),
                    Format::Argb8888 => {
                        let un = |c: u8| if a == 0 { 0 } else { ((u32::from(c) * 255 + u32::from(a) / 2) / u32::from(a)).min(255) as u8 };
                        out.extend_from_slice(&[un(r), un(g), un(b), a]);
                    }
                }
            }
        }
        Some(out)
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    fn buffer_of(words: &[u32], width: u32, height: u32, stride: usize, format: Format) -> Buffer {
        let bytes: Vec<u8> = words.iter().flat_map(|w| w.to_le_bytes()).collect();
        // SAFETY: a plain system call; checked.
        let fd = unsafe { libc::memfd_create(c"test".as_ptr(), libc::MFD_CLOEXEC) };
        assert!(fd >= 0);
        // SAFETY: a fresh descriptor.
        let fd = unsafe { <OwnedFd as std::os::fd::FromRawFd>::from_raw_fd(fd) };
        let mut file = std::fs::File::from(fd.try_clone().unwrap());
        std::io::Write::write_all(&mut file, &bytes).unwrap();
        Buffer { mapping: Mapping::new(&fd, bytes.len()).unwrap(), offset: 0, width, height, stride, format }
    }

    #[test]
    fn pixels_become_straight_rgba() {
        // (format, pixel word, RGBA expected)
        let cases = [
            (Format::Xrgb8888, 0x0011_2233, [0x11, 0x22, 0x33, 255]),
            (Format::Xrgb8888, 0xAB11_2233, [0x11, 0x22, 0x33, 255]),
            (Format::Argb8888, 0xFF11_2233, [0x11, 0x22, 0x33, 255]),
            (Format::Argb8888, 0x8040_2000, [0x80, 0x40, 0x00, 0x80]),
            (Format::Argb8888, 0x0000_0000, [0, 0, 0, 0]),
        ];
        for (format, word, rgba) in cases {
            let got = buffer_of(&[word], 1, 1, 4, format).to_rgba().unwrap();
            assert_eq!(got, rgba, "{format:?} {word:#010x}");
        }
    }

    #[test]
    fn stride_padding_is_skipped_and_rows_outside_the_pool_refused() {
        let b = buffer_of(&[1, 2, 0xEEEE_EEEE, 3, 4, 0xEEEE_EEEE], 2, 2, 12, Format::Xrgb8888);
        let rgba = b.to_rgba().unwrap();
        assert_eq!(rgba.len(), 16);
        assert_eq!(rgba.chunks(4).map(|p| p[2]).collect::<Vec<_>>(), [1, 2, 3, 4]);
        let too_tall = Buffer { height: 3, ..b };
        assert!(too_tall.to_rgba().is_none());
    }
}
