//! A headless compositor: `wl_compositor`, `wl_shm` and `xdg_wm_base` on
//! the server library, nothing on any screen. With `--snapshot DIR`, every
//! commit that makes a newly attached buffer current writes the buffer as
//! `DIR/surface-ID-N.png` (ID the surface's protocol id, N counting that
//! surface's pictures from 1).
//!
//! Usage: `mini-compositor [--socket NAME] [--snapshot DIR]`. The first
//! line on stdout is `listening on NAME`; SIGINT or SIGTERM end it cleanly
//! (socket and lock file removed).

mod shm;

use std::error::Error;
use std::io::Write;
use std::os::fd::{AsFd, AsRawFd};
use std::path::{Path, PathBuf};
use std::process::ExitCode;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

use tavisk::{Client, DataInit, Dispatch, Display, DisplayHandle, GlobalDispatch, ListeningSocket, New, Resource};

use protocol::xdg::{xdg_popup, xdg_positioner, xdg_surface, xdg_toplevel, xdg_wm_base};
use protocol::{wl_buffer, wl_callback, wl_compositor, wl_region, wl_shm, wl_shm_pool, wl_surface};

/// The server side of the core protocol and of xdg-shell, generated while
/// the crate compiles (paths relative to Cargo.toml).
#[allow(non_upper_case_globals, non_camel_case_types, unused_imports, unused_mut, unused_variables, unused_parens, unused_unsafe, irrefutable_let_patterns, clippy::all)]
mod protocol {
    // The generated modules name the server library as `super::tavisk`.
    pub use tavisk;
    wlgen_macros::generate_interfaces!("protocols/wayland.xml");
    wlgen_macros::generate_server_code!("protocols/wayland.xml");

    pub mod xdg {
        // The core protocol's modules and descriptors, and the library.
        pub use super::*;
        wlgen_macros::generate_interfaces!("protocols/xdg-shell.xml");
        wlgen_macros::generate_server_code!("protocols/xdg-shell.xml");
    }
}

/// Time between two rounds of frame callbacks.
const FRAME: Duration = Duration::from_millis(16);

static STOP: AtomicBool = AtomicBool::new(false);

extern "C" fn on_signal(_: libc::c_int) {
    STOP.store(true, Ordering::Relaxed);
}

struct App {
    snapshot_dir: Option<PathBuf>,
    /// Frame callbacks of committed states, fired at the next frame.
    frames: Vec<wl_callback::WlCallback>,
    serial: u32,
    start: Instant,
}

impl App {
    fn next_serial(&mut self) -> u32 {
        self.serial = self.serial.wrapping_add(1);
        self.serial
    }
}

/// State of one wl_surface.
#[derive(Default)]
struct Surface {
    /// `Some` once attach ran since the last commit (`Some(None)`: detach).
    pending_buffer: Option<Option<wl_buffer::WlBuffer>>,
    pending_frames: Vec<wl_callback::WlCallback>,
    xdg: Option<xdg_surface::XdgSurface>,
    toplevel: Option<xdg_toplevel::XdgToplevel>,
    /// The serial of the configure sent, and whether it was acked.
    configure: Option<u32>,
    acked: bool,
    snapshots: u32,
}

type SurfaceData = Mutex<Surface>;

struct Pool {
    fd: std::os::fd::OwnedFd,
    mapping: Arc<shm::Mapping>,
}

impl GlobalDispatch<wl_compositor::WlCompositor, ()> for App {
    fn bind(_: &mut App, _: &DisplayHandle, _: &Client, resource: New<wl_compositor::WlCompositor>, _: &(), init: &mut DataInit<'_, App>) {
        init.init(resource, ());
    }
}

impl Dispatch<wl_compositor::WlCompositor, ()> for App {
    fn request(
        _: &mut App,
        _: &Client,
        _: &wl_compositor::WlCompositor,
        request: wl_compositor::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        match request {
            wl_compositor::Request::CreateSurface { id } => {
                init.init(id, SurfaceData::default());
            }
            wl_compositor::Request::CreateRegion { id } => {
                init.init(id, ());
            }
        }
    }
}

impl Dispatch<wl_region::WlRegion, ()> for App {
    fn request(_: &mut App, _: &Client, _: &wl_region::WlRegion, _: wl_region::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}

impl Dispatch<wl_callback::WlCallback, ()> for App {
    fn request(_: &mut App, _: &Client, _: &wl_callback::WlCallback, _: wl_callback::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}

impl Dispatch<wl_surface::WlSurface, SurfaceData> for App {
    fn request(
        app: &mut App,
        _: &Client,
        surface: &wl_surface::WlSurface,
        request: wl_surface::Request,
        data: &SurfaceData,
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        let mut s = data.lock().unwrap();
        match request {
            wl_surface::Request::Attach { buffer, .. } => {
                if buffer.is_some() && s.xdg.is_some() && !s.acked {
                    let xdg = s.xdg.clone().unwrap();
                    xdg.post_error(xdg_surface::Error::UnconfiguredBuffer as u32, "buffer attached before the first configure was acked");
                    return;
                }
                s.pending_buffer = Some(buffer);
            }
            wl_surface::Request::Frame { callback } => {
                let callback = init.init(callback, ());
                s.pending_frames.push(callback);
            }
            wl_surface::Request::Commit => commit(app, surface, &mut s),
            _ => {}
        }
    }
}

fn commit(app: &mut App, surface: &wl_surface::WlSurface, s: &mut Surface) {
    if let (Some(xdg), Some(toplevel), None) = (s.xdg.clone(), s.toplevel.clone(), s.configure) {
        // The initial commit of a toplevel: its first configure.
        let serial = app.next_serial();
        toplevel.configure(0, 0, Vec::new());
        xdg.configure(serial);
        s.configure = Some(serial);
    }
    if let Some(Some(buffer)) = s.pending_buffer.take() {
        if let Some(dir) = &app.snapshot_dir {
            s.snapshots += 1;
            let path = dir.join(format!("surface-{}-{}.png", surface.id().protocol_id(), s.snapshots));
            if let Some(b) = buffer.data::<shm::Buffer>() {
                match b.to_rgba() {
                    Ok(rgba) => {
                        if let Err(e) = write_png(&rgba, b.width, b.height, &path) {
                            eprintln!("mini-compositor: cannot write {}: {e}", path.display());
                        }
                    }
                    // The client broke its own pool: it is ended, the
                    // compositor carries on.
                    Err(e) => {
                        buffer.post_error(wl_shm::Error::InvalidFd as u32, format!("cannot read the buffer: {e}"));
                        return;
                    }
                }
            }
        }
        // The contents were copied: the client may reuse the buffer.
        buffer.release();
    }
    app.frames.append(&mut s.pending_frames);
}

fn write_png(rgba: &[u8], width: u32, height: u32, path: &Path) -> Result<(), Box<dyn Error>> {
    let file = std::io::BufWriter::new(std::fs::File::create(path)?);
    let mut encoder = png::Encoder::new(file, width, height);
    encoder.set_color(png::ColorType::Rgba);
    encoder.set_depth(png::BitDepth::Eight);
    encoder.write_header()?.write_image_data(rgba)?;
    Ok(())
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
            .and_then(|size| shm::Mapping::new(&fd, size).map_err(|e| e.to_string()));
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
                    Ok(wl_shm::Format::Argb8888) => shm::Format::Argb8888,
                    Ok(wl_shm::Format::Xrgb8888) => shm::Format::Xrgb8888,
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
                    shm::Buffer {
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
                match usize::try_from(size).ok().filter(|_| grows).map(|size| shm::Mapping::new(&p.fd, size)) {
                    Some(Ok(mapping)) => p.mapping = mapping,
                    Some(Err(e)) => pool.post_error(wl_shm::Error::InvalidFd as u32, format!("cannot remap the pool: {e}")),
                    None => pool.post_error(wl_shm::Error::InvalidStride as u32, "a pool can only grow"),
                }
            }
            _ => {}
        }
    }
}

impl Dispatch<wl_buffer::WlBuffer, shm::Buffer> for App {
    fn request(_: &mut App, _: &Client, _: &wl_buffer::WlBuffer, _: wl_buffer::Request, _: &shm::Buffer, _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}

impl GlobalDispatch<xdg_wm_base::XdgWmBase, ()> for App {
    fn bind(app: &mut App, _: &DisplayHandle, _: &Client, resource: New<xdg_wm_base::XdgWmBase>, _: &(), init: &mut DataInit<'_, App>) {
        let wm = init.init(resource, ());
        wm.ping(app.next_serial());
    }
}

impl Dispatch<xdg_wm_base::XdgWmBase, ()> for App {
    fn request(
        _: &mut App,
        _: &Client,
        wm: &xdg_wm_base::XdgWmBase,
        request: xdg_wm_base::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        match request {
            xdg_wm_base::Request::CreatePositioner { id } => {
                init.init(id, ());
            }
            xdg_wm_base::Request::GetXdgSurface { id, surface } => {
                let xdg = init.init(id, surface.clone());
                let Some(data) = surface.data::<SurfaceData>() else { return };
                let mut s = data.lock().unwrap();
                if s.xdg.is_some() {
                    wm.post_error(xdg_wm_base::Error::Role as u32, "the surface has a role already");
                    return;
                }
                s.xdg = Some(xdg);
            }
            _ => {}
        }
    }
}

impl Dispatch<xdg_positioner::XdgPositioner, ()> for App {
    fn request(_: &mut App, _: &Client, _: &xdg_positioner::XdgPositioner, _: xdg_positioner::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}

impl Dispatch<xdg_surface::XdgSurface, wl_surface::WlSurface> for App {
    fn request(
        _: &mut App,
        _: &Client,
        xdg: &xdg_surface::XdgSurface,
        request: xdg_surface::Request,
        surface: &wl_surface::WlSurface,
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        let Some(data) = surface.data::<SurfaceData>() else { return };
        match request {
            xdg_surface::Request::GetToplevel { id } => {
                let toplevel = init.init(id, ());
                let mut s = data.lock().unwrap();
                if s.toplevel.is_some() {
                    xdg.post_error(xdg_surface::Error::AlreadyConstructed as u32, "the surface has a toplevel already");
                    return;
                }
                s.toplevel = Some(toplevel);
            }
            xdg_surface::Request::GetPopup { id, .. } => {
                init.init(id, ());
            }
            xdg_surface::Request::AckConfigure { serial } => {
                let mut s = data.lock().unwrap();
                match s.configure {
                    Some(sent) if sent == serial => s.acked = true,
                    _ => xdg.post_error(xdg_surface::Error::InvalidSerial as u32, format!("serial {serial} was never sent")),
                }
            }
            _ => {}
        }
    }
}

impl Dispatch<xdg_toplevel::XdgToplevel, ()> for App {
    fn request(_: &mut App, _: &Client, _: &xdg_toplevel::XdgToplevel, _: xdg_toplevel::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}

impl Dispatch<xdg_popup::XdgPopup, ()> for App {
    fn request(_: &mut App, _: &Client, _: &xdg_popup::XdgPopup, _: xdg_popup::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}

struct Options {
    socket: Option<String>,
    snapshot_dir: Option<PathBuf>,
}

fn options() -> Result<Options, String> {
    let mut options = Options { socket: None, snapshot_dir: None };
    let mut args = std::env::args().skip(1);
    while let Some(arg) = args.next() {
        let mut value = || args.next().ok_or(format!("{arg} needs a value"));
        match arg.as_str() {
            "--socket" => options.socket = Some(value()?),
            "--snapshot" => options.snapshot_dir = Some(PathBuf::from(value()?)),
            "-h" | "--help" => return Err("usage: mini-compositor [--socket NAME] [--snapshot DIR]".into()),
            other => return Err(format!("unknown argument {other:?} (usage: mini-compositor [--socket NAME] [--snapshot DIR])")),
        }
    }
    Ok(options)
}

fn run() -> Result<(), Box<dyn Error>> {
    let options = options()?;
    if let Some(dir) = &options.snapshot_dir {
        std::fs::create_dir_all(dir).map_err(|e| format!("{}: {e}", dir.display()))?;
    }
    let mut display = Display::<App>::new()?;
    let dh = display.handle();
    dh.create_global::<App, wl_compositor::WlCompositor, ()>(6, ());
    dh.create_global::<App, wl_shm::WlShm, ()>(1, ());
    dh.create_global::<App, xdg_wm_base::XdgWmBase, ()>(5, ());

    let socket = match &options.socket {
        Some(name) => ListeningSocket::bind(name)?,
        None => ListeningSocket::bind_auto("wayland", 0..=32)?,
    };
    let name = socket.socket_name().unwrap_or_default().to_string_lossy().into_owned();
    let mut stdout = std::io::stdout();
    writeln!(stdout, "listening on {name}")?;
    stdout.flush()?;

    // SAFETY: the handler only stores to an atomic, which is async-signal-safe.
    unsafe {
        libc::signal(libc::SIGINT, on_signal as *const () as libc::sighandler_t);
        libc::signal(libc::SIGTERM, on_signal as *const () as libc::sighandler_t);
    }

    let mut app = App { snapshot_dir: options.snapshot_dir, frames: Vec::new(), serial: 0, start: Instant::now() };
    let mut next_frame = Instant::now() + FRAME;
    while !STOP.load(Ordering::Relaxed) {
        let timeout = next_frame.saturating_duration_since(Instant::now());
        let mut fds = [
            libc::pollfd { fd: socket.as_fd().as_raw_fd(), events: libc::POLLIN, revents: 0 },
            libc::pollfd { fd: display.as_fd().as_raw_fd(), events: libc::POLLIN, revents: 0 },
        ];
        // SAFETY: two valid pollfd entries; a bounded timeout.
        let n = unsafe { libc::poll(fds.as_mut_ptr(), 2, timeout.as_millis().min(1000) as libc::c_int) };
        if n < 0 {
            let e = std::io::Error::last_os_error();
            if e.kind() == std::io::ErrorKind::Interrupted {
                continue;
            }
            return Err(e.into());
        }
        while let Some(stream) = socket.accept()? {
            dh.insert_client(stream, Arc::new(()))?;
        }
        display.dispatch_clients(&mut app)?;
        if Instant::now() >= next_frame {
            let time = app.start.elapsed().as_millis() as u32;
            for callback in app.frames.drain(..) {
                callback.done(time);
            }
            next_frame = Instant::now() + FRAME;
        }
        display.flush_clients()?;
    }
    Ok(())
}

fn main() -> ExitCode {
    match run() {
        Ok(()) => ExitCode::SUCCESS,
        Err(e) => {
            eprintln!("error: {e}");
            ExitCode::FAILURE
        }
    }
}
