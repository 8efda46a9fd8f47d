//! The connection to a compositor: finding its socket, sending requests of
//! generated proxies, flushing and round trips.

use std::env;
use std::ffi::OsString;
use std::fmt;
use std::io;
use std::os::unix::ffi::OsStrExt;
use std::os::unix::io::{AsFd, BorrowedFd, FromRawFd, OwnedFd, RawFd};
use std::os::unix::net::UnixStream;
use std::path::PathBuf;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::Arc;
use std::time::{Duration, Instant};

use mernhold::core::{display, WL_CALLBACK_INTERFACE};
use mernhold::protocol::{Argument, Interface, Message};
use mernhold::{Backend, Error, InvalidId, ObjectData, ObjectId, ObjectInfo, ProtocolError, ReadEventsGuard, RequestError};

use crate::wait::{time_left, with_timeout, ROUNDTRIP};
use crate::Proxy;

/// Longest socket path the kernel takes (`sun_path` less its NUL).
const MAX_SOCKET_PATH: usize = 107;

/// Why no connection could be made.
#[derive(Debug)]
#[non_exhaustive]
pub enum ConnectError {
    /// `WAYLAND_DISPLAY` is relative (or unset) and `XDG_RUNTIME_DIR` unset.
    NoRuntimeDir {
        /// The display name that needed it.
        display: OsString,
    },
    /// Nothing accepted the connection at `path`.
    NoCompositor {
        /// The socket path tried.
        path: PathBuf,
        /// Why connecting failed.
        source: io::Error,
    },
    /// The socket path does not fit a Unix socket address.
    PathTooLong {
        /// The path.
        path: PathBuf,
    },
    /// `WAYLAND_SOCKET` does not name a usable socket.
    InvalidSocketFd {
        /// The variable's value.
        value: OsString,
        /// What is wrong with it.
        reason: String,
    },
    /// Setting up the socket failed.
    Io(io::Error),
}

impl fmt::Display for ConnectError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            ConnectError::NoRuntimeDir { display } => write!(
                f,
                "XDG_RUNTIME_DIR is not set, so the socket {} cannot be found",
                display.to_string_lossy()
            ),
            ConnectError::NoCompositor { path, source } => {
                write!(f, "cannot connect to {}: {source}", path.display())
            }
            ConnectError::PathTooLong { path } => {
                write!(f, "socket path {} is longer than {MAX_SOCKET_PATH} bytes", path.display())
            }
            ConnectError::InvalidSocketFd { value, reason } => {
                write!(f, "WAYLAND_SOCKET={} is not a usable socket: {reason}", value.to_string_lossy())
            }
            ConnectError::Io(e) => write!(f, "cannot set up the connection: {e}"),
        }
    }
}

impl std::error::Error for ConnectError {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            ConnectError::NoCompositor { source, .. } => Some(source),
            ConnectError::Io(e) => Some(e),
            _ => None,
        }
    }
}

/// The path of the compositor's socket from the environment:
/// `WAYLAND_DISPLAY` (default `wayland-0`), joined onto `XDG_RUNTIME_DIR`
/// unless absolute.
pub(crate) fn socket_path(display: Option<OsString>, runtime_dir: Option<OsString>) -> Result<PathBuf, ConnectError> {
    let display = display.filter(|d| !d.is_empty()).unwrap_or_else(|| "wayland-0".into());
    let name = PathBuf::from(&display);
    let path = if name.is_absolute() {
        name
    } else {
        let dir = runtime_dir.filter(|d| !d.is_empty()).ok_or(ConnectError::NoRuntimeDir { display })?;
        PathBuf::from(dir).join(name)
    };
    if path.as_os_str().as_bytes().len() > MAX_SOCKET_PATH {
        return Err(ConnectError::PathTooLong { path });
    }
    Ok(path)
}

/// Takes over the socket fd that `WAYLAND_SOCKET` names.
fn take_socket_fd(value: OsString) -> Result<UnixStream, ConnectError> {
    let invalid = |reason: &str| ConnectError::InvalidSocketFd { value: value.clone(), reason: reason.to_owned() };
    let fd: RawFd = value.to_str().and_then(|v| v.trim().parse().ok()).ok_or_else(|| invalid("not a number"))?;
    if fd < 0 {
        return Err(invalid("not a number"));
    }
    // SAFETY: F_GETFD only reads the flags of a descriptor number.
    let flags = unsafe { libc::fcntl(fd, libc::F_GETFD) };
    if flags < 0 {
        return Err(invalid("no such file descriptor"));
    }
    // SAFETY: setting close-on-exec on a descriptor that exists.
    if unsafe { libc::fcntl(fd, libc::F_SETFD, flags | libc::FD_CLOEXEC) } < 0 {
        return Err(ConnectError::Io(io::Error::last_os_error()));
    }
    // SAFETY: the environment hands this descriptor to us; nothing else in
    // the process owns it once the variable is gone.
    let owned = unsafe { OwnedFd::from_raw_fd(fd) };
    Ok(UnixStream::from(owned))
}

/// The connection to a compositor. Cheap to clone; `Send + Sync`, so that
/// one thread may send requests while another dispatches.
pub struct Connection {
    backend: Backend,
    /// The object of the event that a generated decoder decodes on this
    /// connection, looked up once; set only inside a [`DecodeScope`].
    decoding: Option<LookedUp>,
}

/// One object as looked up at one moment.
struct LookedUp {
    id: ObjectId,
    info: ObjectInfo,
    data: Option<Arc<dyn ObjectData>>,
}

impl Clone for Connection {
    /// Another handle to the same connection (outside any decoding).
    fn clone(&self) -> Connection {
        Connection { backend: self.backend.clone(), decoding: None }
    }
}

/// A connection lent to a generated decoder for one event. The event's
/// object is looked up once, under one lock, and the decoder's lookups of
/// that object (`Proxy::from_id`: its info, then its data) are answered from
/// it instead of locking the connection's state again each time. The
/// connection is as before once the scope ends, so the `Dispatch` handler
/// that runs next sees the object as it is then.
pub(crate) struct DecodeScope<'c> {
    conn: &'c mut Connection,
}

impl<'c> DecodeScope<'c> {
    /// Looks `id` up for one decoding; its info, `None` when the connection
    /// does not know it.
    pub(crate) fn new(conn: &'c mut Connection, id: &ObjectId) -> (DecodeScope<'c>, Option<ObjectInfo>) {
        conn.decoding = conn.backend.object_snapshot(id).ok().map(|(info, data)| LookedUp { id: id.clone(), info, data });
        let info = conn.decoding.as_ref().map(|looked| looked.info.clone());
        (DecodeScope { conn }, info)
    }
}

impl std::ops::Deref for DecodeScope<'_> {
    type Target = Connection;

    fn deref(&self) -> &Connection {
        self.conn
    }
}

impl Drop for DecodeScope<'_> {
    fn drop(&mut self) {
        self.conn.decoding = None;
    }
}

impl PartialEq for Connection {
    fn eq(&self, other: &Connection) -> bool {
        self.backend == other.backend
    }
}

impl fmt::Debug for Connection {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Connection").field("backend", &self.backend).finish()
    }
}

impl Connection {
    /// Connects as the environment says: the already connected socket of
    /// `WAYLAND_SOCKET` (taken over, and the variable removed), or else the
    /// socket `WAYLAND_DISPLAY` (default `wayland-0`) in `XDG_RUNTIME_DIR`.
    pub fn connect_to_env() -> Result<Connection, ConnectError> {
        if let Some(value) = env::var_os("WAYLAND_SOCKET") {
            env::remove_var("WAYLAND_SOCKET");
            return Connection::from_socket(take_socket_fd(value)?);
        }
        let path = socket_path(env::var_os("WAYLAND_DISPLAY"), env::var_os("XDG_RUNTIME_DIR"))?;
        #[cfg(not(feature = "c-backend"))]
        {
            let stream = UnixStream::connect(&path).map_err(|source| ConnectError::NoCompositor { path, source })?;
            Connection::from_socket(stream)
        }
        #[cfg(feature = "c-backend")]
        {
            // `wl_display_connect`, with the path found as above, so that the
            // errors are the same on both backends.
            let name = std::ffi::CString::new(path.as_os_str().as_bytes()).map_err(|_| ConnectError::NoCompositor {
                path: path.clone(),
                source: io::Error::new(io::ErrorKind::InvalidInput, "the path has a NUL byte"),
            })?;
            let backend = Backend::connect_to_name(&name).map_err(|source| ConnectError::NoCompositor { path, source })?;
            Ok(Connection::from_backend(backend))
        }
    }

    /// A connection on a `wl_display *` that C code opened (a toolkit's).
    /// It is not disconnected when the connection goes; the objects made
    /// through this connection are then destroyed on the C side (no
    /// requests are sent). C code keeps using the display alongside: the
    /// objects it makes on its own queues never reach this connection. The
    /// C library's log handler (`wl_log_set_handler_client`, one for the
    /// process) becomes this library's, which keeps the texts for its
    /// errors.
    ///
    /// # Safety
    /// `display` is a live `wl_display *` of `libwayland-client.so.0` that
    /// stays connected while this connection (or a clone, or a proxy
    /// made through it) is in use.
    #[cfg(feature = "c-backend")]
    pub unsafe fn from_display_ptr(display: *mut std::ffi::c_void) -> Result<Connection, ConnectError> {
        // SAFETY: the caller vouches for the display.
        let backend = unsafe { Backend::adopt_display(display) }.map_err(ConnectError::Io)?;
        Ok(Connection::from_backend(backend))
    }

    /// The connection's `wl_display *`, for C code such as
    /// `eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, …)`. Valid while the
    /// connection (any clone of it) exists.
    #[cfg(feature = "c-backend")]
    pub fn display_ptr(&self) -> *mut std::ffi::c_void {
        self.backend.display_ptr()
    }

    /// Takes over a `wl_proxy *` that C code made on this connection's
    /// display, as a proxy of type `I` whose events go to `qh`'s queue with
    /// user data `udata`. From then on the connection owns the proxy (C code
    /// must not destroy it). Refused when the proxy is not of `I`'s
    /// interface or already has a listener.
    ///
    /// # Safety
    /// `proxy` is a live `wl_proxy *` of this connection's display.
    #[cfg(feature = "c-backend")]
    pub unsafe fn adopt_proxy<I, U, State>(
        &self,
        proxy: *mut std::ffi::c_void,
        qh: &crate::QueueHandle<State>,
        udata: U,
    ) -> Result<I, Error>
    where
        I: Proxy + 'static,
        U: Send + Sync + 'static,
        State: crate::Dispatch<I, U> + 'static,
    {
        // SAFETY: the caller vouches for the proxy.
        let id = unsafe { self.backend.adopt_proxy(proxy, I::interface(), qh.make_data::<I, U>(udata)) }?;
        I::from_id(self, id)
            .map_err(|_| Error::Request { object: I::interface().name.into(), reason: "the adopted object has another type".into() })
    }

    /// The `wl_proxy *` of a live object of this connection (what
    /// `wl_egl_window_create` or Vulkan's Wayland surfaces take for a
    /// `wl_surface`); null for a dead or inert proxy. Valid until the
    /// object is destroyed.
    #[cfg(feature = "c-backend")]
    pub fn proxy_ptr<I: Proxy>(&self, proxy: &I) -> *mut std::ffi::c_void {
        self.backend.proxy_ptr(&proxy.id()).unwrap_or(std::ptr::null_mut())
    }

    /// A connection over a socket that is already connected to a compositor.
    pub fn from_socket(stream: UnixStream) -> Result<Connection, ConnectError> {
        Ok(Connection::from_backend(Backend::from_stream(stream).map_err(ConnectError::Io)?))
    }

    /// The connection of a backend made elsewhere.
    pub fn from_backend(backend: Backend) -> Connection {
        Connection { backend, decoding: None }
    }

    /// The backend under the connection.
    pub fn backend(&self) -> Backend {
        self.backend.clone()
    }

    /// The display object (id 1) as a proxy of the generated display type.
    pub fn display<I: Proxy>(&self) -> I {
        I::from_id(self, self.backend.display_id()).unwrap_or_else(|_| I::inert(self.backend.downgrade()))
    }

    /// Sends what is buffered as far as the socket takes it now;
    /// [`Error::WouldBlock`] when it is full (the connection lives on; wait
    /// until the socket is writable and flush again).
    pub fn flush(&self) -> Result<(), Error> {
        self.backend.flush()
    }

    /// Waits until the compositor has handled every request sent so far.
    /// Events that arrive meanwhile are queued for their event queues, not
    /// dispatched. Blocks as long as the compositor does not answer: see
    /// [`Connection::roundtrip_timeout`].
    pub fn roundtrip(&self) -> Result<(), Error> {
        self.roundtrip_until(None)
    }

    /// [`Connection::roundtrip`], waiting `timeout` at most:
    /// [`Error::Timeout`] when the answer has not come by then (the
    /// connection lives on).
    pub fn roundtrip_timeout(&self, timeout: Duration) -> Result<(), Error> {
        self.roundtrip_until(Some(Instant::now() + timeout)).map_err(|e| with_timeout(e, timeout))
    }

    /// Sends everything buffered, waiting for the socket until `deadline`
    /// at most: `Ok(false)` when the deadline passed first (what the socket
    /// did not take stays buffered).
    pub(crate) fn flush_until(&self, deadline: Option<Instant>) -> Result<bool, Error> {
        loop {
            match self.backend.flush() {
                Err(Error::WouldBlock) => {
                    let Some(left) = time_left(deadline) else { return Ok(false) };
                    // A failure of the wait shows in the next flush.
                    let _ = mernhold::socket::wait(self.backend.as_fd(), false, true, left);
                }
                other => return other.map(|()| true),
            }
        }
    }

    pub(crate) fn roundtrip_until(&self, deadline: Option<Instant>) -> Result<(), Error> {
        let timeout = || Error::Timeout { waited_for: ROUNDTRIP, after: Duration::ZERO };
        let done = self.sync()?;
        while !done.is_done() {
            if !self.flush_until(deadline)? {
                return Err(timeout());
            }
            let guard = self.backend.prepare_read()?;
            let left = time_left(deadline).ok_or_else(timeout)?;
            if !guard.wait(left).map_err(Error::from)? {
                return Err(timeout());
            }
            guard.read()?;
        }
        Ok(())
    }

    /// Sends `wl_display.sync`; the flag turns true when its callback is done.
    pub(crate) fn sync(&self) -> Result<Arc<SyncData>, Error> {
        let data = Arc::new(SyncData { done: AtomicBool::new(false) });
        let msg = Message {
            sender_id: self.backend.display_id(),
            opcode: display::REQ_SYNC,
            args: mernhold::smallvec::smallvec![Argument::NewId(ObjectId::null())],
        };
        self.send_raw(msg, Some(data.clone()), Some((&WL_CALLBACK_INTERFACE, 1)))?;
        Ok(data)
    }

    /// Sends a message built by hand, reporting why it was not sent.
    pub(crate) fn send_raw(
        &self,
        msg: Message<ObjectId, BorrowedFd<'_>>,
        data: Option<Arc<dyn ObjectData>>,
        child: Option<(&'static Interface, u32)>,
    ) -> Result<ObjectId, Error> {
        self.backend.send_request(msg, data, child).map_err(|_| self.take_error_or_invalid())
    }

    fn take_error_or_invalid(&self) -> Error {
        self.backend.take_error().unwrap_or_else(|| Error::Request { object: "the display".into(), reason: "invalid object".into() })
    }

    /// The protocol error the compositor reported, if it did.
    pub fn protocol_error(&self) -> Option<ProtocolError> {
        self.backend.protocol_error()
    }

    /// Announces a read, for a poll loop of the user's own: wait until the
    /// connection's fd is readable, then `read()` the guard, then dispatch
    /// the queues. Dropping the guard cancels.
    pub fn prepare_read(&self) -> Result<ReadEventsGuard, Error> {
        self.backend.prepare_read()
    }

    /// Encodes `request` through the proxy's generated `write_request` and
    /// sends it. A request that creates an object gets the object made with
    /// `data`; its id is returned (the null id for other requests). A request
    /// that cannot be sent gives `InvalidId`, and the next dispatch reports
    /// why.
    pub fn send_request<I: Proxy>(
        &self,
        proxy: &I,
        request: I::Request<'_>,
        data: Option<Arc<dyn ObjectData>>,
    ) -> Result<ObjectId, InvalidId> {
        match proxy.write_request(self, request) {
            Ok((msg, child)) => self.backend.send_request(msg, data, child),
            Err(e) => {
                let id = proxy.id();
                let object = if id.is_null() { format!("an inert {} proxy", I::interface().name) } else { id.to_string() };
                let reason = if id.is_null() { RequestError::NoObject } else { RequestError::NoSuchObject };
                self.backend.record_dropped_request(object, reason);
                Err(e)
            }
        }
    }

    /// What the connection knows of an object.
    pub fn object_info(&self, id: ObjectId) -> Result<ObjectInfo, InvalidId> {
        match self.looked_up(&id) {
            Some(looked) => Ok(looked.info.clone()),
            None => self.backend.object_info(&id),
        }
    }

    /// The data of an object (its user data and queue); `InvalidId` also when it has none.
    pub fn get_object_data(&self, id: ObjectId) -> Result<Arc<dyn ObjectData>, InvalidId> {
        match self.looked_up(&id) {
            Some(looked) => looked.data.clone().ok_or(InvalidId),
            None => self.backend.get_data(&id),
        }
    }

    fn looked_up(&self, id: &ObjectId) -> Option<&LookedUp> {
        self.decoding.as_ref().filter(|looked| looked.id == *id)
    }
}

impl AsFd for Connection {
    fn as_fd(&self) -> BorrowedFd<'_> {
        self.backend.as_fd()
    }
}

/// The data of a round trip's callback.
pub(crate) struct SyncData {
    done: AtomicBool,
}

impl SyncData {
    pub(crate) fn is_done(&self) -> bool {
        self.done.load(Ordering::Acquire)
    }
}

impl ObjectData for SyncData {
    fn data_as_any(&self) -> &dyn std::any::Any {
        &self.done
    }

    fn event(self: Arc<Self>, _msg: Message<ObjectId, OwnedFd>) {
        self.done.store(true, Ordering::Release);
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn socket_path_from_the_environment() {
        let long = "x".repeat(120);
        type Case<'a> = (Option<&'a str>, Option<&'a str>, Result<&'a str, &'a str>);
        let cases: &[Case] = &[
            (None, Some("/run/user/7"), Ok("/run/user/7/wayland-0")),
            (Some(""), Some("/run/user/7"), Ok("/run/user/7/wayland-0")),
            (Some("wayland-3"), Some("/run/user/7"), Ok("/run/user/7/wayland-3")),
            (Some("/tmp/comp.sock"), None, Ok("/tmp/comp.sock")),
            (Some("wayland-1"), None, Err("XDG_RUNTIME_DIR is not set, so the socket wayland-1 cannot be found")),
            (None, Some(""), Err("XDG_RUNTIME_DIR is not set, so the socket wayland-0 cannot be found")),
            (Some(&long), Some("/run"), Err("is longer than 107 bytes")),
        ];
        for (display, dir, expected) in cases {
            let got = socket_path(display.map(Into::into), dir.map(Into::into));
            match (got, expected) {
                (Ok(path), Ok(want)) => assert_eq!(path, PathBuf::from(want)),
                (Err(e), Err(want)) => assert!(e.to_string().contains(want), "{e}"),
                (got, want) => panic!("{display:?} {dir:?}: {got:?}, expected {want:?}"),
            }
        }
    }
}
