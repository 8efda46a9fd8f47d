//! Shared memory for `wl_shm` buffers, with no unsafe code on the
//! caller's side.
//!
//! [`SharedMemory`] is an anonymous memory file mapped into this process,
//! which can grow. [`ShmPool`] puts one behind a `wl_shm_pool` and hands
//! out [`Buffer`]s: a `wl_buffer` over a part of the memory, whose pixels
//! the pool lends as a `&mut [u8]` or `&mut [u32]` while the compositor
//! does not hold the buffer. A buffer is held from [`Buffer::attach_to`]
//! until the compositor's `wl_buffer.release`; the pool sees that event
//! itself, so the program's state needs no `Dispatch` for `wl_buffer` or
//! `wl_shm_pool`.
//!
//! ```no_run
//! use wlgen_protocols::shm::ShmPool;
//! use wlgen_protocols::wayland::client::{wl_shm, wl_surface};
//!
//! fn draw(shm: &wl_shm::WlShm, surface: &wl_surface::WlSurface) -> Result<(), Box<dyn std::error::Error>> {
//!     let mut pool = ShmPool::new(shm, 64 * 64 * 4)?;
//!     let buffer = pool.create_buffer(64, 64, 64 * 4, wl_shm::Format::Argb8888)?;
//!     // Opaque red, as ARGB8888 words.
//!     pool.pixels_u32(&buffer).expect("a new buffer is free").fill(0xffff_0000);
//!     buffer.attach_to(surface);
//!     surface.damage_buffer(0, 0, 64, 64);
//!     surface.commit();
//!     // …dispatch until buffer.is_released() before painting it again.
//!     Ok(())
//! }
//! ```

use std::fmt;
use std::io;
use std::ops::Range;
use std::os::fd::{AsFd, AsRawFd, BorrowedFd, FromRawFd, OwnedFd};

/// An anonymous memory file (`memfd_create`) mapped shared and writable
/// into this process: the memory behind a `wl_shm_pool`, or any other
/// file whose descriptor is handed to a peer (a keymap, say).
///
/// The file is sealed against shrinking, so a peer that holds the
/// descriptor cannot cut the mapping short under this process.
pub struct SharedMemory {
    fd: OwnedFd,
    ptr: *mut u8,
    len: usize,
}

// SAFETY: the mapping belongs to this value alone; it is reached through
// `&self`/`&mut self` only, as a `Vec<u8>` would be.
unsafe impl Send for SharedMemory {}
// SAFETY: as above; `&self` only reads (`bytes`).
unsafe impl Sync for SharedMemory {}

impl fmt::Debug for SharedMemory {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("SharedMemory").field("fd", &self.fd.as_raw_fd()).field("len", &self.len).finish()
    }
}

fn os_error(what: &'static str) -> ShmError {
    ShmError::Io { what, source: io::Error::last_os_error() }
}

impl SharedMemory {
    /// A new file of `len` bytes (at least one), all zero, named `name`
    /// (the name shows in `/proc/PID/fd`; it need not be unique).
    pub fn new(name: &std::ffi::CStr, len: usize) -> Result<SharedMemory, ShmError> {
        let len = len.max(1);
        if len > i32::MAX as usize {
            return Err(ShmError::TooLarge { len });
        }
        // SAFETY: a plain system call with a NUL-terminated name; checked.
        let raw = unsafe { libc::memfd_create(name.as_ptr(), libc::MFD_CLOEXEC | libc::MFD_ALLOW_SEALING) };
        if raw < 0 {
            return Err(os_error("memfd_create"));
        }
        // SAFETY: a fresh descriptor that nothing else owns.
        let fd = unsafe { OwnedFd::from_raw_fd(raw) };
        truncate(&fd, len)?;
        // SAFETY: a plain system call on our descriptor; checked.
        if unsafe { libc::fcntl(fd.as_raw_fd(), libc::F_ADD_SEALS, libc::F_SEAL_SHRINK | libc::F_SEAL_SEAL) } < 0 {
            return Err(os_error("fcntl(F_ADD_SEALS)"));
        }
        // SAFETY: maps `len` bytes of our own file, which is `len` long.
        let ptr = unsafe {
            libc::mmap(std::ptr::null_mut(), len, libc::PROT_READ | libc::PROT_WRITE, libc::MAP_SHARED, fd.as_raw_fd(), 0)
        };
        if ptr == libc::MAP_FAILED {
            return Err(os_error("mmap"));
        }
        Ok(SharedMemory { fd, ptr: ptr.cast(), len })
    }

    /// The size in bytes.
    pub fn len(&self) -> usize {
        self.len
    }

    /// Always false: the file has at least one byte.
    pub fn is_empty(&self) -> bool {
        false
    }

    /// Grows the file and the mapping to `len` bytes (the new bytes are
    /// zero); a smaller `len` changes nothing. The mapping may move.
    pub fn grow(&mut self, len: usize) -> Result<(), ShmError> {
        if len <= self.len {
            return Ok(());
        }
        if len > i32::MAX as usize {
            return Err(ShmError::TooLarge { len });
        }
        truncate(&self.fd, len)?;
        // SAFETY: remaps our own mapping of `self.len` bytes; the file is
        // now `len` long. No slice of the old mapping outlives this call,
        // as they all borrow `self`.
        let ptr = unsafe { libc::mremap(self.ptr.cast(), self.len, len, libc::MREMAP_MAYMOVE) };
        if ptr == libc::MAP_FAILED {
            return Err(os_error("mremap"));
        }
        self.ptr = ptr.cast();
        self.len = len;
        Ok(())
    }

    /// The whole mapping.
    pub fn bytes(&self) -> &[u8] {
        // SAFETY: `ptr` maps `len` readable bytes for as long as `self`
        // lives; the file cannot shrink (sealed).
        unsafe { std::slice::from_raw_parts(self.ptr, self.len) }
    }

    /// The whole mapping, writable.
    pub fn bytes_mut(&mut self) -> &mut [u8] {
        // SAFETY: as in `bytes`, and `&mut self` makes this the only slice.
        unsafe { std::slice::from_raw_parts_mut(self.ptr, self.len) }
    }

    /// The bytes of `range` as 32-bit words in the machine's byte order;
    /// `None` unless `range` lies inside the mapping and starts and ends on
    /// multiples of 4.
    pub fn words_mut(&mut self, range: Range<usize>) -> Option<&mut [u32]> {
        if !range.start.is_multiple_of(4) || !range.end.is_multiple_of(4) || range.start > range.end || range.end > self.len {
            return None;
        }
        // SAFETY: the range lies inside the mapping (checked), the mapping
        // is page-aligned so the start is aligned for `u32`, every bit
        // pattern is a valid `u32`, and `&mut self` makes this the only
        // slice.
        Some(unsafe { std::slice::from_raw_parts_mut(self.ptr.add(range.start).cast::<u32>(), (range.end - range.start) / 4) })
    }
}

fn truncate(fd: &OwnedFd, len: usize) -> Result<(), ShmError> {
    // SAFETY: a plain system call on our descriptor; checked.
    if unsafe { libc::ftruncate(fd.as_raw_fd(), len as libc::off_t) } < 0 {
        return Err(os_error("ftruncate"));
    }
    Ok(())
}

impl AsFd for SharedMemory {
    fn as_fd(&self) -> BorrowedFd<'_> {
        self.fd.as_fd()
    }
}

impl Drop for SharedMemory {
    fn drop(&mut self) {
        // SAFETY: unmaps exactly the mapping this value made; no slice of
        // it outlives `self`.
        unsafe { libc::munmap(self.ptr.cast(), self.len) };
    }
}

/// Why shared memory or a buffer could not be had.
#[derive(Debug)]
pub enum ShmError {
    /// A system call failed.
    Io {
        /// The call.
        what: &'static str,
        /// What the system said.
        source: io::Error,
    },
    /// More than a `wl_shm_pool` can address (2 GiB - 1).
    TooLarge {
        /// The size asked for, in bytes.
        len: usize,
    },
    /// Width, height or stride do not describe a buffer.
    BadSize {
        /// What is wrong, with the numbers.
        reason: String,
    },
    /// The `wl_shm` or the pool's connection is gone.
    Disconnected,
}

impl fmt::Display for ShmError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            ShmError::Io { what, source } => write!(f, "{what}: {source}"),
            ShmError::TooLarge { len } => write!(f, "{len} bytes of shared memory are more than a wl_shm_pool can hold"),
            ShmError::BadSize { reason } => write!(f, "bad buffer size: {reason}"),
            ShmError::Disconnected => f.write_str("the connection to the compositor is gone"),
        }
    }
}

impl std::error::Error for ShmError {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            ShmError::Io { source, .. } => Some(source),
            _ => None,
        }
    }
}

#[cfg(feature = "client")]
pub use pool::{Buffer, ShmPool};

#[cfg(feature = "client")]
mod pool {
    use std::os::fd::{AsFd, OwnedFd};
    use std::sync::atomic::{AtomicBool, Ordering};
    use std::sync::{Arc, Mutex, Weak};

    use mernhold::protocol::{Message, WEnum};
    use mernhold::sync::lock;
    use mernhold::{ObjectData, ObjectId};
    use quorlin::Proxy;

    use super::{ShmError, SharedMemory};
    use crate::wayland::client::{wl_buffer, wl_shm, wl_shm_pool, wl_surface};

    /// Where buffers start in the pool: a cache line, which keeps every
    /// buffer aligned for `u32` pixels.
    const ALIGN: usize = 64;

    /// A pool of shared memory behind one `wl_shm_pool`, from which
    /// [`Buffer`]s are cut. It grows (and resizes the `wl_shm_pool`) when a
    /// new buffer does not fit; a dropped buffer's memory is used again once
    /// the compositor has released it.
    ///
    /// Pixels are lent through `&mut self` ([`ShmPool::pixels`],
    /// [`ShmPool::pixels_u32`]), so no slice outlives a growth of the pool.
    #[derive(Debug)]
    pub struct ShmPool {
        memory: SharedMemory,
        pool: wl_shm_pool::WlShmPool,
        slots: Arc<Mutex<Slots>>,
    }

    /// The pool's bookkeeping, shared with its buffers so that a dropped
    /// buffer gives its memory back.
    #[derive(Debug, Default)]
    struct Slots {
        /// Free byte ranges, sorted, none adjacent.
        free: Vec<std::ops::Range<usize>>,
        /// Buffers dropped while the compositor held them: destroyed, and
        /// their range freed, once released.
        retiring: Vec<(wl_buffer::WlBuffer, Arc<BufferState>, std::ops::Range<usize>)>,
    }

    impl Slots {
        fn give_back(&mut self, range: std::ops::Range<usize>) {
            let at = self.free.partition_point(|r| r.start < range.start);
            self.free.insert(at, range);
            // Join with the neighbours.
            if at + 1 < self.free.len() && self.free[at].end == self.free[at + 1].start {
                self.free[at].end = self.free.remove(at + 1).end;
            }
            if at > 0 && self.free[at - 1].end == self.free[at].start {
                self.free[at - 1].end = self.free.remove(at).end;
            }
        }

        /// Destroys the retired buffers that the compositor has released.
        fn sweep(&mut self) {
            let mut index = 0;
            while index < self.retiring.len() {
                if self.retiring[index].1.busy.load(Ordering::Acquire) {
                    index += 1;
                } else {
                    let (buffer, _, range) = self.retiring.swap_remove(index);
                    buffer.destroy();
                    self.give_back(range);
                }
            }
        }

        /// First fit; `None` when no free range is long enough.
        fn take(&mut self, len: usize) -> Option<usize> {
            let index = self.free.iter().position(|r| r.len() >= len)?;
            let start = self.free[index].start;
            self.free[index].start += len;
            if self.free[index].is_empty() {
                self.free.remove(index);
            }
            Some(start)
        }
    }

    /// Whether the compositor holds a buffer.
    #[derive(Debug, Default)]
    struct BufferState {
        busy: AtomicBool,
    }

    impl ObjectData for BufferState {
        fn data_as_any(&self) -> &dyn std::any::Any {
            self
        }

        fn event(self: Arc<Self>, _msg: Message<ObjectId, OwnedFd>) {
            // wl_buffer has one event: release.
            self.busy.store(false, Ordering::Release);
        }
    }

    /// The data of the pool object, which has no events.
    struct NoEvents;

    impl ObjectData for NoEvents {
        fn data_as_any(&self) -> &dyn std::any::Any {
            self
        }

        fn event(self: Arc<Self>, _msg: Message<ObjectId, OwnedFd>) {}
    }

    impl ShmPool {
        /// A pool of `len` bytes (it grows as buffers need) on `shm`.
        pub fn new(shm: &wl_shm::WlShm, len: usize) -> Result<ShmPool, ShmError> {
            let memory = SharedMemory::new(c"wlgen-shm", len)?;
            let request = wl_shm::Request::CreatePool { fd: memory.as_fd(), size: memory.len() as i32 };
            let pool: wl_shm_pool::WlShmPool =
                shm.send_constructor(request, Arc::new(NoEvents)).map_err(|_| ShmError::Disconnected)?;
            let slots = Slots { free: std::iter::once(0..memory.len()).collect(), retiring: Vec::new() };
            Ok(ShmPool { memory, pool, slots: Arc::new(Mutex::new(slots)) })
        }

        /// The pool's size in bytes.
        pub fn len(&self) -> usize {
            self.memory.len()
        }

        /// Always false: a pool has at least one byte.
        pub fn is_empty(&self) -> bool {
            false
        }

        /// The `wl_shm_pool` object.
        pub fn wl_shm_pool(&self) -> &wl_shm_pool::WlShmPool {
            &self.pool
        }

        /// A new buffer of `width` × `height` pixels, rows `stride` bytes
        /// apart, in `format`. Its pixels are free to paint until it is
        /// attached. The pool grows if the buffer does not fit.
        pub fn create_buffer(&mut self, width: i32, height: i32, stride: i32, format: wl_shm::Format) -> Result<Buffer, ShmError> {
            let len = buffer_len(width, height, stride, format)?;
            let mut slots = lock(&self.slots);
            slots.sweep();
            let start = match slots.take(len) {
                Some(start) => start,
                None => {
                    // Grow: at least double, so that a series of buffers
                    // grows the pool a few times only.
                    let old = self.memory.len();
                    let tail = slots.free.last().filter(|r| r.end == old).map_or(0, |r| r.len());
                    let wanted = (old + len - tail).max(old * 2).min(i32::MAX as usize);
                    if wanted < old + len - tail {
                        return Err(ShmError::TooLarge { len: old + len - tail });
                    }
                    self.memory.grow(wanted)?;
                    self.pool.resize(wanted as i32);
                    slots.give_back(old..wanted);
                    slots.take(len).expect("the grown pool has room")
                }
            };
            let state = Arc::new(BufferState::default());
            let request = wl_shm_pool::Request::CreateBuffer { offset: start as i32, width, height, stride, format: WEnum::Value(format) };
            let buffer: wl_buffer::WlBuffer = match self.pool.send_constructor(request, state.clone()) {
                Ok(buffer) => buffer,
                Err(_) => {
                    slots.give_back(start..start + len);
                    return Err(ShmError::Disconnected);
                }
            };
            Ok(Buffer { buffer, state, range: start..start + len, width, height, stride, format, slots: Arc::downgrade(&self.slots) })
        }

        fn range_of(&self, buffer: &Buffer) -> Option<std::ops::Range<usize>> {
            let mine = Weak::as_ptr(&buffer.slots) == Arc::as_ptr(&self.slots);
            let len = buffer.stride as usize * buffer.height as usize;
            (mine && !buffer.state.busy.load(Ordering::Acquire)).then(|| buffer.range.start..buffer.range.start + len)
        }

        /// The bytes of `buffer`, rows `stride` apart; `None` while the
        /// compositor holds it (attached and not yet released) or when it
        /// is not this pool's.
        pub fn pixels(&mut self, buffer: &Buffer) -> Option<&mut [u8]> {
            let range = self.range_of(buffer)?;
            self.memory.bytes_mut().get_mut(range)
        }

        /// The pixels of `buffer` as 32-bit words in the machine's byte
        /// order, as the 32-bit `wl_shm` formats (`Argb8888`, `Xrgb8888`, …)
        /// lay them out on a little-endian machine; `None` as for
        /// [`ShmPool::pixels`], and for a buffer whose size is not a whole
        /// number of words.
        pub fn pixels_u32(&mut self, buffer: &Buffer) -> Option<&mut [u32]> {
            let range = self.range_of(buffer)?;
            self.memory.words_mut(range)
        }
    }

    impl Drop for ShmPool {
        fn drop(&mut self) {
            // The compositor keeps the memory of the buffers that live on.
            self.pool.destroy();
            for (buffer, _, _) in lock(&self.slots).retiring.drain(..) {
                buffer.destroy();
            }
        }
    }

    /// Bytes a buffer takes in the pool (its rows, rounded up to the
    /// alignment), or why it cannot be.
    fn buffer_len(width: i32, height: i32, stride: i32, format: wl_shm::Format) -> Result<usize, ShmError> {
        let bad = |reason: String| Err(ShmError::BadSize { reason });
        if width <= 0 || height <= 0 || stride <= 0 {
            return bad(format!("{width}x{height} with stride {stride}: all must be positive"));
        }
        let bytes_per_pixel = match format {
            wl_shm::Format::Argb8888 | wl_shm::Format::Xrgb8888 | wl_shm::Format::Abgr8888 | wl_shm::Format::Xbgr8888 => 4,
            _ => 1,
        };
        if (stride as i64) < width as i64 * bytes_per_pixel {
            return bad(format!("stride {stride} is less than {width} pixels of {bytes_per_pixel} bytes"));
        }
        let len = stride as usize * height as usize;
        if len > i32::MAX as usize {
            return Err(ShmError::TooLarge { len });
        }
        Ok(len.div_ceil(ALIGN) * ALIGN)
    }

    /// A `wl_buffer` over part of a [`ShmPool`]. Dropping it destroys the
    /// `wl_buffer` (once the compositor has released it) and gives its
    /// memory back to the pool.
    #[derive(Debug)]
    pub struct Buffer {
        buffer: wl_buffer::WlBuffer,
        state: Arc<BufferState>,
        range: std::ops::Range<usize>,
        width: i32,
        height: i32,
        stride: i32,
        format: wl_shm::Format,
        slots: Weak<Mutex<Slots>>,
    }

    impl Buffer {
        /// Attaches the buffer to `surface` (at 0, 0) and marks it held by
        /// the compositor until its `wl_buffer.release`. Commit the surface
        /// to show it. Attaching a buffer that is still held (to show the
        /// same picture again) is allowed; the next release frees it.
        pub fn attach_to(&self, surface: &wl_surface::WlSurface) {
            self.mark_busy();
            surface.attach(Some(&self.buffer), 0, 0);
        }

        /// Marks the buffer held by the compositor until its
        /// `wl_buffer.release`, for a program that attaches
        /// [`Buffer::wl_buffer`] itself.
        pub fn mark_busy(&self) {
            self.state.busy.store(true, Ordering::Release);
        }

        /// Whether the compositor has released the buffer (or never got
        /// it): its pixels can be painted.
        pub fn is_released(&self) -> bool {
            !self.state.busy.load(Ordering::Acquire)
        }

        /// The `wl_buffer` object.
        pub fn wl_buffer(&self) -> &wl_buffer::WlBuffer {
            &self.buffer
        }

        /// Width in pixels.
        pub fn width(&self) -> i32 {
            self.width
        }

        /// Height in pixels.
        pub fn height(&self) -> i32 {
            self.height
        }

        /// Bytes from one row to the next.
        pub fn stride(&self) -> i32 {
            self.stride
        }

        /// The pixel format.
        pub fn format(&self) -> wl_shm::Format {
            self.format
        }
    }

    impl Drop for Buffer {
        fn drop(&mut self) {
            let Some(slots) = self.slots.upgrade() else {
                // The pool is gone, and its memory with it.
                self.buffer.destroy();
                return;
            };
            let mut slots = lock(&slots);
            if self.is_released() {
                self.buffer.destroy();
                slots.give_back(self.range.clone());
            } else {
                slots.retiring.push((self.buffer.clone(), self.state.clone(), self.range.clone()));
            }
        }
    }

    #[cfg(test)]
    mod tests {
        use super::*;

        #[test]
        fn ranges_are_reused_and_joined() {
            let mut slots = Slots { free: std::iter::once(0..1000).collect(), retiring: Vec::new() };
            let a = slots.take(100).unwrap();
            let b = slots.take(200).unwrap();
            let c = slots.take(300).unwrap();
            assert_eq!((a, b, c), (0, 100, 300));
            assert_eq!(slots.take(500), None, "400 bytes are left");
            slots.give_back(b..b + 200);
            assert_eq!(slots.take(150), Some(100), "first fit into the hole");
            slots.give_back(100..250);
            slots.give_back(a..a + 100);
            slots.give_back(c..c + 300);
            assert!(slots.free.len() == 1 && slots.free[0] == (0..1000), "neighbours joined: {:?}", slots.free);
        }

        #[test]
        fn buffer_sizes() {
            use wl_shm::Format::{Argb8888, C8};
            let cases: &[(i32, i32, i32, wl_shm::Format, Option<usize>)] = &[
                (10, 10, 40, Argb8888, Some(448)),
                (16, 4, 64, Argb8888, Some(256)),
                (10, 10, 39, Argb8888, None),
                (10, 10, 10, C8, Some(128)),
                (0, 10, 40, Argb8888, None),
                (10, -1, 40, Argb8888, None),
                (1 << 15, 1 << 15, 1 << 17, Argb8888, None),
            ];
            for &(w, h, stride, format, expected) in cases {
                assert_eq!(buffer_len(w, h, stride, format).ok(), expected, "{w}x{h} stride {stride}");
            }
        }
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn memory_grows_keeps_its_bytes_and_cannot_be_shrunk() {
        let mut memory = SharedMemory::new(c"test", 4096).unwrap();
        memory.bytes_mut()[4095] = 7;
        memory.grow(3 * 4096 + 5).unwrap();
        assert_eq!(memory.len(), 3 * 4096 + 5);
        assert_eq!((memory.bytes()[4095], memory.bytes()[3 * 4096 + 4]), (7, 0));
        memory.grow(10).unwrap();
        assert_eq!(memory.len(), 3 * 4096 + 5, "growing to less changes nothing");
        // A peer with the descriptor cannot shrink the file under the mapping.
        // SAFETY: a plain system call on a descriptor we own.
        let shrunk = unsafe { libc::ftruncate(memory.as_fd().as_raw_fd(), 0) };
        assert_eq!((shrunk, io::Error::last_os_error().raw_os_error()), (-1, Some(libc::EPERM)));
        assert!(matches!(memory.grow(1 << 31), Err(ShmError::TooLarge { .. })));
        let words = memory.words_mut(4..12).unwrap();
        words.copy_from_slice(&[0x0403_0201, 0x0807_0605]);
        let expected: Vec<u8> = [0x0403_0201u32, 0x0807_0605].iter().flat_map(|w| w.to_ne_bytes()).collect();
        assert_eq!(memory.bytes()[4..12], expected[..]);
        assert!(memory.words_mut(2..6).is_none());
    }
}
