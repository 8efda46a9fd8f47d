//! The client side over `libwayland-client.so.0`.
//!
//! The same [`Backend`] API as the wire backend's, with the C library
//! holding the connection: requests are marshalled with
//! `wl_proxy_marshal_array_flags`, events reach every object of ours
//! through one dispatcher (`wl_proxy_add_dispatcher`) that turns them into
//! the [`Message`] records generated code decodes.
//!
//! Every object of a connection sits on one C event queue of its own, so
//! objects that C code makes on the same display on its queues (EGL makes
//! `wl_buffer`, `wl_callback` and `wl_registry` objects) are left to it.
//! Reading follows the C library's protocol (`wl_display_prepare_read_queue`,
//! `wl_display_read_events`), so that EGL, this backend and a user's poll
//! loop can all wait on the one socket; after a read, the queue's events
//! are dispatched into the objects' data (the client library's event
//! queues).
//!
//! The C library aborts the process on some requests it cannot marshal
//! (null where the signature allows none, too many arguments) and ends the
//! connection on others (a message larger than its buffer, a full buffer
//! on a full socket); such requests are checked first and refused with the
//! wire backend's error values.
//!
//! Lock order: the state lock, then the C library's display lock (taken in
//! its calls). Dispatching holds the dispatch lock only: the C library
//! calls the dispatcher with its own lock released, and the dispatcher
//! takes the state lock.

use std::ffi::{c_char, c_int, c_void, CStr};
use std::io;
use std::os::unix::io::{AsFd, BorrowedFd, FromRawFd, IntoRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::ptr;
use std::sync::{Arc, Mutex, MutexGuard, Once, Weak};
use std::time::Duration;

use smallvec::SmallVec;

use super::client_ffi::*;
use super::ffi::{c_interface, wl_argument, wl_array, MAX_MESSAGE_SIZE, WL_MARSHAL_FLAG_DESTROY};
use crate::client::{Error, MalformedReason, ProtocolError, RequestError};
use crate::core::WL_DISPLAY_INTERFACE;
use crate::objects::{check_request, no_child_data, object_accessors, ObjectTable};
use crate::weak::shared_handle;
use crate::map::SERVER_ID_START;
use crate::protocol::{wl_message, Argument, ArgumentType, Interface, Message, MessageDesc, INLINE_ARGS};
use crate::sync::lock;
use crate::{socket, wire, InvalidId, ObjectData, ObjectId, ObjectInfo, DISPLAY_ID};

type Data = Arc<dyn ObjectData>;

/// The most arguments the C library marshals in one message.
const MAX_ARGS: usize = 20;
/// The most descriptors the C library buffers before it must flush.
const MAX_FDS_OUT: usize = 28;

/// A `wl_proxy *` that may move between threads: the C library locks its
/// own state, and this backend calls it for a proxy only under its lock.
#[derive(Clone, Copy, PartialEq, Eq)]
struct ProxyPtr(*mut wl_proxy);

// SAFETY: the pointer is only handed to the thread-safe C library.
unsafe impl Send for ProxyPtr {}

struct Object {
    interface: &'static Interface,
    version: u32,
    data: Option<Data>,
    serial: u32,
    alive: bool,
    /// Null once the C library destroyed the proxy.
    proxy: ProxyPtr,
    /// How many requests the proxy's C table has: the library indexes it
    /// by opcode unchecked. An adopted proxy may have a table of another
    /// (older) version of the protocol than the descriptor.
    c_requests: usize,
}

/// The objects of one connection by id. The C library chooses the ids, and
/// C code on the same display takes some of them, so the map is a vector
/// per id range with gaps.
#[derive(Default)]
struct Objects {
    client: Vec<Option<Object>>,
    server: Vec<Option<Object>>,
    next_serial: u32,
}

impl Objects {
    fn slot(&mut self, id: u32) -> Option<&mut Option<Object>> {
        let (range, index) = match id {
            0 => return None,
            id if id < SERVER_ID_START => (&mut self.client, (id - 1) as usize),
            id => (&mut self.server, (id - SERVER_ID_START) as usize),
        };
        if range.len() <= index {
            range.resize_with(index + 1, || None);
        }
        range.get_mut(index)
    }

    fn get(&self, id: u32) -> Option<&Object> {
        match id {
            0 => None,
            id if id < SERVER_ID_START => self.client.get((id - 1) as usize)?.as_ref(),
            id => self.server.get((id - SERVER_ID_START) as usize)?.as_ref(),
        }
    }

    fn get_mut(&mut self, id: u32) -> Option<&mut Object> {
        self.slot(id)?.as_mut()
    }

    /// Enters the object the C library made with `proxy` (replacing a dead
    /// entry of the same id); gives its serial.
    fn insert(&mut self, id: u32, interface: &'static Interface, version: u32, data: Option<Data>, proxy: ProxyPtr) -> u32 {
        self.next_serial = self.next_serial.wrapping_add(1).max(1);
        let serial = self.next_serial;
        let c_requests = interface.requests.len();
        if let Some(slot) = self.slot(id) {
            *slot = Some(Object { interface, version, data, serial, alive: true, proxy, c_requests });
        }
        serial
    }

    fn iter_mut(&mut self) -> impl Iterator<Item = &mut Object> {
        self.client.iter_mut().chain(self.server.iter_mut()).flatten()
    }
}

impl ObjectTable for Objects {
    type Data = Data;

    fn snapshot(&self, id: &ObjectId) -> Result<(ObjectInfo, Option<&Data>), InvalidId> {
        let object = lookup(self, id)?;
        Ok((ObjectInfo { id: id.id, interface: object.interface, version: object.version, alive: object.alive }, object.data.as_ref()))
    }

    fn set_data(&mut self, id: &ObjectId, data: Data) -> Result<(), InvalidId> {
        lookup(self, id)?;
        self.get_mut(id.id).ok_or(InvalidId)?.data = Some(data);
        Ok(())
    }
}

struct State {
    objects: Objects,
    /// The error that ended the connection, once known.
    fatal: Option<Error>,
    /// The first request since the last dispatch that could not be sent.
    dropped_request: Option<Error>,
    /// Bytes and descriptors marshalled since the last flush of ours: the C
    /// library's buffer holds 4096 bytes and 28 descriptors, and a request
    /// that does not fit while the socket is full ends the connection.
    unflushed: usize,
    unflushed_fds: usize,
}

use shared_state::Inner;

/// The state behind a [`Backend`], in a module of its own so that its
/// weak handle can name it.
mod shared_state {
    use super::*;

    pub struct Inner {
        pub(super) display: *mut wl_display,
        /// The display as a proxy of our queue, for `sync` and `get_registry`.
        pub(super) display_wrapper: *mut wl_proxy,
        pub(super) queue: *mut wl_event_queue,
        /// Whether this backend opened the display (and disconnects it).
        pub(super) owns_display: bool,
        pub(super) state: Mutex<State>,
        /// Taken while the queue is dispatched, so that events reach the
        /// objects' data in order.
        pub(super) dispatching: Mutex<()>,
        /// What the dispatcher receives as its implementation pointer: the
        /// backend, weakly (see `Drop`).
        pub(super) hub: *mut Weak<Inner>,
    }

    // SAFETY: the C library is thread-safe for a display, its queues and its
    // proxies; this backend's own state is behind its locks.
    unsafe impl Send for Inner {}
    // SAFETY: as above.
    unsafe impl Sync for Inner {}
}

shared_handle! {
    /// The client side of a connection over the C library. Cloning gives
    /// another handle to the same connection.
    pub struct Backend(Inner);
    /// A weak handle to a [`Backend`], as proxies hold it.
    pub type WeakBackend;
}

impl AsFd for Backend {
    fn as_fd(&self) -> BorrowedFd<'_> {
        // SAFETY: the display's socket lives as long as the display, which
        // outlives the borrow of `self`.
        unsafe { BorrowedFd::borrow_raw(wl_display_get_fd(self.inner.display)) }
    }
}

fn describe(id: u32, interface: &Interface) -> String {
    format!("{}@{id}", interface.name)
}

/// The last protocol errors the C library logged, as (interface, id, code,
/// message): the library reports the message text only in its log.
static LOGGED_ERRORS: Mutex<Vec<(String, u32, u32, String)>> = Mutex::new(Vec::new());
/// The last other line the C library logged: the reason it gives for
/// input it refuses (an unknown opcode, a malformed argument).
static LOGGED_LINE: Mutex<String> = Mutex::new(String::new());
static LOG_HANDLER: Once = Once::new();

/// Takes the C library's log, which it writes on failures only: protocol
/// errors are kept for [`Backend::fatal_error`], the last other line as the
/// reason of a malformed message. Nothing is printed: the errors the
/// backend returns carry the text.
unsafe extern "C" fn log_handler(format: *const c_char, args: *mut c_void) {
    let mut buf = [0u8; 1024];
    // SAFETY: `format` and `args` come from the library's printf-style log
    // call; the buffer is large enough for the count given.
    let len = unsafe { vsnprintf(buf.as_mut_ptr().cast(), buf.len(), format, args) };
    if len < 0 {
        return;
    }
    let text = String::from_utf8_lossy(&buf[..(len as usize).min(buf.len() - 1)]).into_owned();
    if let Some(error) = parse_logged_error(&text) {
        let mut errors = lock(&LOGGED_ERRORS);
        if errors.len() >= 16 {
            errors.remove(0);
        }
        errors.push(error);
    } else {
        *lock(&LOGGED_LINE) = text.trim_end().to_owned();
    }
}

/// Reads "interface@id: error code: message" as the C library logs a
/// `wl_display.error` event.
fn parse_logged_error(text: &str) -> Option<(String, u32, u32, String)> {
    let (object, rest) = text.split_once(": error ")?;
    let (interface, id) = object.rsplit_once('@')?;
    let (code, message) = rest.split_once(": ")?;
    Some((interface.to_owned(), id.parse().ok()?, code.parse().ok()?, message.trim_end_matches('\n').to_owned()))
}

fn install_log_handler() {
    // SAFETY: installing a handler with the signature the library expects.
    LOG_HANDLER.call_once(|| unsafe { wl_log_set_handler_client(log_handler) });
}

impl Backend {
    /// Takes over a socket that is already connected to a compositor (the C
    /// library closes it when the connection ends).
    pub fn from_stream(socket: UnixStream) -> io::Result<Backend> {
        install_log_handler();
        let fd = socket.into_raw_fd();
        // SAFETY: the library takes ownership of a connected socket.
        let display = unsafe { wl_display_connect_to_fd(fd) };
        if display.is_null() {
            // The library closes the descriptor on most of its failures and
            // says not which: it is left to it rather than closed twice.
            return Err(io::Error::last_os_error());
        }
        // SAFETY: a display just opened, owned by the new backend.
        unsafe { Backend::from_display(display, true) }
    }

    /// Connects to the socket `name` (a path, or a name in
    /// `XDG_RUNTIME_DIR`) with `wl_display_connect`.
    pub fn connect_to_name(name: &CStr) -> io::Result<Backend> {
        install_log_handler();
        // SAFETY: a NUL-terminated name.
        let display = unsafe { wl_display_connect(name.as_ptr()) };
        if display.is_null() {
            return Err(io::Error::last_os_error());
        }
        // SAFETY: a display just opened, owned by the new backend.
        unsafe { Backend::from_display(display, true) }
    }

    /// A backend on a display that C code opened. The display is not
    /// disconnected when the backend goes; this backend's objects are
    /// destroyed then (without requests), on the C side only.
    ///
    /// # Safety
    /// `display` is a live `wl_display *` of `libwayland-client.so.0` that
    /// stays connected as long as the backend exists.
    pub unsafe fn adopt_display(display: *mut c_void) -> io::Result<Backend> {
        if display.is_null() {
            return Err(io::Error::new(io::ErrorKind::InvalidInput, "the wl_display pointer is null"));
        }
        install_log_handler();
        // SAFETY: the caller vouches for the display.
        unsafe { Backend::from_display(display.cast(), false) }
    }

    /// # Safety
    /// `display` is live, and owned by the backend if `owns_display`.
    unsafe fn from_display(display: *mut wl_display, owns_display: bool) -> io::Result<Backend> {
        // SAFETY: a live display.
        let queue = unsafe { wl_display_create_queue(display) };
        // SAFETY: the display is a proxy of itself.
        let wrapper = unsafe { wl_proxy_create_wrapper(display.cast()) }.cast::<wl_proxy>();
        if queue.is_null() || wrapper.is_null() {
            // SAFETY: undoing what was made, on the live display.
            unsafe {
                if !wrapper.is_null() {
                    wl_proxy_wrapper_destroy(wrapper.cast());
                }
                if !queue.is_null() {
                    wl_event_queue_destroy(queue);
                }
                if owns_display {
                    wl_display_disconnect(display);
                }
            }
            return Err(io::Error::new(io::ErrorKind::OutOfMemory, "cannot make an event queue"));
        }
        // SAFETY: both live.
        unsafe { wl_proxy_set_queue(wrapper, queue) };
        let mut objects = Objects::default();
        objects.insert(DISPLAY_ID, &WL_DISPLAY_INTERFACE, 1, None, ProxyPtr(display.cast()));
        let state = State { objects, fatal: None, dropped_request: None, unflushed: 0, unflushed_fds: 0 };
        let inner = Arc::new_cyclic(|weak| Inner {
            display,
            display_wrapper: wrapper,
            queue,
            owns_display,
            state: Mutex::new(state),
            dispatching: Mutex::new(()),
            hub: Box::into_raw(Box::new(weak.clone())),
        });
        Ok(Backend { inner })
    }


    /// The connection's `wl_display *`, for C code (EGL, Vulkan). It stays
    /// valid as long as this backend (any clone of it) exists.
    pub fn display_ptr(&self) -> *mut c_void {
        self.inner.display.cast()
    }

    /// The `wl_proxy *` of a live object of this connection (the
    /// `wl_display *` for the display), or `InvalidId`. It stays valid
    /// until the object is destroyed.
    pub fn proxy_ptr(&self, id: &ObjectId) -> Result<*mut c_void, InvalidId> {
        let state = self.state();
        let object = lookup(&state.objects, id)?;
        if !object.alive || object.proxy.0.is_null() {
            return Err(InvalidId);
        }
        Ok(object.proxy.0.cast())
    }

    /// Takes over a proxy that C code made on this connection's display:
    /// it moves to this connection's queue, its events go to `data`, and
    /// from now on the connection owns it (destroys it on a destructor
    /// request, or when the connection goes); C code no longer destroys it.
    /// Refused when the proxy is not of `interface`, already has a listener
    /// or dispatcher, or `interface` has no C tables.
    ///
    /// # Safety
    /// `proxy` is a live `wl_proxy *` of this connection's display.
    pub unsafe fn adopt_proxy(&self, proxy: *mut c_void, interface: &'static Interface, data: Data) -> Result<ObjectId, Error> {
        let refuse = |reason: String| Error::Request { object: format!("a {} proxy", interface.name), reason: RequestError::Other(reason) };
        if proxy.is_null() {
            return Err(refuse("the wl_proxy pointer is null".into()));
        }
        let proxy = proxy.cast::<wl_proxy>();
        c_interface(interface).map_err(refuse)?;
        // SAFETY: a live proxy (the caller vouches). Every version of the
        // library lays a `struct wl_proxy` out starting with its `struct
        // wl_object`, whose first field is the interface table; the table
        // is static, its name NUL-terminated.
        let (table, id, version, listener) = unsafe {
            (
                &**proxy.cast::<*const crate::protocol::wl_interface>(),
                wl_proxy_get_id(proxy),
                wl_proxy_get_version(proxy),
                wl_proxy_get_listener(proxy),
            )
        };
        // SAFETY: as above.
        let class = unsafe { CStr::from_ptr(table.name) }.to_string_lossy().into_owned();
        if class != interface.name {
            return Err(refuse(format!("the proxy is a {class}")));
        }
        if !listener.is_null() {
            return Err(refuse(format!("{class}@{id} already has a listener")));
        }
        let c_requests = usize::try_from(table.request_count).unwrap_or(0);
        let mut state = self.state();
        if let Some(e) = &state.fatal {
            return Err(e.clone());
        }
        // SAFETY: a live proxy without listener; the hub outlives every
        // dispatch (see `Drop`); the proxy's user data is kept as it was.
        unsafe {
            wl_proxy_set_queue(proxy, self.inner.queue);
            wl_proxy_add_dispatcher(proxy, dispatcher, self.inner.hub as *const c_void, wl_proxy_get_user_data(proxy));
        }
        let version = version.max(1);
        let serial = state.objects.insert(id, interface, version, Some(data), ProxyPtr(proxy));
        if let Some(object) = state.objects.get_mut(id) {
            object.c_requests = c_requests;
        }
        Ok(ObjectId::new(id, serial, 0, interface))
    }

    fn state(&self) -> MutexGuard<'_, State> {
        lock(&self.inner.state)
    }

    /// The display object.
    pub fn display_id(&self) -> ObjectId {
        let state = self.state();
        let serial = state.objects.get(DISPLAY_ID).map_or(0, |o| o.serial);
        ObjectId::new(DISPLAY_ID, serial, 0, &WL_DISPLAY_INTERFACE)
    }

    /// The error the C library reports for the display, if any.
    fn c_error(&self) -> Option<Error> {
        // SAFETY: a live display.
        let errno = unsafe { wl_display_get_error(self.inner.display) };
        if errno == 0 {
            return None;
        }
        // A protocol error: the library names the object's interface (for
        // errors of the display itself it reports EINVAL, ENOMEM or EFAULT
        // as the error number, EPROTO for all others).
        let mut interface: *const crate::protocol::wl_interface = ptr::null();
        let mut id = 0u32;
        // SAFETY: a live display; out pointers to locals.
        let code = unsafe { wl_display_get_protocol_error(self.inner.display, &mut interface, &mut id) };
        if !interface.is_null() || errno == libc::EPROTO {
            let object_interface = if interface.is_null() {
                "unknown".to_owned()
            } else {
                // SAFETY: a static table with a NUL-terminated name.
                unsafe { CStr::from_ptr((*interface).name) }.to_string_lossy().into_owned()
            };
            let message = lock(&LOGGED_ERRORS)
                .iter()
                .rev()
                .find(|(i, o, c, _)| *i == object_interface && *o == id && *c == code)
                .map(|e| e.3.clone())
                .unwrap_or_default();
            return Some(Error::Protocol(ProtocolError { object_interface, object_id: id, code, message }));
        }
        if errno == libc::EPIPE {
            return Some(io::Error::new(io::ErrorKind::ConnectionReset, "the server closed the connection").into());
        }
        if matches!(errno, libc::EINVAL | libc::EFAULT | libc::E2BIG | libc::EBADMSG) {
            // Input the library refused while reading; its log says why.
            let logged = lock(&LOGGED_LINE).clone();
            let reason = if logged.is_empty() { io::Error::from_raw_os_error(errno).to_string() } else { logged };
            return Some(Error::Malformed { object: "the connection".into(), reason: MalformedReason::Library(reason) });
        }
        Some(io::Error::from_raw_os_error(errno).into())
    }

    /// The fatal error, ours or the C library's, kept once seen.
    fn fatal(&self, state: &mut State) -> Option<Error> {
        if state.fatal.is_none() {
            state.fatal = self.c_error();
        }
        state.fatal.clone()
    }

    /// The error that ended the connection, if it has ended.
    pub fn fatal_error(&self) -> Option<Error> {
        let mut state = self.state();
        self.fatal(&mut state)
    }

    /// The protocol error the server reported, if it did.
    pub fn protocol_error(&self) -> Option<ProtocolError> {
        match self.fatal_error() {
            Some(Error::Protocol(e)) => Some(e),
            _ => None,
        }
    }

    /// The error that ended the connection, or else (once) the first request
    /// dropped since the last call.
    pub fn take_error(&self) -> Option<Error> {
        let mut state = self.state();
        match self.fatal(&mut state) {
            Some(e) => Some(e),
            None => state.dropped_request.take(),
        }
    }

    object_accessors!(Data, state => state.objects);

    /// Marshals a request with the C library. With `child` (interface and
    /// version of the object the request creates) the object is made with
    /// `data` and takes the place of the request's null new_id argument; its
    /// id is returned, the null id otherwise. A request that cannot be sent
    /// gives `InvalidId` and is recorded for the next [`Backend::take_error`].
    pub fn send_request(
        &self,
        msg: Message<ObjectId, BorrowedFd<'_>>,
        data: Option<Data>,
        child: Option<(&'static Interface, u32)>,
    ) -> Result<ObjectId, InvalidId> {
        let mut state = self.state();
        if state.fatal.is_some() {
            return Err(InvalidId);
        }
        match self.marshal(&mut state, &msg, data, child) {
            Ok(id) => Ok(id),
            Err(reason) => {
                let object = if msg.sender_id.is_null() { "an inert proxy".to_owned() } else { msg.sender_id.to_string() };
                state.dropped_request.get_or_insert(Error::Request { object, reason });
                Err(InvalidId)
            }
        }
    }

    /// Records a request that could not even be encoded (its proxy is dead
    /// or inert); the next [`Backend::take_error`] reports it.
    pub fn record_dropped_request(&self, object: String, reason: RequestError) {
        let mut state = self.state();
        if state.fatal.is_none() {
            state.dropped_request.get_or_insert(Error::Request { object, reason });
        }
    }

    fn marshal(
        &self,
        state: &mut State,
        msg: &Message<ObjectId, BorrowedFd<'_>>,
        data: Option<Data>,
        child: Option<(&'static Interface, u32)>,
    ) -> Result<ObjectId, RequestError> {
        let sender = &msg.sender_id;
        let (object, desc) = check_request(sender, lookup(&state.objects, sender), |o| (o.interface, o.version, o.alive), msg.opcode)?;
        let (interface, c_requests) = (object.interface, object.c_requests);
        let proxy = if sender.id == DISPLAY_ID { self.inner.display_wrapper } else { object.proxy.0 };
        if usize::from(msg.opcode) >= c_requests {
            return Err(format!("{}: the C library's table of {} has no such request", desc.name, interface.name).into());
        }
        let (size, fds) =
            wire::measure(desc.signature, &msg.args, child.is_some()).map_err(|cause| RequestError::Encode { request: desc.name, cause })?;
        if msg.args.len() > MAX_ARGS {
            return Err(format!("{}: more than {MAX_ARGS} arguments", desc.name).into());
        }
        let child_table = match child {
            Some((child_interface, _)) => {
                if !msg.args.iter().any(|a| matches!(a, Argument::NewId(id) if id.is_null())) {
                    return Err(RequestError::CreatesNothing { request: desc.name });
                }
                Some(c_interface(child_interface).map_err(|e| format!("{}: {e}", desc.name))?)
            }
            None => None,
        };
        let mut arrays: SmallVec<[wl_array; 2]> = SmallVec::new();
        for arg in msg.args.iter() {
            if let Argument::Array(a) = arg {
                arrays.push(wl_array { size: a.len(), alloc: a.len(), data: a.as_ptr() as *mut c_void });
            }
        }
        let mut args: SmallVec<[wl_argument; 8]> = SmallVec::with_capacity(msg.args.len());
        let mut next_array = 0;
        for (index, arg) in msg.args.iter().enumerate() {
            args.push(match arg {
                Argument::Int(v) => wl_argument { i: *v },
                Argument::Uint(v) => wl_argument { u: *v },
                Argument::Fixed(v) => wl_argument { f: *v },
                Argument::Str(None) => wl_argument::ZERO,
                Argument::Str(Some(s)) => wl_argument { s: s.as_ptr() },
                Argument::Object(id) | Argument::NewId(id) if id.is_null() => wl_argument::ZERO,
                Argument::Object(id) => match lookup(&state.objects, id) {
                    Ok(o) if o.alive && !o.proxy.0.is_null() => wl_argument { o: o.proxy.0.cast() },
                    _ => return Err(RequestError::DeadArgument { request: desc.name, index, object: id.to_string() }),
                },
                Argument::NewId(_) => return Err(format!("{}: argument {index} names an object for a new id", desc.name).into()),
                Argument::Array(_) => {
                    let a = &mut arrays[next_array];
                    next_array += 1;
                    wl_argument { a }
                }
                Argument::Fd(fd) => wl_argument { h: std::os::unix::io::AsRawFd::as_raw_fd(fd) },
            });
        }
        // What the C library buffers must stay below its buffer's size, or
        // a full socket ends the connection: flush first, waiting as long as
        // the socket is full, as the wire backend does once it buffers much.
        if state.unflushed + size > MAX_MESSAGE_SIZE || state.unflushed_fds + fds > MAX_FDS_OUT {
            if let Err(e) = self.flush_c(true) {
                state.fatal.get_or_insert(e);
                return Err("the connection failed".into());
            }
            state.unflushed = 0;
            state.unflushed_fds = 0;
        }
        let flags = if desc.is_destructor { WL_MARSHAL_FLAG_DESTROY } else { 0 };
        let (table, child_version) = match (child_table, child) {
            (Some(table), Some((_, v))) => (table, v),
            _ => (ptr::null(), 0),
        };
        // SAFETY: a live proxy of this display; the arguments match the
        // message's signature (checked above), their pointers (strings,
        // arrays, proxies) live through the call; the table is static.
        let new_proxy = unsafe { wl_proxy_marshal_array_flags(proxy, u32::from(msg.opcode), table, child_version, flags, args.as_mut_ptr()) };
        state.unflushed += size;
        state.unflushed_fds += fds;
        if desc.is_destructor {
            // The C library destroyed the proxy; events still queued for it
            // are dropped there.
            if let Some(o) = state.objects.get_mut(sender.id) {
                o.alive = false;
                o.proxy = ProxyPtr(ptr::null_mut());
            }
        }
        let Some((child_interface, child_version)) = child else { return Ok(ObjectId::null()) };
        if new_proxy.is_null() {
            return Err(format!("{}: the C library made no object", desc.name).into());
        }
        // SAFETY: the proxy just made, on our queue (it inherits the
        // sender's); the hub outlives every dispatch.
        let id = unsafe {
            wl_proxy_add_dispatcher(new_proxy, dispatcher, self.inner.hub as *const c_void, ptr::null_mut());
            wl_proxy_get_id(new_proxy)
        };
        let serial = state.objects.insert(id, child_interface, child_version, data, ProxyPtr(new_proxy));
        Ok(ObjectId::new(id, serial, 0, child_interface))
    }

    /// `wl_display_flush`, waiting for the socket while it is full when
    /// `block`. Gives the error that ended the connection.
    fn flush_c(&self, block: bool) -> Result<(), Error> {
        loop {
            // SAFETY: a live display.
            if unsafe { wl_display_flush(self.inner.display) } >= 0 {
                return Ok(());
            }
            let e = io::Error::last_os_error();
            if e.kind() == io::ErrorKind::WouldBlock {
                if !block {
                    return Err(Error::WouldBlock);
                }
                socket::wait(self.as_fd(), false, true, None).map_err(Error::from)?;
                continue;
            }
            // The server may have closed after an error: what it sent
            // before is read, so that its error is the one reported.
            if let Some(c) = self.c_error() {
                return Err(c);
            }
            if self.read_now().is_ok() {
                if let Some(c) = self.c_error() {
                    return Err(c);
                }
            }
            if e.raw_os_error() == Some(libc::EPIPE) {
                return Err(io::Error::new(io::ErrorKind::ConnectionReset, "the server closed the connection").into());
            }
            return Err(e.into());
        }
    }

    /// Reads what the socket has now, without dispatching.
    fn read_now(&self) -> Result<(), ()> {
        // SAFETY: a live display and queue.
        unsafe {
            if wl_display_prepare_read_queue(self.inner.display, self.inner.queue) != 0 {
                return Ok(());
            }
            if wl_display_read_events(self.inner.display) != 0 {
                return Err(());
            }
        }
        Ok(())
    }

    fn fail(&self, error: Error) -> Error {
        let mut state = self.state();
        self.fatal(&mut state).unwrap_or_else(|| state.fatal.insert(error).clone())
    }

    /// Sends what is buffered, as far as the socket takes it now:
    /// [`Error::WouldBlock`] when it is full (the connection lives on).
    pub fn flush(&self) -> Result<(), Error> {
        self.flush_waiting(false)
    }

    /// Sends everything buffered, waiting for the socket as long as needed.
    pub fn flush_blocking(&self) -> Result<(), Error> {
        self.flush_waiting(true)
    }

    fn flush_waiting(&self, wait: bool) -> Result<(), Error> {
        // The C library's own error comes back from the flush.
        if let Some(e) = self.state().fatal.clone() {
            return Err(e);
        }
        match self.flush_c(wait) {
            Ok(()) => {
                let mut state = self.state();
                state.unflushed = 0;
                state.unflushed_fds = 0;
                Ok(())
            }
            Err(Error::WouldBlock) if !wait => Err(Error::WouldBlock),
            Err(e) => Err(self.fail(e)),
        }
    }

    /// Hands the events queued on this connection's C queue to their
    /// objects' data; gives their number.
    fn dispatch_queue(&self) -> Result<usize, Error> {
        let _order = lock(&self.inner.dispatching);
        // SAFETY: a live display and queue.
        let count = unsafe { wl_display_dispatch_queue_pending(self.inner.display, self.inner.queue) };
        let mut state = self.state();
        // -1 when the library has an error; the dispatcher's own are kept.
        let fatal = if count < 0 { self.fatal(&mut state) } else { state.fatal.clone() };
        match fatal {
            Some(e) => Err(e),
            None => Ok(usize::try_from(count).unwrap_or(0)),
        }
    }

    /// Announces that this thread is about to wait for the socket and read
    /// (`wl_display_prepare_read_queue`). When events are already queued
    /// (another thread's read, EGL's for one, brought them in) they are
    /// handed on now, and the guard's `wait` returns at once.
    pub fn prepare_read(&self) -> Result<ReadEventsGuard, Error> {
        // The C library's own errors come back from the read and the
        // dispatch; the one kept here is checked without asking it.
        if let Some(e) = self.state().fatal.clone() {
            return Err(e);
        }
        // SAFETY: a live display and queue.
        if unsafe { wl_display_prepare_read_queue(self.inner.display, self.inner.queue) } == 0 {
            return Ok(ReadEventsGuard { backend: self.clone(), prepared: true, delivered: 0 });
        }
        let delivered = self.dispatch_queue()?;
        Ok(ReadEventsGuard { backend: self.clone(), prepared: false, delivered })
    }
}

impl Drop for Inner {
    fn drop(&mut self) {
        let state = self.state.get_mut().unwrap_or_else(|poisoned| poisoned.into_inner());
        // SAFETY: the display is live until disconnected below; each proxy
        // is live (entries of destroyed ones hold null), and nothing
        // dispatches our queue any more.
        unsafe {
            for object in state.objects.iter_mut() {
                if !object.proxy.0.is_null() && object.proxy.0 != self.display.cast() {
                    wl_proxy_destroy(object.proxy.0);
                }
                object.proxy = ProxyPtr(ptr::null_mut());
            }
            wl_proxy_wrapper_destroy(self.display_wrapper.cast());
            wl_event_queue_destroy(self.queue);
            if self.owns_display {
                wl_display_disconnect(self.display);
            }
            // No proxy refers to the hub any more.
            drop(Box::from_raw(self.hub));
        }
    }
}

/// The entry of `id`, refusing the null id, unknown ids, and ids of another
/// object (serial) or interface than the entry's.
fn lookup<'m>(objects: &'m Objects, id: &ObjectId) -> Result<&'m Object, InvalidId> {
    objects.get(id.id).filter(|o| id.names(o.serial, o.interface)).ok_or(InvalidId)
}

/// The dispatcher of every object of ours: turns the C library's arguments
/// into a [`Message`] and hands it to the object's data.
unsafe extern "C" fn dispatcher(
    hub: *const c_void,
    target: *mut c_void,
    opcode: u32,
    message: *const wl_message,
    args: *mut wl_argument,
) -> c_int {
    // SAFETY: `hub` is the `Weak<Inner>` a backend gave with this
    // dispatcher; it lives while any of its proxies can be dispatched.
    let weak = unsafe { &*(hub as *const Weak<Inner>) };
    // Only this backend's own calls dispatch its queue, and they hold a
    // handle to it: the backend is alive whenever the count is not 0, and
    // a handle made from the pointer without taking a count (never
    // dropped) saves two atomic updates per event.
    if weak.strong_count() == 0 {
        return 0;
    }
    // SAFETY: the pointer is the live `Arc<Inner>`'s (checked above); the
    // handle is never dropped, so the count it did not take is not given
    // back.
    let backend = std::mem::ManuallyDrop::new(Backend { inner: unsafe { Arc::from_raw(weak.as_ptr()) } });
    let Ok(opcode) = u16::try_from(opcode) else { return 0 };
    // SAFETY: the C library calls with the target proxy and its arguments
    // of the event's signature.
    match unsafe { backend.deliver(target.cast(), opcode, args) } {
        Ok(true) => {}
        // Dropped unread: its descriptors, which the receiver owns, are
        // closed.
        // SAFETY: the event's own description and arguments.
        Ok(false) => unsafe { close_fds(message, args) },
        Err(e) => {
            backend.state().fatal.get_or_insert(e);
        }
    }
    0
}

/// Closes the descriptors among `args`, by the C signature of `message`.
///
/// # Safety
/// `message` and `args` are an event's, as the C library dispatches it,
/// and none of its descriptors was taken over.
unsafe fn close_fds(message: *const wl_message, args: *mut wl_argument) {
    if message.is_null() {
        return;
    }
    // SAFETY: the message's signature is a static NUL-terminated string.
    let signature = unsafe { CStr::from_ptr((*message).signature) };
    // Letters take one argument each; digits (a version) and '?' (nullable)
    // do not.
    let letters = signature.to_bytes().iter().filter(|c| c.is_ascii_alphabetic());
    for (index, letter) in letters.enumerate() {
        if *letter == b'h' {
            // SAFETY: argument `index` is a descriptor the receiver owns.
            drop(unsafe { OwnedFd::from_raw_fd((*args.add(index)).h) });
        }
    }
}

impl Backend {
    /// Hands one event to its object's data. Gives whether it was handed
    /// on (its descriptors taken); `Ok(false)` for one dropped unread.
    ///
    /// # Safety
    /// `proxy` is a proxy of this connection and `args` the arguments of
    /// its event `opcode`, as the C library dispatches them.
    unsafe fn deliver(&self, proxy: *mut wl_proxy, opcode: u16, args: *mut wl_argument) -> Result<bool, Error> {
        let mut state = self.state();
        if state.fatal.is_some() {
            return Ok(false);
        }
        // SAFETY: a live proxy.
        let id = unsafe { wl_proxy_get_id(proxy) };
        let Some(object) = state.objects.get(id).filter(|o| o.alive && o.proxy.0 == proxy) else {
            return Ok(false);
        };
        let (interface, version, serial) = (object.interface, object.version, object.serial);
        let sender = ObjectId::new(id, serial, 0, interface);
        let desc: &'static MessageDesc = interface.events.get(usize::from(opcode)).ok_or_else(|| Error::Malformed {
            object: sender.to_string(),
            reason: MalformedReason::Library(format!("{} has no event with opcode {opcode}", interface.name)),
        })?;
        if desc.since > version {
            let reason = MalformedReason::AboveVersion { event: desc.name, since: desc.since, version };
            return Err(Error::Malformed { object: sender.to_string(), reason });
        }
        let data = object.data.clone().ok_or_else(|| Error::MissingData {
            object: sender.to_string(),
            reason: format!("event {} arrived for an object without user data", desc.name),
        })?;
        let mut mapped: SmallVec<[Argument<ObjectId, OwnedFd>; INLINE_ARGS]> = SmallVec::with_capacity(desc.signature.len());
        for (index, ty) in desc.signature.iter().enumerate() {
            // SAFETY: the C library passes one argument per signature entry.
            let arg = unsafe { *args.add(index) };
            mapped.push(match ty {
                // SAFETY (each union read): the member of the argument's type.
                ArgumentType::Int => Argument::Int(unsafe { arg.i }),
                ArgumentType::Uint => Argument::Uint(unsafe { arg.u }),
                ArgumentType::Fixed => Argument::Fixed(unsafe { arg.f }),
                ArgumentType::Str(_) => {
                    let s = unsafe { arg.s };
                    // SAFETY: a NUL-terminated string of the event.
                    Argument::Str((!s.is_null()).then(|| Box::new(unsafe { CStr::from_ptr(s) }.to_owned())))
                }
                ArgumentType::Array => {
                    let a = unsafe { arg.a };
                    // SAFETY: the event's array, `size` bytes at `data`.
                    let bytes = if a.is_null() || unsafe { (*a).size } == 0 {
                        Vec::new()
                    } else {
                        unsafe { std::slice::from_raw_parts((*a).data as *const u8, (*a).size) }.to_vec()
                    };
                    Argument::Array(Box::new(bytes))
                }
                // SAFETY: the receiver owns a descriptor the library received.
                ArgumentType::Fd => Argument::Fd(unsafe { OwnedFd::from_raw_fd(arg.h) }),
                ArgumentType::Object(_) => {
                    let o = unsafe { arg.o }.cast::<wl_proxy>();
                    Argument::Object(if o.is_null() {
                        ObjectId::null()
                    } else {
                        // SAFETY: a live proxy of the display.
                        let oid = unsafe { wl_proxy_get_id(o) };
                        match state.objects.get(oid) {
                            Some(x) if x.alive && x.proxy.0 == o => ObjectId::new(oid, x.serial, 0, x.interface),
                            // Destroyed, or an object of C code's own: none
                            // of ours.
                            _ => ObjectId::null(),
                        }
                    })
                }
                ArgumentType::NewId => {
                    let new_proxy = unsafe { arg.o }.cast::<wl_proxy>();
                    let child = desc.child_interface.ok_or_else(|| Error::Malformed {
                        object: sender.to_string(),
                        reason: MalformedReason::UntypedNewId { event: desc.name },
                    })?;
                    if new_proxy.is_null() {
                        return Err(Error::Malformed { object: sender.to_string(), reason: MalformedReason::Library(format!("{}: no new object", desc.name)) });
                    }
                    // SAFETY: the proxy the library made for the new id.
                    let new_id = unsafe { wl_proxy_get_id(new_proxy) };
                    let child_data =
                        data.child_data(opcode, child).ok_or_else(|| no_child_data(describe(new_id, child), &sender, desc.name))?;
                    // SAFETY: a new proxy without listener, on our queue; the
                    // hub outlives every dispatch.
                    unsafe {
                        wl_proxy_add_dispatcher(new_proxy, dispatcher, self.inner.hub as *const c_void, ptr::null_mut());
                    }
                    // SAFETY: as above.
                    let child_version = unsafe { wl_proxy_get_version(new_proxy) }.max(1);
                    let serial = state.objects.insert(new_id, child, child_version, Some(child_data), ProxyPtr(new_proxy));
                    Argument::NewId(ObjectId::new(new_id, serial, 0, child))
                }
            });
        }
        if desc.is_destructor {
            if let Some(o) = state.objects.get_mut(id) {
                o.alive = false;
                o.proxy = ProxyPtr(ptr::null_mut());
            }
            // SAFETY: the event's proxy; the library keeps it until this
            // dispatch returns.
            unsafe { wl_proxy_destroy(proxy) };
        }
        drop(state);
        data.event(Message { sender_id: sender, opcode, args: mapped });
        Ok(true)
    }
}

/// A thread's announced read (see [`Backend::prepare_read`]). Dropping it
/// without reading cancels.
pub struct ReadEventsGuard {
    backend: Backend,
    /// Whether the C library counts this thread as a reader.
    prepared: bool,
    /// Events handed on when the read was prepared.
    delivered: usize,
}

impl ReadEventsGuard {
    /// The socket to wait on before reading.
    pub fn connection_fd(&self) -> BorrowedFd<'_> {
        self.backend.as_fd()
    }

    /// Waits until the socket is readable or `timeout` passes; `Ok(false)`
    /// on timeout. Returns at once when events were handed on already.
    pub fn wait(&self, timeout: Option<Duration>) -> io::Result<bool> {
        if !self.prepared {
            return Ok(true);
        }
        socket::wait(self.connection_fd(), true, false, timeout)
    }

    /// Reads what the socket has (`wl_display_read_events`: when other
    /// threads are prepared too, the last one reads and the others wait for
    /// it) and hands the events of this connection's queue to their
    /// objects' data. Gives the number of events handed on.
    pub fn read(mut self) -> Result<usize, Error> {
        if !self.prepared {
            return Ok(self.delivered);
        }
        self.prepared = false;
        let backend = self.backend.clone();
        // SAFETY: a live display on which this thread prepared a read.
        if unsafe { wl_display_read_events(backend.inner.display) } != 0 {
            let e = backend.c_error().unwrap_or_else(|| io::Error::last_os_error().into());
            return Err(backend.fail(e));
        }
        backend.dispatch_queue()
    }
}

impl Drop for ReadEventsGuard {
    fn drop(&mut self) {
        if self.prepared {
            // SAFETY: a live display on which this thread prepared a read.
            unsafe { wl_display_cancel_read(self.backend.inner.display) };
        }
    }
}
