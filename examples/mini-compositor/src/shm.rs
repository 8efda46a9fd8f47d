//! `wl_shm`, `wl_shm_pool` and `wl_buffer`: buffers in the client's shared
//! memory (see `memory.rs` for how it is read).

use std::os::fd::OwnedFd;
use std::sync::{Arc, Mutex};

use tavisk::{Client, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New, Resource};

use crate::memory::{self, Mapping};
use crate::protocol::{wl_buffer, wl_shm, wl_shm_pool};
use crate::state::App;

/// The largest pool a client may create or grow to: 1 GiB. Mapping a pool
/// costs address space only (terminals map 512 MiB pools and use a small
/// part); what costs time and memory is copying a buffer, bounded below.
/// A bigger pool is refused with `invalid_stride` (the error wl_shm gives
/// for sizes).
pub const MAX_POOL_BYTES: usize = 1 << 30;
/// The largest buffer accepted: 64 MiB (4096 x 4096 pixels), and 16384
/// pixels a side, so that one client's commit cannot make the compositor
/// copy gigabytes while the others wait.
pub const MAX_BUFFER_BYTES: i64 = 64 << 20;
pub const MAX_BUFFER_SIDE: i32 = 16384;

/// The formats offered, with their layout.
const FORMATS: [(wl_shm::Format, memory::Format); 12] = [
    (wl_shm::Format::Argb8888, memory::Format::Argb8888),
    (wl_shm::Format::Xrgb8888, memory::Format::Xrgb8888),
    (wl_shm::Format::Abgr8888, memory::Format::Abgr8888),
    (wl_shm::Format::Xbgr8888, memory::Format::Xbgr8888),
    (wl_shm::Format::Rgba8888, memory::Format::Rgba8888),
    (wl_shm::Format::Rgbx8888, memory::Format::Rgbx8888),
    (wl_shm::Format::Bgra8888, memory::Format::Bgra8888),
    (wl_shm::Format::Bgrx8888, memory::Format::Bgrx8888),
    (wl_shm::Format::Argb2101010, memory::Format::Argb2101010),
    (wl_shm::Format::Xrgb2101010, memory::Format::Xrgb2101010),
    (wl_shm::Format::Abgr2101010, memory::Format::Abgr2101010),
    (wl_shm::Format::Xbgr2101010, memory::Format::Xbgr2101010),
];

/// A pool size the compositor maps, or why not.
fn pool_size(size: i32) -> Result<usize, String> {
    match usize::try_from(size) {
        Ok(0) | Err(_) => Err(format!("invalid pool size {size}")),
        Ok(bytes) if bytes > MAX_POOL_BYTES => {
            Err(format!("a pool of {bytes} bytes is larger than the {} MiB this compositor maps", MAX_POOL_BYTES >> 20))
        }
        Ok(bytes) => Ok(bytes),
    }
}

pub fn create_globals(dh: &DisplayHandle) {
    dh.create_global::<App, wl_shm::WlShm, ()>(1, ());
}

pub struct Pool {
    fd: OwnedFd,
    mapping: Arc<Mapping>,
}

impl GlobalDispatch<wl_shm::WlShm, ()> for App {
    fn bind(_: &mut App, _: &DisplayHandle, _: &Client, resource: New<wl_shm::WlShm>, _: &(), init: &mut DataInit<'_, App>) {
        let shm = init.init(resource, ());
        for (format, _) in FORMATS {
            shm.format(format);
        }
    }
}

impl Dispatch<wl_shm::WlShm, ()> for App {
    fn request(
        _: &mut App,
        _: &Client,
        shm: &wl_shm::WlShm,
        request: wl_shm::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        let wl_shm::Request::CreatePool { id, fd, size } = request else { return };
        let size = match pool_size(size) {
            Ok(size) => size,
            Err(e) => return shm.post_error(wl_shm::Error::InvalidStride as u32, e),
        };
        match Mapping::new(&fd, size) {
            Ok(mapping) => {
                init.init(id, Mutex::new(Pool { fd, mapping }));
            }
            // The error ends the client: the new pool needs no data.
            Err(e) => shm.post_error(wl_shm::Error::InvalidFd as u32, format!("cannot map the pool: {e}")),
        }
    }
}

impl Dispatch<wl_shm_pool::WlShmPool, Mutex<Pool>> for App {
    fn request(
        _: &mut App,
        _: &Client,
        pool: &wl_shm_pool::WlShmPool,
        request: wl_shm_pool::Request,
        data: &Mutex<Pool>,
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        let mut p = data.lock().unwrap_or_else(|e| e.into_inner());
        match request {
            wl_shm_pool::Request::CreateBuffer { id, offset, width, height, stride, format } => {
                let known = format.into_result().ok().and_then(|f| FORMATS.iter().find(|(w, _)| *w == f));
                let Some(&(_, format)) = known else {
                    pool.post_error(wl_shm::Error::InvalidFormat as u32, format!("unsupported format {format:?}"));
                    return;
                };
                if width > MAX_BUFFER_SIDE || height > MAX_BUFFER_SIDE || i64::from(stride) * i64::from(height) > MAX_BUFFER_BYTES {
                    let message = format!(
                        "buffer {width}x{height} (stride {stride}) is larger than the {} MiB and {MAX_BUFFER_SIDE} pixels a side accepted",
                        MAX_BUFFER_BYTES >> 20
                    );
                    pool.post_error(wl_shm::Error::InvalidStride as u32, message);
                    return;
                }
                let fits = offset >= 0
                    && width > 0
                    && height > 0
                    && stride >= width.saturating_mul(4)
                    && (offset as i64) + (stride as i64) * (height as i64 - 1) + (width as i64) * 4 <= p.mapping.len() as i64;
                if !fits {
                    pool.post_error(
                        wl_shm::Error::InvalidStride as u32,
                        format!("buffer {width}x{height} stride {stride} at {offset} does not fit a pool of {} bytes", p.mapping.len()),
                    );
                    return;
                }
                init.init(
                    id,
                    memory::Buffer {
                        mapping: p.mapping.clone(),
                        offset: offset as usize,
                        width: width as u32,
                        height: height as u32,
                        stride: stride as usize,
                        format,
                    },
                );
            }
            wl_shm_pool::Request::Resize { size } => {
                let size = match pool_size(size) {
                    Ok(size) if size < p.mapping.len() => Err(format!("a pool can only grow (from {} to {size} bytes)", p.mapping.len())),
                    other => other,
                };
                match size.map(|size| Mapping::new(&p.fd, size)) {
                    Ok(Ok(mapping)) => p.mapping = mapping,
                    Ok(Err(e)) => pool.post_error(wl_shm::Error::InvalidFd as u32, format!("cannot remap the pool: {e}")),
                    Err(e) => pool.post_error(wl_shm::Error::InvalidStride as u32, e),
                }
            }
            _ => {}
        }
    }
}

impl Dispatch<wl_buffer::WlBuffer, memory::Buffer> for App {
    fn request(_: &mut App, _: &Client, _: &wl_buffer::WlBuffer, _: wl_buffer::Request, _: &memory::Buffer, _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}
