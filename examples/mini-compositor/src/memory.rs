//! Shared-memory pools: the client's descriptor mapped read-only, and the
//! pixels of a buffer read out of it.
//!
//! A client may shrink the file behind its pool: reading past the file's
//! end then raises SIGBUS. While a copy runs, a handler catches the fault
//! inside the mapping being read, puts zero pages in its place and marks
//! the copy failed, so the compositor can end that client instead of dying.

use std::io;
use std::os::fd::{AsRawFd, OwnedFd};
use std::sync::atomic::{AtomicBool, AtomicUsize, Ordering};
use std::sync::{Arc, Once};

/// The mapping a copy is reading now (start and length; 0 when none).
static ACCESS_START: AtomicUsize = AtomicUsize::new(0);
static ACCESS_LEN: AtomicUsize = AtomicUsize::new(0);
/// Set by the handler when the copy faulted.
static FAULTED: AtomicBool = AtomicBool::new(false);
static HANDLER: Once = Once::new();
/// Mappings alive now (what the status line reports).
static MAPPINGS: AtomicUsize = AtomicUsize::new(0);

/// How many pools' mappings are alive.
pub fn live_mappings() -> usize {
    MAPPINGS.load(Ordering::Relaxed)
}

extern "C" fn on_sigbus(signal: libc::c_int, info: *mut libc::siginfo_t, _context: *mut libc::c_void) {
    // SAFETY: the kernel passes a valid siginfo for a SA_SIGINFO handler.
    let addr = unsafe { (*info).si_addr() } as usize;
    let (start, len) = (ACCESS_START.load(Ordering::SeqCst), ACCESS_LEN.load(Ordering::SeqCst));
    if start != 0 && addr >= start && addr < start + len {
        // SAFETY: replaces exactly the pages of the mapping being read with
        // private zero pages; the copy resumes on them.
        unsafe {
            libc::mmap(
                start as *mut libc::c_void,
                len,
                libc::PROT_READ,
                libc::MAP_FIXED | libc::MAP_PRIVATE | libc::MAP_ANONYMOUS,
                -1,
                0,
            )
        };
        FAULTED.store(true, Ordering::SeqCst);
        return;
    }
    // Not a pool read: the default action, as if there were no handler.
    // SAFETY: resetting a handler and raising a signal are async-signal-safe.
    unsafe {
        libc::signal(signal, libc::SIG_DFL);
        libc::raise(signal);
    }
}

fn install_handler() {
    HANDLER.call_once(|| {
        // SAFETY: an all-zero sigaction is valid; the handler has the
        // SA_SIGINFO signature.
        unsafe {
            let mut action: libc::sigaction = std::mem::zeroed();
            action.sa_sigaction = on_sigbus as *const () as usize;
            action.sa_flags = libc::SA_SIGINFO | libc::SA_NODEFER;
            libc::sigemptyset(&mut action.sa_mask);
            libc::sigaction(libc::SIGBUS, &action, std::ptr::null_mut());
        }
    });
}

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
        MAPPINGS.fetch_add(1, Ordering::Relaxed);
        Ok(Arc::new(Mapping { ptr, len }))
    }

    pub fn len(&self) -> usize {
        self.len
    }

    /// Copies `len` bytes at `offset` (the client may write them meanwhile:
    /// the copy is whatever was there). `Err` when the range is outside the
    /// pool or the file behind it is shorter than the pool now.
    fn copy_out(&self, offset: usize, len: usize) -> Result<Vec<u8>, AccessError> {
        if offset.checked_add(len).is_none_or(|end| end > self.len) {
            return Err(AccessError::OutsidePool);
        }
        install_handler();
        let mut out = Vec::with_capacity(len);
        FAULTED.store(false, Ordering::SeqCst);
        ACCESS_LEN.store(self.len, Ordering::SeqCst);
        ACCESS_START.store(self.ptr as usize, Ordering::SeqCst);
        // SAFETY: the range lies inside the mapping (checked above); the
        // destination is a fresh buffer with room for `len` bytes. A fault
        // past the file's end is caught by the handler (one copy at a time:
        // the compositor reads pools on one thread).
        unsafe {
            std::ptr::copy_nonoverlapping((self.ptr as *const u8).add(offset), out.as_mut_ptr(), len);
            // Every byte was written: a faulting read resumes on zero
            // pages, it never stops the copy.
            out.set_len(len);
        }
        ACCESS_START.store(0, Ordering::SeqCst);
        if FAULTED.load(Ordering::SeqCst) {
            return Err(AccessError::Truncated);
        }
        Ok(out)
    }
}

impl Drop for Mapping {
    fn drop(&mut self) {
        // SAFETY: unmaps exactly the region mapped in `new`.
        unsafe { libc::munmap(self.ptr, self.len) };
        MAPPINGS.fetch_sub(1, Ordering::Relaxed);
    }
}

/// Why a buffer's pixels could not be read.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum AccessError {
    /// The buffer does not lie inside its pool.
    OutsidePool,
    /// The client shrank the file behind the pool.
    Truncated,
}

impl std::fmt::Display for AccessError {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.write_str(match self {
            AccessError::OutsidePool => "the buffer lies outside its pool",
            AccessError::Truncated => "the file behind the pool is shorter than the pool",
        })
    }
}

impl std::error::Error for AccessError {}

/// The 32-bit pixel formats: how a little-endian word holds the channels.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Format {
    Argb8888,
    Xrgb8888,
    Abgr8888,
    Xbgr8888,
    Rgba8888,
    Rgbx8888,
    Bgra8888,
    Bgrx8888,
    Argb2101010,
    Xrgb2101010,
    Abgr2101010,
    Xbgr2101010,
}

impl Format {
    /// The premultiplied RGBA of one pixel word (colour channels as the
    /// client stored them, premultiplied by its alpha; 255 alpha where the
    /// format has none).
    pub fn rgba(self, w: u32) -> [u8; 4] {
        let byte = |shift: u32| (w >> shift) as u8;
        let ten = |shift: u32| ((w >> shift) & 0x3FF) as u16;
        let ten_to_8 = |c: u16| (c >> 2) as u8;
        let two_bits = || ((w >> 30) as u8) * 85;
        match self {
            Format::Argb8888 => [byte(16), byte(8), byte(0), byte(24)],
            Format::Xrgb8888 => [byte(16), byte(8), byte(0), 255],
            Format::Abgr8888 => [byte(0), byte(8), byte(16), byte(24)],
            Format::Xbgr8888 => [byte(0), byte(8), byte(16), 255],
            Format::Rgba8888 => [byte(24), byte(16), byte(8), byte(0)],
            Format::Rgbx8888 => [byte(24), byte(16), byte(8), 255],
            Format::Bgra8888 => [byte(8), byte(16), byte(24), byte(0)],
            Format::Bgrx8888 => [byte(8), byte(16), byte(24), 255],
            Format::Argb2101010 => [ten_to_8(ten(20)), ten_to_8(ten(10)), ten_to_8(ten(0)), two_bits()],
            Format::Xrgb2101010 => [ten_to_8(ten(20)), ten_to_8(ten(10)), ten_to_8(ten(0)), 255],
            Format::Abgr2101010 => [ten_to_8(ten(0)), ten_to_8(ten(10)), ten_to_8(ten(20)), two_bits()],
            Format::Xbgr2101010 => [ten_to_8(ten(0)), ten_to_8(ten(10)), ten_to_8(ten(20)), 255],
        }
    }
}

/// Straight (not premultiplied) RGBA of a premultiplied pixel.
pub fn unpremultiply([r, g, b, a]: [u8; 4]) -> [u8; 4] {
    let un = |c: u8| if a == 0 { 0 } else { ((u32::from(c) * 255 + u32::from(a) / 2) / u32::from(a)).min(255) as u8 };
    [un(r), un(g), un(b), a]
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
    /// A copy of the buffer's pixels as they are now.
    pub fn copy(&self) -> Result<Image, AccessError> {
        let row = self.width as usize * 4;
        let bytes = self.mapping.copy_out(self.offset, self.stride * (self.height as usize - 1) + row)?;
        Ok(Image { width: self.width, height: self.height, stride: self.stride, format: self.format, bytes })
    }

    /// The pixels as straight RGBA, 8 bits a channel, rows top to bottom.
    #[cfg(test)]
    pub fn to_rgba(&self) -> Result<Vec<u8>, AccessError> {
        Ok(self.copy()?.to_rgba())
    }
}

/// The pixels of a buffer, copied out of the client's memory.
pub struct Image {
    pub width: u32,
    pub height: u32,
    stride: usize,
    format: Format,
    bytes: Vec<u8>,
}

impl Image {
    /// The premultiplied RGBA of pixel (`x`, `y`), inside the image.
    #[inline]
    pub fn pixel(&self, x: u32, y: u32) -> [u8; 4] {
        let at = y as usize * self.stride + x as usize * 4;
        let word = u32::from_le_bytes([self.bytes[at], self.bytes[at + 1], self.bytes[at + 2], self.bytes[at + 3]]);
        self.format.rgba(word)
    }

    /// The pixels as straight RGBA, 8 bits a channel, rows top to bottom.
    pub fn to_rgba(&self) -> Vec<u8> {
        let mut out = Vec::with_capacity(self.width as usize * self.height as usize * 4);
        for y in 0..self.height {
            for x in 0..self.width {
                out.extend_from_slice(&unpremultiply(self.pixel(x, y)));
            }
        }
        out
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    /// A buffer over a fresh memfd holding `words`, and that memfd.
    fn buffer_of(words: &[u32], width: u32, height: u32, stride: usize, format: Format) -> (Buffer, OwnedFd) {
        let bytes: Vec<u8> = words.iter().flat_map(|w| w.to_le_bytes()).collect();
        // SAFETY: a plain system call; checked.
        let fd = unsafe { libc::memfd_create(c"test".as_ptr(), libc::MFD_CLOEXEC) };
        assert!(fd >= 0);
        // SAFETY: a fresh descriptor.
        let fd = unsafe { <OwnedFd as std::os::fd::FromRawFd>::from_raw_fd(fd) };
        let mut file = std::fs::File::from(fd.try_clone().unwrap());
        std::io::Write::write_all(&mut file, &bytes).unwrap();
        let buffer = Buffer { mapping: Mapping::new(&fd, bytes.len()).unwrap(), offset: 0, width, height, stride, format };
        (buffer, fd)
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
            (Format::Abgr8888, 0xFF33_2211, [0x11, 0x22, 0x33, 255]),
            (Format::Xbgr8888, 0x0033_2211, [0x11, 0x22, 0x33, 255]),
            (Format::Rgba8888, 0x1122_33FF, [0x11, 0x22, 0x33, 255]),
            (Format::Rgbx8888, 0x1122_3300, [0x11, 0x22, 0x33, 255]),
            (Format::Bgra8888, 0x3322_1180, [0x22, 0x44, 0x66, 0x80]),
            (Format::Bgrx8888, 0x3322_1100, [0x11, 0x22, 0x33, 255]),
            // 10-bit channels keep their top 8 bits; 2-bit alpha is 0, 85, 170, 255.
            (Format::Xrgb2101010, 0x3FF0_0000, [0xFF, 0, 0, 255]),
            (Format::Argb2101010, 0xC000_03FC, [0, 0, 0xFF, 255]),
            (Format::Abgr2101010, 0x4000_0154, [0xFF, 0, 0, 85]),
            (Format::Xbgr2101010, 0x000F_FC00, [0, 0xFF, 0, 255]),
        ];
        for (format, word, rgba) in cases {
            let got = buffer_of(&[word], 1, 1, 4, format).0.to_rgba().unwrap();
            assert_eq!(got, rgba, "{format:?} {word:#010x}");
        }
    }

    #[test]
    fn stride_padding_is_skipped_and_rows_outside_the_pool_refused() {
        let (b, _fd) = buffer_of(&[1, 2, 0xEEEE_EEEE, 3, 4, 0xEEEE_EEEE], 2, 2, 12, Format::Xrgb8888);
        let rgba = b.to_rgba().unwrap();
        assert_eq!(rgba.len(), 16);
        assert_eq!(rgba.chunks(4).map(|p| p[2]).collect::<Vec<_>>(), [1, 2, 3, 4]);
        let too_tall = Buffer { height: 3, ..b };
        assert_eq!(too_tall.to_rgba().err(), Some(AccessError::OutsidePool));
    }

    #[test]
    fn a_pool_whose_file_shrank_is_an_error_not_a_crash() {
        let (kept, _kept_fd) = buffer_of(&[0x00FF_0000; 4096], 64, 64, 256, Format::Xrgb8888);
        let (shrunk, fd) = buffer_of(&[0x00FF_0000; 4096], 64, 64, 256, Format::Xrgb8888);
        assert!(shrunk.to_rgba().is_ok());
        // Shrink the file under the mapping, as a hostile client may.
        // SAFETY: truncates the test's own memfd.
        assert_eq!(unsafe { libc::ftruncate(fd.as_raw_fd(), 0) }, 0);
        assert_eq!(shrunk.to_rgba().err(), Some(AccessError::Truncated));
        // The mapping reads as zeros from now on; other pools are unaffected.
        assert_eq!(shrunk.to_rgba().unwrap()[..4], [0, 0, 0, 255]);
        assert!(kept.to_rgba().is_ok());
    }
}
