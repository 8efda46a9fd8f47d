//! `wl_shm`, `wl_shm_pool` and `wl_buffer`: buffers in the client's shared
//! memory (see `memory.rs` for how it is read).

use std::os::fd::OwnedFd;
use std::sync::{Arc, Mutex};

use tavisk::{Client, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New, Resource};

use crate::memory::{self, Mapping};
use crate::protocol::{wl_buffer, wl_shm, wl_shm_pool};
use crate::state::App;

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
        shm.format(wl_shm::Format::Argb8888);
        shm.format(wl_shm::Format::Xrgb8888);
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
        let wl_shm::Request::CreatePool { id, fd, size } = request;
        let mapping = usize::try_from(size)
            .map_err(|_| "negative size".to_string())
            .and_then(|size| Mapping::new(&fd, size).map_err(|e| e.to_string()));
        match mapping {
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
        let mut p = data.lock().unwrap();
        match request {
            wl_shm_pool::Request::CreateBuffer { id, offset, width, height, stride, format } => {
                let format = match format.into_result() {
                    Ok(wl_shm::Format::Argb8888) => memory::Format::Argb8888,
                    Ok(wl_shm::Format::Xrgb8888) => memory::Format::Xrgb8888,
                    other => {
                        pool.post_error(wl_shm::Error::InvalidFormat as u32, format!("unsupported format {other:?}"));
                        return;
                    }
                };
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
                let grows = usize::try_from(size).is_ok_and(|size| size >= p.mapping.len());
                match usize::try_from(size).ok().filter(|_| grows).map(|size| Mapping::new(&p.fd, size)) {
                    Some(Ok(mapping)) => p.mapping = mapping,
                    Some(Err(e)) => pool.post_error(wl_shm::Error::InvalidFd as u32, format!("cannot remap the pool: {e}")),
                    None => pool.post_error(wl_shm::Error::InvalidStride as u32, "a pool can only grow"),
                }
            }
            _ => {}
        }
    }
}

impl Dispatch<wl_buffer::WlBuffer, memory::Buffer> for App {
    fn request(_: &mut App, _: &Client, _: &wl_buffer::WlBuffer, _: wl_buffer::Request, _: &memory::Buffer, _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}
