//! The server side over the Wayland C server library.
//!
//! [`Handle`] has the methods of the wire backend's
//! [`crate::server::Handle`] and hands the server library the same
//! [`Incoming`] records, but the display is a `wl_display` of the C
//! library: it owns the client sockets, serves `wl_display` and
//! `wl_registry`, checks and decodes every message against the generated
//! C tables ([`Interface::c_ptr`]) and calls this module back:
//!
//! - a request to one of our resources reaches the dispatcher set with
//!   `wl_resource_set_dispatcher`, which turns its arguments into a
//!   [`Message`] and creates the resources for its new ids at once (the
//!   messages after it may already name them);
//! - a bind reaches the global's bind function, which creates the resource;
//! - a destroyed resource or client reaches a destroy listener.
//!
//! The callbacks run inside the C library's calls and never take the
//! state's lock: they read what they need from small records reachable
//! from the C objects (found through their destroy listeners) and leave
//! what happened in a list that the next call of the handle takes into its
//! state. Every call into the C library is made with the state locked, so
//! the display is never used from two threads at once.
//!
//! The C library aborts the process on some misuse (an opcode or argument
//! its tables do not have, a version above its table's); every such value
//! is checked first and refused with the wire backend's error values.

use std::any::Any;
use std::collections::{BTreeMap, HashMap, HashSet, VecDeque};
use std::ffi::{c_int, c_void, CStr, CString};
use std::hash::{BuildHasherDefault, Hasher};
use std::io;
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, FromRawFd, IntoRawFd, OwnedFd, RawFd};
use std::os::unix::net::UnixStream;
use std::ptr;
use std::sync::atomic::{AtomicBool, AtomicU32, Ordering};
use std::sync::{Arc, Mutex, MutexGuard, Weak};
use std::time::Duration;

use smallvec::SmallVec;

use super::server_ffi as ffi;
use crate::client::ProtocolError;
use crate::core::display;
use crate::protocol::{same_interface, AllowNull, Argument, ArgumentType, Interface, Message, ANONYMOUS_INTERFACE, INLINE_ARGS};
use crate::weak::shared_handle;
use crate::objects::check_event;
use crate::server::globals::untyped_new_id;
use crate::server::{ClientData, ClientId, DisconnectReason, GlobalFilter, GlobalId, GlobalInfo, DispatchTable, Incoming, Limits, SendError};
use crate::log::{self, Side};
use crate::wire::WireError;
use crate::sync::lock;
use crate::{wire, InvalidId, ObjectId, ObjectInfo, DISPLAY_ID};

/// The first id that the server allocates.
const SERVER_ID_START: u32 = 0xFF00_0000;

/// What a callback saw, for the handle to take into its state.
enum Seen {
    /// A client appeared on the display (ours or one that C code made).
    ClientNew { key: u32, ptr: *mut ffi::wl_client },
    /// A client is being destroyed.
    ClientGone { key: u32 },
    /// A resource was made for a request's new id or a bind.
    ResourceNew { key: u32, id: u32, serial: u32, interface: &'static Interface, version: u32, ptr: *mut ffi::wl_resource },
    /// A resource that we track is being destroyed.
    ResourceGone { key: u32, id: u32, serial: u32 },
    /// A request for one of our resources, decoded.
    Request { key: u32, msg: Message<ObjectId, OwnedFd>, created: SmallVec<[ObjectId; 1]>, destructor: bool },
    /// A bind of one of our globals.
    Bind { key: u32, global: u32, object: ObjectId, data: Arc<dyn Any + Send + Sync>, handler: DispatchTable },
    /// `wl_display.error` was sent to a client.
    ErrorSent { key: u32, error: ProtocolError },
    /// A `wl_display.sync`: its callback, answered in turn.
    Sync { key: u32, callback: *mut ffi::wl_resource, serial: u32 },
}

/// The record behind each resource we track, reachable from the resource
/// through its destroy listener (the first field). Freed when the
/// resource is destroyed.
#[repr(C)]
struct ResourceRec {
    listener: ffi::wl_listener,
    inner: *const Inner,
    key: u32,
    id: u32,
    serial: u32,
    interface: &'static Interface,
    version: u32,
}

/// The record behind each client, reachable from the client through its
/// destroy listener (the first field). Freed when the client is destroyed.
#[repr(C)]
struct ClientRec {
    listener: ffi::wl_listener,
    inner: *const Inner,
    key: u32,
    data: Mutex<Arc<dyn ClientData>>,
    /// The C library's implementation of the client's display object,
    /// whose `get_registry` our dispatcher of it calls.
    display: *const ffi::wl_display_implementation,
}

/// The user data of each global we create.
struct GlobalRec {
    inner: *const Inner,
    name: u32,
    interface: &'static Interface,
    data: Arc<dyn Any + Send + Sync>,
    handler: DispatchTable,
    filter: Option<GlobalFilter>,
}

/// The display's listener for new clients.
#[repr(C)]
struct CreatedListener {
    listener: ffi::wl_listener,
    inner: *const Inner,
}

struct Object {
    ptr: *mut ffi::wl_resource,
    serial: u32,
    interface: &'static Interface,
    version: u32,
    alive: bool,
    data: Option<(Arc<dyn Any + Send + Sync>, DispatchTable)>,
}

struct Client {
    ptr: *mut ffi::wl_client,
    data: Arc<dyn ClientData>,
    objects: IdMap<Object>,
    /// The error sent to it: nothing more of it is handed on, and it is
    /// destroyed at the next flush.
    closing: Option<ProtocolError>,
    /// Why the server ended it, if it did.
    killed: Option<DisconnectReason>,
    /// The C library destroyed it; the report of that waits in the queue.
    gone: bool,
}

/// A client's objects by protocol id.
type IdMap<V> = HashMap<u32, V, BuildHasherDefault<IdHasher>>;

/// Hashes protocol ids with one multiplication instead of the default
/// keyed hasher, which is a fair share of a request's cost here. The C
/// library gives a client's new ids out densely (it refuses a new id past
/// the end of its map), and an odd multiplier maps dense ids to distinct
/// low bits, which pick the bucket: no peer can make them collide.
#[derive(Default)]
struct IdHasher(u64);

impl Hasher for IdHasher {
    fn finish(&self) -> u64 {
        self.0
    }

    fn write(&mut self, bytes: &[u8]) {
        for b in bytes {
            self.0 = (self.0.rotate_left(8) ^ u64::from(*b)).wrapping_mul(0x9E37_79B9_7F4A_7C15);
        }
    }

    fn write_u32(&mut self, n: u32) {
        self.0 = u64::from(n).wrapping_mul(0x9E37_79B9_7F4A_7C15);
    }
}

struct Global {
    ptr: *mut ffi::wl_global,
    rec: *mut GlobalRec,
    version: u32,
    enabled: bool,
}

/// What waits to be handed out.
enum Queued {
    Request { key: u32, msg: Message<ObjectId, OwnedFd>, created: SmallVec<[ObjectId; 1]>, destructor: bool },
    Ready(Incoming),
    /// The answer of a `wl_display.sync`, sent once everything before it
    /// was handed out.
    Sync { key: u32, callback: *mut ffi::wl_resource, serial: u32 },
}

struct Pending {
    key: u32,
    created: SmallVec<[ObjectId; 1]>,
    destroy: Option<ObjectId>,
}

struct State {
    clients: BTreeMap<u32, Client>,
    globals: BTreeMap<u32, Global>,
    next_global: u32,
    queue: VecDeque<Queued>,
    pending: Option<Pending>,
    /// What the program asked for; the C library applies its own bounds.
    limits: Limits,
    /// The buffer that alternates with `Inner::seen`, so that taking in
    /// what the callbacks saw allocates nothing once both have grown.
    spare: Vec<Seen>,
}

use shared_state::Inner;

/// The state behind a [`Handle`], in a module of its own so that its
/// weak handle can name it.
mod shared_state {
    use super::*;

    pub struct Inner {
        pub(super) display: *mut ffi::wl_display,
        pub(super) event_loop: *mut ffi::wl_event_loop,
        /// Written when something waits in the queue that no client sent, so
        /// that the display's descriptor turns readable for it too.
        pub(super) wake: OwnedFd,
        /// Whether `wake` was written and not read since.
        pub(super) woken: AtomicBool,
        pub(super) wake_source: *mut ffi::wl_event_source,
        pub(super) created: *mut CreatedListener,
        pub(super) logger: *mut ffi::wl_protocol_logger,
        pub(super) state: Mutex<State>,
        /// What the callbacks saw since the state last took it.
        pub(super) seen: Mutex<Vec<Seen>>,
        /// Whether `seen` may hold something (set and cleared with its lock
        /// held), so that the handle's calls skip its lock when it is empty.
        pub(super) seen_some: AtomicBool,
        /// The interfaces of our globals, for new ids without an interface of
        /// their own (the callbacks cannot take the state).
        pub(super) global_interfaces: Mutex<Vec<&'static Interface>>,
        /// The addresses of our globals' records: the filter is called for the
        /// globals of C code too, whose data is not ours.
        pub(super) global_recs: Mutex<HashSet<usize>>,
        pub(super) next_client: AtomicU32,
        pub(super) serial: AtomicU32,
        /// Counts the display requests, for the `done` of a sync.
        pub(super) display_serial: AtomicU32,
        /// `WAYLAND_DEBUG` has the library print the server's protocol log
        /// itself: it is then not logged a second time through ours.
        pub(super) c_prints_log: bool,
    }

    // SAFETY: the C objects behind the pointers are only used with the state's
    // lock held (or from the callbacks of such calls), so never from two
    // threads at once; everything else in `Inner` is behind mutexes or atomic.
    unsafe impl Send for Inner {}
    // SAFETY: as above.
    unsafe impl Sync for Inner {}
}

shared_handle! {
    /// A display of the Wayland C server library with its clients and globals.
    /// Cloning gives another strong reference to the same display.
    pub struct Handle(Inner);
    /// A weak reference to a [`Handle`].
    pub type WeakHandle;
}

impl AsFd for Handle {
    /// The C library's event loop: readable when a client has sent
    /// something or hung up, or when something waits to be reported; then
    /// call [`Handle::read_clients`].
    fn as_fd(&self) -> BorrowedFd<'_> {
        // SAFETY: the loop's descriptor lives as long as the display,
        // which `self` keeps.
        unsafe { BorrowedFd::borrow_raw(ffi::wl_event_loop_get_fd(self.inner.event_loop)) }
    }
}

impl Drop for Inner {
    fn drop(&mut self) {
        // SAFETY: the display is ours and used by nobody else any more; its
        // clients go first, so that their destroy listeners still find
        // `self` whole.
        unsafe {
            ffi::wl_display_destroy_clients(self.display);
            ffi::wl_protocol_logger_destroy(self.logger);
            ffi::wl_event_source_remove(self.wake_source);
            ffi::wl_list_remove(&mut (*self.created).listener.link);
            drop(Box::from_raw(self.created));
            let globals: Vec<*mut GlobalRec> = lock(&self.state).globals.values().map(|g| g.rec).collect();
            ffi::wl_display_destroy(self.display);
            for rec in globals {
                drop(Box::from_raw(rec));
            }
        }
    }
}

/// The server library's own log lines (a client ended for an error in its
/// messages, one whose socket failed) go through the library's log sink
/// as messages of the server side, instead of straight to stderr.
unsafe extern "C" fn log_handler(format: *const std::ffi::c_char, args: *mut c_void) {
    let mut buf = [0u8; 1024];
    // SAFETY: `format` and `args` come from the library's printf-style log
    // call (a `va_list`, which on this platform is passed as a pointer);
    // the buffer is as large as the count given.
    let len = unsafe { super::client_ffi::vsnprintf(buf.as_mut_ptr().cast(), buf.len(), format, args) };
    if len < 0 {
        return;
    }
    let text = String::from_utf8_lossy(&buf[..(len as usize).min(buf.len() - 1)]);
    log::message(Side::Server, format_args!("{}", text.trim_end()));
}

static LOG_HANDLER: std::sync::Once = std::sync::Once::new();

impl Handle {
    /// A display of the C library without clients or globals.
    pub fn new() -> io::Result<Handle> {
        // SAFETY: the handler has the library's log function type; it is
        // set once for the process.
        LOG_HANDLER.call_once(|| unsafe { ffi::wl_log_set_handler_server(log_handler) });
        // SAFETY: plain calls; results checked.
        let display = unsafe { ffi::wl_display_create() };
        if display.is_null() {
            return Err(io::Error::other("wl_display_create failed"));
        }
        // SAFETY: `display` is live.
        let event_loop = unsafe { ffi::wl_display_get_event_loop(display) };
        // SAFETY: plain system call; the result is checked.
        let fd = unsafe { libc::eventfd(0, libc::EFD_CLOEXEC | libc::EFD_NONBLOCK) };
        if fd < 0 {
            let error = io::Error::last_os_error();
            // SAFETY: nothing else uses the display yet.
            unsafe { ffi::wl_display_destroy(display) };
            return Err(error);
        }
        // SAFETY: `fd` is a fresh descriptor that nothing else owns.
        let wake = unsafe { OwnedFd::from_raw_fd(fd) };
        // The library reads the variable as the display is made, with the
        // rule of our own log.
        let c_prints_log = std::env::var("WAYLAND_DEBUG").is_ok_and(|v| log::debug_value_enables(&v, Side::Server));
        log::init_from_env();
        let inner = Arc::new_cyclic(|weak: &Weak<Inner>| {
            let at = weak.as_ptr();
            let created = Box::into_raw(Box::new(CreatedListener {
                listener: ffi::wl_listener { link: null_link(), notify: client_created },
                inner: at,
            }));
            // SAFETY: `display` and `event_loop` are live; the listener and
            // the data pointer `at` live as long as the display (`Inner`
            // destroys it first).
            unsafe {
                ffi::wl_display_add_client_created_listener(display, &mut (*created).listener);
                ffi::wl_display_set_global_filter(display, global_filter, at as *mut c_void);
                let logger = ffi::wl_display_add_protocol_logger(display, protocol_logger, at as *mut c_void);
                let wake_source =
                    ffi::wl_event_loop_add_fd(event_loop, wake.as_raw_fd(), ffi::WL_EVENT_READABLE, wake_source, at as *mut c_void);
                Inner {
                    display,
                    event_loop,
                    wake,
                    woken: AtomicBool::new(false),
                    wake_source,
                    created,
                    logger,
                    state: Mutex::new(State {
                        clients: BTreeMap::new(),
                        globals: BTreeMap::new(),
                        next_global: 1,
                        queue: VecDeque::new(),
                        pending: None,
                        limits: Limits::default(),
                        spare: Vec::new(),
                    }),
                    seen: Mutex::new(Vec::new()),
                    seen_some: AtomicBool::new(false),
                    global_interfaces: Mutex::new(Vec::new()),
                    global_recs: Mutex::new(HashSet::new()),
                    next_client: AtomicU32::new(1),
                    serial: AtomicU32::new(1),
                    display_serial: AtomicU32::new(0),
                    c_prints_log,
                }
            }
        });
        Ok(Handle { inner })
    }

    /// The C library's `struct wl_display *` of this display, for C code
    /// that works on it (it stays ours: C code must not destroy it). Calls
    /// into the C library on it must not run at the same time as calls of
    /// this handle.
    pub fn display_ptr(&self) -> *mut c_void {
        self.inner.display.cast()
    }

    /// The state, with what the callbacks saw taken in.
    fn lock(&self) -> MutexGuard<'_, State> {
        let mut state = lock(&self.inner.state);
        absorb(&self.inner, &mut state);
        state
    }

    /// Has no effect: the C library keeps the output buffers (and bounds
    /// them by itself).
    pub fn set_output_limit(&self, _bytes: usize) {}

    /// Kept for [`Handle::limits`], and not applied: the C library holds
    /// each client to bounds of its own. Queued output: its buffer of 4 KiB
    /// beyond the socket (events past it are dropped and the client ended);
    /// descriptors queued or sent ahead, and the 4096-byte message size:
    /// its own buffers and checks. Live objects: no bound at all. A client's
    /// objects are destroyed all at once when it goes, inside the library.
    pub fn set_limits(&self, limits: Limits) {
        self.lock().limits = limits.clamped();
    }

    /// The limits last given to [`Handle::set_limits`] (clamped as the wire
    /// backend would), none of which this backend applies.
    pub fn limits(&self) -> Limits {
        self.lock().limits
    }

    // ----- clients -----

    /// Adds a connected client; the C library takes the stream.
    pub fn insert_client(&self, stream: UnixStream, data: Arc<dyn ClientData>) -> io::Result<ClientId> {
        let mut state = self.lock();
        let fd = stream.into_raw_fd();
        // SAFETY: the display is live; the C library owns `fd` from here
        // on (closing it also when it fails).
        let ptr = unsafe { ffi::wl_client_create(self.inner.display, fd) };
        if ptr.is_null() {
            return Err(io::Error::other("wl_client_create failed"));
        }
        absorb(&self.inner, &mut state);
        // SAFETY: `ptr` is live; its record was made by `client_created`.
        let rec = unsafe { client_rec(ptr) };
        if rec.is_null() {
            return Err(io::Error::other("the new client was not seen"));
        }
        // SAFETY: the record lives as long as the client.
        let key = unsafe {
            *lock(&(*rec).data) = data.clone();
            (*rec).key
        };
        if let Some(client) = state.clients.get_mut(&key) {
            client.data = data.clone();
        }
        drop(state);
        let id = ClientId::from_key(key);
        data.initialized(id);
        Ok(id)
    }

    /// The clients connected now.
    pub fn client_ids(&self) -> Vec<ClientId> {
        self.lock().clients.iter().filter(|(_, c)| !c.gone).map(|(k, _)| ClientId::from_key(*k)).collect()
    }

    /// The data of a client.
    pub fn client_data(&self, client: ClientId) -> Result<Arc<dyn ClientData>, InvalidId> {
        self.lock().clients.get(&client.key()).map(|c| c.data.clone()).ok_or(InvalidId)
    }

    /// The client an object belongs to.
    pub fn get_client(&self, id: &ObjectId) -> Result<ClientId, InvalidId> {
        let state = self.lock();
        lookup(&state, id)?;
        Ok(ClientId::from_key(id.owner))
    }

    /// Disconnects a client at once (its output is dropped).
    pub fn kill_client(&self, client: ClientId, reason: DisconnectReason) {
        let mut state = self.lock();
        let Some(c) = state.clients.get_mut(&client.key()) else { return };
        if c.gone {
            return;
        }
        c.killed = Some(reason);
        let ptr = c.ptr;
        // SAFETY: the client is live (not gone).
        unsafe { ffi::wl_client_destroy(ptr) };
        absorb(&self.inner, &mut state);
    }

    /// Posts `wl_display.error` about `object` to its client, which is
    /// destroyed at the next [`Handle::flush_clients`]; nothing more of it
    /// is handed on.
    pub fn post_error(&self, object: &ObjectId, code: u32, message: String) {
        let mut state = self.lock();
        let Ok(o) = lookup(&state, object) else { return };
        let Some(client) = state.clients.get(&object.owner) else { return };
        if !o.alive || client.gone || client.closing.is_some() {
            return;
        }
        let ptr = o.ptr;
        let text = CString::new(message.replace('\0', " ")).unwrap_or_default();
        // SAFETY: the resource is live; the format takes one string.
        unsafe { ffi::wl_resource_post_error(ptr, code, c"%s".as_ptr(), text.as_ptr()) };
        absorb(&self.inner, &mut state);
        if let Some(client) = state.clients.get_mut(&object.owner) {
            client.closing.get_or_insert(ProtocolError {
                object_interface: object.interface.name.to_string(),
                object_id: object.id,
                code,
                message,
            });
        }
    }

    // ----- objects -----

    /// What the handle knows about an object.
    pub fn object_info(&self, id: &ObjectId) -> Result<ObjectInfo, InvalidId> {
        let state = self.lock();
        let o = lookup(&state, id)?;
        Ok(ObjectInfo { id: id.id, interface: o.interface, version: o.version, alive: o.alive })
    }

    /// The data of a program's object (also while it is dead but not yet
    /// forgotten); `InvalidId` when it has none (yet).
    pub fn get_object_data(&self, id: &ObjectId) -> Result<Arc<dyn Any + Send + Sync>, InvalidId> {
        let state = self.lock();
        lookup(&state, id)?.data.as_ref().map(|(data, _)| data.clone()).ok_or(InvalidId)
    }

    /// Whether the program's object has its data.
    pub fn is_initialized(&self, id: &ObjectId) -> bool {
        let state = self.lock();
        lookup(&state, id).is_ok_and(|o| o.data.is_some())
    }

    /// Gives a live object created by a request or bind its data and
    /// handler. An object that has them already keeps them: `InvalidId`.
    pub fn init_object(&self, id: &ObjectId, data: Arc<dyn Any + Send + Sync>, handler: DispatchTable) -> Result<(), InvalidId> {
        let mut state = self.lock();
        let o = lookup_mut(&mut state, id)?;
        if o.data.is_some() || !o.alive {
            return Err(InvalidId);
        }
        o.data = Some((data, handler));
        Ok(())
    }

    /// A new object of `client` in the server's id range, for an event that
    /// announces it. `InvalidId` (and a line through the library's log) for an interface
    /// whose descriptor has no C tables.
    pub fn create_object(
        &self,
        client: ClientId,
        interface: &'static Interface,
        version: u32,
        data: Arc<dyn Any + Send + Sync>,
        handler: DispatchTable,
    ) -> Result<ObjectId, InvalidId> {
        let mut state = self.lock();
        let c = state.clients.get(&client.key()).ok_or(InvalidId)?;
        if c.gone || c.closing.is_some() {
            return Err(InvalidId);
        }
        let table = c_table(interface)?;
        // SAFETY: the client is live, the table static.
        let ptr = unsafe { ffi::wl_resource_create(c.ptr, table, version as c_int, 0) };
        if ptr.is_null() {
            return Err(InvalidId);
        }
        let serial = self.inner.serial.fetch_add(1, Ordering::Relaxed);
        // SAFETY: `ptr` is a live resource just made.
        let id = unsafe { track(&self.inner, ptr, client.key(), serial, interface, version, true) };
        let c = state.clients.get_mut(&client.key()).ok_or(InvalidId)?;
        c.objects.insert(id, Object { ptr, serial, interface, version, alive: true, data: Some((data, handler)) });
        Ok(ObjectId::new(id, serial, client.key(), interface))
    }

    /// The live object `id` of `client`, if it has the interface. Objects
    /// that the C library or C code made (the display, registries) are
    /// found too, and tracked from then on.
    pub fn object_for_protocol_id(&self, client: ClientId, interface: &'static Interface, id: u32) -> Result<ObjectId, InvalidId> {
        let mut state = self.lock();
        let c = state.clients.get(&client.key()).ok_or(InvalidId)?;
        if let Some(o) = c.objects.get(&id).filter(|o| o.alive) {
            if !same_interface(o.interface, interface) {
                return Err(InvalidId);
            }
            return Ok(ObjectId::new(id, o.serial, client.key(), o.interface));
        }
        if c.gone {
            return Err(InvalidId);
        }
        // SAFETY: the client is live; a resource found is live.
        let ptr = unsafe { ffi::wl_client_get_object(c.ptr, id) };
        if ptr.is_null() {
            return Err(InvalidId);
        }
        // SAFETY: as above.
        let (class, known) = unsafe { (CStr::from_ptr(ffi::wl_resource_get_class(ptr)), !resource_rec(ptr).is_null()) };
        if known || class.to_bytes() != interface.name.as_bytes() {
            return Err(InvalidId);
        }
        // SAFETY: as above.
        let object = unsafe { object_of(&self.inner, ptr, client.key(), interface) };
        absorb(&self.inner, &mut state);
        Ok(object)
    }

    /// Destroys a live object from the server's side, as a destructor does
    /// (the C library sends `delete_id` for a client-allocated id). Its
    /// destruction is reported by [`Handle::next_incoming`].
    pub fn destroy_object(&self, id: &ObjectId) -> Result<(), InvalidId> {
        let mut state = self.lock();
        if !lookup(&state, id)?.alive {
            return Err(InvalidId);
        }
        destroy(&self.inner, &mut state, id);
        Ok(())
    }

    /// The C library's `struct wl_resource *` of a live object, for C code
    /// that works on it (it stays ours: C code must not destroy it).
    pub fn resource_ptr(&self, id: &ObjectId) -> Result<*mut c_void, InvalidId> {
        let state = self.lock();
        let o = lookup(&state, id)?;
        if !o.alive {
            return Err(InvalidId);
        }
        Ok(o.ptr.cast())
    }

    /// Takes over a resource that C code created on a client of this
    /// display: its requests go to `handler` with `data` from now on. The
    /// resource must have the C table of `interface`'s name and be not yet
    /// ours; C code must not set an implementation on it any more (this
    /// replaces the one it had), but its destroy listeners stay.
    ///
    /// # Safety
    /// `resource` must point to a live `struct wl_resource`.
    pub unsafe fn adopt_resource(
        &self,
        resource: *mut c_void,
        interface: &'static Interface,
        data: Arc<dyn Any + Send + Sync>,
        handler: DispatchTable,
    ) -> Result<ObjectId, InvalidId> {
        let ptr: *mut ffi::wl_resource = resource.cast();
        let mut state = self.lock();
        let table = c_table(interface)?;
        // SAFETY: the caller promises a live resource.
        let (client, id, version, class, known) = unsafe {
            let client = ffi::wl_resource_get_client(ptr);
            if ffi::wl_client_get_display(client) != self.inner.display {
                return Err(InvalidId);
            }
            let class = CStr::from_ptr(ffi::wl_resource_get_class(ptr));
            (
                client,
                ffi::wl_resource_get_id(ptr),
                ffi::wl_resource_get_version(ptr),
                class.to_bytes() == interface.name.as_bytes(),
                !resource_rec(ptr).is_null(),
            )
        };
        let _ = table;
        if !class || known || version < 1 {
            return Err(InvalidId);
        }
        // SAFETY: the client is live and ours (same display); its record
        // was made by `client_created`.
        let key = unsafe {
            let rec = client_rec(client);
            if rec.is_null() {
                return Err(InvalidId);
            }
            (*rec).key
        };
        let serial = self.inner.serial.fetch_add(1, Ordering::Relaxed);
        // SAFETY: the resource is live.
        unsafe { track(&self.inner, ptr, key, serial, interface, version as u32, true) };
        let c = state.clients.get_mut(&key).ok_or(InvalidId)?;
        c.objects.insert(id, Object { ptr, serial, interface, version: version as u32, alive: true, data: Some((data, handler)) });
        Ok(ObjectId::new(id, serial, key, interface))
    }

    /// Queues an event, encoded by generated code, to the client of its
    /// sender. A destructor event destroys the sender.
    pub fn send_event(&self, msg: Message<ObjectId, BorrowedFd<'_>>) -> Result<(), SendError> {
        let mut state = self.lock();
        let key = msg.sender_id.owner;
        let unknown = || SendError::UnknownSender(msg.sender_id.clone());
        let client = state.clients.get(&key).filter(|c| !c.gone).ok_or_else(unknown)?;
        if client.closing.is_some() {
            return Err(SendError::Closing(ClientId::from_key(key)));
        }
        let (sender, desc) = check_event(&msg.sender_id, lookup_in(client, &msg.sender_id), |o| (o.interface, o.version, o.alive), msg.opcode)?;
        let interface = sender.interface;
        let table = c_table(interface).map_err(|_| SendError::Library(format!("interface {} has no C tables", interface.name)))?;
        if usize::from(msg.opcode) >= table.event_count as usize {
            return Err(SendError::Library(format!("{}: the C library's table of {} has no such event", desc.name, interface.name)));
        }
        if msg.args.len() != desc.signature.len() {
            return Err(SendError::Encode(WireError::ArgumentCount { expected: desc.signature.len(), found: msg.args.len() }));
        }
        // What the C library would refuse or misread: checked here, with
        // the wire backend's answer.
        let mut size = wire::HEADER_SIZE;
        let mut arrays: SmallVec<[ffi::wl_array; 2]> = SmallVec::new();
        for arg in &msg.args {
            if let Argument::Array(a) = arg {
                arrays.push(ffi::wl_array { size: a.len(), alloc: a.len(), data: a.as_ptr() as *mut c_void });
            }
        }
        let mut args: SmallVec<[ffi::wl_argument; INLINE_ARGS]> = SmallVec::with_capacity(msg.args.len());
        let mut next_array = 0;
        for (index, (arg, ty)) in msg.args.iter().zip(desc.signature).enumerate() {
            let value = match (arg, ty) {
                (Argument::Int(v), ArgumentType::Int) | (Argument::Fixed(v), ArgumentType::Fixed) => {
                    size += 4;
                    ffi::wl_argument { i: *v }
                }
                (Argument::Uint(v), ArgumentType::Uint) => {
                    size += 4;
                    ffi::wl_argument { u: *v }
                }
                (Argument::Str(s), ArgumentType::Str(allow)) => match s {
                    None if *allow == AllowNull::No => return Err(SendError::Encode(WireError::NullNotAllowed { index })),
                    None => {
                        size += 4;
                        ffi::wl_argument { s: ptr::null() }
                    }
                    Some(s) => {
                        size += 4 + s.as_bytes_with_nul().len().div_ceil(4) * 4;
                        ffi::wl_argument { s: s.as_ptr() }
                    }
                },
                (Argument::Object(id), ArgumentType::Object(allow)) => {
                    size += 4;
                    if id.is_null() {
                        if *allow == AllowNull::No {
                            return Err(SendError::Encode(WireError::NullNotAllowed { index }));
                        }
                        ffi::wl_argument { o: ptr::null_mut() }
                    } else {
                        ffi::wl_argument { o: object_arg(client, key, index, id)?.cast() }
                    }
                }
                (Argument::NewId(id), ArgumentType::NewId) => {
                    size += 4;
                    if id.is_null() {
                        return Err(SendError::Encode(WireError::NullNotAllowed { index }));
                    }
                    ffi::wl_argument { o: object_arg(client, key, index, id)?.cast() }
                }
                (Argument::Array(a), ArgumentType::Array) => {
                    size += 4 + a.len().div_ceil(4) * 4;
                    let at: *mut ffi::wl_array = &mut arrays[next_array];
                    next_array += 1;
                    ffi::wl_argument { a: at }
                }
                (Argument::Fd(fd), ArgumentType::Fd) => ffi::wl_argument { h: fd.as_raw_fd() },
                _ => return Err(SendError::Encode(WireError::ArgumentKind { index })),
            };
            args.push(value);
        }
        if size > wire::MAX_MESSAGE_SIZE {
            return Err(SendError::Encode(WireError::TooLarge { size }));
        }
        let ptr = sender.ptr;
        // SAFETY: the resource is live; `args` matches the event's signature
        // in count and types, and what it points to (strings, arrays,
        // descriptors, resources of the same client) outlives the call.
        unsafe { ffi::wl_resource_post_event_array(ptr, u32::from(msg.opcode), args.as_mut_ptr()) };
        drop(arrays);
        if desc.is_destructor {
            destroy(&self.inner, &mut state, &msg.sender_id);
        }
        absorb(&self.inner, &mut state);
        Ok(())
    }

    // ----- globals -----

    /// A new global, announced at once to every registry that may see it.
    /// An interface whose descriptor has no C tables, or a version its
    /// table does not have, makes no global (and a line through the
    /// library's log): binds of the name then fail.
    pub fn create_global(
        &self,
        interface: &'static Interface,
        version: u32,
        data: Arc<dyn Any + Send + Sync>,
        handler: DispatchTable,
        filter: Option<GlobalFilter>,
    ) -> GlobalId {
        let mut state = self.lock();
        let name = state.next_global;
        state.next_global += 1;
        let table = match c_table(interface) {
            Ok(table) if version >= 1 && version <= table.version as u32 => table,
            Ok(table) => {
                log::message(Side::Server, format_args!("no global {}: version {version} is not in its C table (version {})", interface.name, table.version));
                return GlobalId::from_name(name);
            }
            Err(_) => return GlobalId::from_name(name),
        };
        let rec = Box::into_raw(Box::new(GlobalRec { inner: Arc::as_ptr(&self.inner), name, interface, data, handler, filter }));
        lock(&self.inner.global_recs).insert(rec as usize);
        lock(&self.inner.global_interfaces).push(interface);
        // SAFETY: the display is live, the table static; `rec` lives until
        // the global is destroyed.
        let ptr = unsafe { ffi::wl_global_create(self.inner.display, table, version as c_int, rec.cast(), bind_global) };
        if ptr.is_null() {
            log::message(Side::Server, format_args!("no global {}: wl_global_create failed", interface.name));
            lock(&self.inner.global_recs).remove(&(rec as usize));
            // SAFETY: the C library did not keep it.
            drop(unsafe { Box::from_raw(rec) });
            return GlobalId::from_name(name);
        }
        state.globals.insert(name, Global { ptr, rec, version, enabled: true });
        absorb(&self.inner, &mut state);
        GlobalId::from_name(name)
    }

    /// Tells every registry that may see the global that it is gone. Binds
    /// that were in flight still succeed, until [`Handle::remove_global`].
    pub fn disable_global(&self, global: GlobalId) {
        let mut state = self.lock();
        let Some(g) = state.globals.get_mut(&global.name()) else { return };
        if !g.enabled {
            return;
        }
        g.enabled = false;
        // SAFETY: the global is live.
        unsafe { ffi::wl_global_remove(g.ptr) };
    }

    /// Disables the global if it is not yet, and forgets it: a bind of its
    /// name is then a protocol error.
    pub fn remove_global(&self, global: GlobalId) {
        let mut state = self.lock();
        let Some(g) = state.globals.remove(&global.name()) else { return };
        // SAFETY: the global is live; its record is freed after it.
        unsafe {
            if g.enabled {
                ffi::wl_global_remove(g.ptr);
            }
            ffi::wl_global_destroy(g.ptr);
            lock(&self.inner.global_recs).remove(&(g.rec as usize));
            drop(Box::from_raw(g.rec));
        }
    }

    /// What the handle knows about a global.
    pub fn global_info(&self, global: GlobalId) -> Result<GlobalInfo, InvalidId> {
        let state = self.lock();
        let g = state.globals.get(&global.name()).ok_or(InvalidId)?;
        // SAFETY: the record lives as long as the global.
        let interface = unsafe { (*g.rec).interface };
        Ok(GlobalInfo { interface, version: g.version, enabled: g.enabled })
    }

    // ----- I/O -----

    /// Lets the C library read what the clients sent (without blocking)
    /// and decode it. Then call [`Handle::next_incoming`] until it gives
    /// `None`.
    pub fn read_clients(&self) -> io::Result<()> {
        let mut state = self.lock();
        // SAFETY: the event loop is live; the callbacks it runs take no
        // lock that is held here.
        let ret = unsafe { ffi::wl_event_loop_dispatch(self.inner.event_loop, 0) };
        // No wake-up for what it decoded: the caller takes it all with
        // `next_incoming` now (as on the wire backend), and `wait` sees it.
        take_seen(&self.inner, &mut state);
        if ret < 0 {
            let error = io::Error::last_os_error();
            if error.kind() != io::ErrorKind::Interrupted {
                return Err(error);
            }
        }
        Ok(())
    }

    /// Waits until the display's descriptor is readable, or `timeout`.
    pub fn wait(&self, timeout: Option<Duration>) -> io::Result<bool> {
        if !self.lock().queue.is_empty() {
            return Ok(true);
        }
        crate::socket::wait(self.as_fd(), true, false, timeout)
    }

    /// Sends what waits for each client, as far as the sockets take it, and
    /// ends the clients that were sent an error.
    pub fn flush_clients(&self) {
        let mut state = self.lock();
        // SAFETY: the display is live.
        unsafe { ffi::wl_display_flush_clients(self.inner.display) };
        let closing: Vec<*mut ffi::wl_client> =
            state.clients.values().filter(|c| c.closing.is_some() && !c.gone).map(|c| c.ptr).collect();
        for ptr in closing {
            // SAFETY: the client is live (not gone); destroying it flushes
            // what it can of its output first.
            unsafe { ffi::wl_client_destroy(ptr) };
        }
        absorb(&self.inner, &mut state);
    }

    /// The next thing for the program, in the order the C library decoded
    /// it: a request, a bind, a destruction or a disconnection.
    pub fn next_incoming(&self) -> Option<Incoming> {
        let mut state = self.lock();
        finish_pending(&self.inner, &mut state);
        loop {
            let Some(queued) = state.queue.pop_front() else {
                // All handed out: the wake-up is spent.
                wake_read(&self.inner);
                return None;
            };
            match queued {
                Queued::Request { key, msg, created, destructor } => {
                    let Some(client) = state.clients.get(&key) else { continue };
                    if client.closing.is_some() || client.killed.is_some() {
                        continue;
                    }
                    let target = lookup_in(client, &msg.sender_id).ok();
                    let handler = match target {
                        // Sent while the server destroyed the object: dropped.
                        Some(o) if !o.alive && !client.gone => continue,
                        Some(Object { data: Some((_, handler)), .. }) => *handler,
                        _ => {
                            let message = format!("invalid arguments for {}: object has no handler", msg.sender_id);
                            post_display_error(&self.inner, &mut state, key, display::ERROR_INVALID_METHOD, &message);
                            continue;
                        }
                    };
                    let client_data = client.data.clone();
                    let destroy = destructor.then(|| msg.sender_id.clone());
                    state.pending = Some(Pending { key, created: created.clone(), destroy });
                    return Some(Incoming::Request { client: ClientId::from_key(key), client_data, msg, handler, created });
                }
                Queued::Sync { key, callback, serial } => {
                    let Some(client) = state.clients.get(&key) else { continue };
                    if client.gone || client.closing.is_some() || client.killed.is_some() {
                        continue;
                    }
                    let mut done = [ffi::wl_argument { u: serial }];
                    // SAFETY: the callback lives as long as its client (it
                    // has no requests), which is live.
                    unsafe {
                        ffi::wl_resource_post_event_array(callback, 0, done.as_mut_ptr());
                        ffi::wl_resource_destroy(callback);
                    }
                    absorb(&self.inner, &mut state);
                }
                Queued::Ready(incoming) => {
                    match &incoming {
                        Incoming::Bind { client, object, .. } => {
                            let Some(c) = state.clients.get(&client.key()) else { continue };
                            if c.closing.is_some() || c.killed.is_some() {
                                continue;
                            }
                            let mut created = SmallVec::new();
                            created.push(object.clone());
                            state.pending = Some(Pending { key: client.key(), created, destroy: None });
                        }
                        Incoming::Disconnected { client, .. } => {
                            state.clients.remove(&client.key());
                        }
                        _ => {}
                    }
                    return Some(incoming);
                }
            }
        }
    }
}

/// Says that a descriptor has no C tables, through the library's log.
fn no_tables(interface: &Interface) {
    log::message(
        Side::Server,
        format_args!("interface {} has no C tables (generate its descriptors with them to use it on the C backend)", interface.name),
    );
}

/// The C table of a descriptor; a descriptor without one is refused with a
/// line through the library's log.
fn c_table(interface: &'static Interface) -> Result<&'static crate::protocol::wl_interface, InvalidId> {
    interface.c_ptr.ok_or_else(|| {
        no_tables(interface);
        InvalidId
    })
}

fn lookup<'s>(state: &'s State, id: &ObjectId) -> Result<&'s Object, InvalidId> {
    lookup_in(state.clients.get(&id.owner).ok_or(InvalidId)?, id)
}

fn lookup_mut<'s>(state: &'s mut State, id: &ObjectId) -> Result<&'s mut Object, InvalidId> {
    let o = state.clients.get_mut(&id.owner).and_then(|c| c.objects.get_mut(&id.id));
    o.filter(|o| id.names(o.serial, o.interface)).ok_or(InvalidId)
}

fn lookup_in<'c>(client: &'c Client, id: &ObjectId) -> Result<&'c Object, InvalidId> {
    client.objects.get(&id.id).filter(|o| id.names(o.serial, o.interface)).ok_or(InvalidId)
}

/// The resource behind an object argument of an event: a live object of
/// the same client.
fn object_arg(client: &Client, key: u32, index: usize, id: &ObjectId) -> Result<*mut ffi::wl_resource, SendError> {
    match lookup_in(client, id) {
        Ok(o) if id.owner == key && o.alive => Ok(o.ptr),
        _ => Err(SendError::ForeignObject { index, object: id.clone() }),
    }
}

/// Destroys a live object: the report of it is queued at once, then the C
/// library frees the resource.
fn destroy(inner: &Inner, state: &mut State, id: &ObjectId) {
    let Some(client) = state.clients.get_mut(&id.owner) else { return };
    let Some(o) = client.objects.get_mut(&id.id) else { return };
    if !o.alive || o.serial != id.serial {
        return;
    }
    o.alive = false;
    let ptr = o.ptr;
    let data = o.data.clone();
    if id.id >= SERVER_ID_START {
        client.objects.remove(&id.id);
    }
    if let Some((data, handler)) = data {
        state.queue.push_back(Queued::Ready(Incoming::Destroyed { client: ClientId::from_key(id.owner), object: id.clone(), data, handler }));
        wake(inner);
    }
    // SAFETY: the resource was alive; its destroy listener sees it as dead.
    unsafe { ffi::wl_resource_destroy(ptr) };
    absorb(inner, state);
}

/// After the program handled a request or bind: each object it created
/// must have been initialised; a destructor request destroys its object.
fn finish_pending(inner: &Inner, state: &mut State) {
    let Some(pending) = state.pending.take() else { return };
    if state.clients.get(&pending.key).is_none_or(|c| c.closing.is_some() || c.killed.is_some()) {
        return;
    }
    for id in &pending.created {
        let uninit = lookup(state, id).is_ok_and(|o| o.alive && o.data.is_none());
        if uninit {
            let message = format!("{id} was created but the server did not initialise it");
            log::message(Side::Server, format_args!("{}: {message}", ClientId::from_key(pending.key)));
            post_error_on(inner, state, id, display::ERROR_IMPLEMENTATION, &message);
            return;
        }
    }
    if let Some(id) = pending.destroy {
        destroy(inner, state, &id);
    }
}

/// Posts an error about a live object of ours.
fn post_error_on(inner: &Inner, state: &mut State, id: &ObjectId, code: u32, message: &str) {
    let Ok(o) = lookup(state, id) else { return };
    let ptr = o.ptr;
    let text = CString::new(message.replace('\0', " ")).unwrap_or_default();
    // SAFETY: the resource is live (its client is not gone: checked by the
    // callers); the format takes one string.
    unsafe { ffi::wl_resource_post_error(ptr, code, c"%s".as_ptr(), text.as_ptr()) };
    absorb(inner, state);
}

/// Posts an error about the display object of client `key`.
fn post_display_error(inner: &Inner, state: &mut State, key: u32, code: u32, message: &str) {
    let Some(client) = state.clients.get(&key) else { return };
    if client.gone || client.closing.is_some() {
        return;
    }
    // SAFETY: the client is live.
    unsafe { post_display_error_raw(client.ptr, code, message) };
    absorb(inner, state);
}

/// Posts an error about the display object of a live client.
///
/// # Safety
/// `client` must be live.
unsafe fn post_display_error_raw(client: *mut ffi::wl_client, code: u32, message: &str) {
    let text = CString::new(message.replace('\0', " ")).unwrap_or_default();
    // SAFETY: the caller promises a live client; it always has its display
    // object.
    unsafe {
        let display = ffi::wl_client_get_object(client, DISPLAY_ID);
        if !display.is_null() {
            ffi::wl_resource_post_error(display, code, c"%s".as_ptr(), text.as_ptr());
        }
    }
}

/// Makes the display's descriptor readable: something waits to be
/// reported. Written once until it is read.
fn wake(inner: &Inner) {
    if inner.woken.swap(true, Ordering::Relaxed) {
        return;
    }
    let one = 1u64.to_ne_bytes();
    // SAFETY: writes 8 bytes from a buffer of 8; non-blocking (a full
    // counter means it is readable already).
    let _ = unsafe { libc::write(inner.wake.as_raw_fd(), one.as_ptr().cast(), 8) };
}

/// Spends the wake-up, if there is one.
fn wake_read(inner: &Inner) {
    if !inner.woken.swap(false, Ordering::Relaxed) {
        return;
    }
    let mut count = [0u8; 8];
    // SAFETY: reads 8 bytes into a buffer of 8; non-blocking.
    let _ = unsafe { libc::read(inner.wake.as_raw_fd(), count.as_mut_ptr().cast(), 8) };
}

unsafe extern "C" fn wake_source(_fd: c_int, _mask: u32, data: *mut c_void) -> c_int {
    // SAFETY: the data is our `Inner`: the source is removed before it
    // goes, and the loop runs only inside its calls.
    wake_read(unsafe { &*(data as *const Inner) });
    0
}

/// Takes what the callbacks saw into the state, and makes the display's
/// descriptor readable if something waits to be handed out.
fn absorb(inner: &Inner, state: &mut State) {
    if take_seen(inner, state) && !state.queue.is_empty() {
        wake(inner);
    }
}

/// Takes what the callbacks saw into the state; whether there was
/// anything.
fn take_seen(inner: &Inner, state: &mut State) -> bool {
    if !inner.seen_some.load(Ordering::Acquire) {
        return false;
    }
    let mut seen = std::mem::take(&mut state.spare);
    {
        let mut guard = lock(&inner.seen);
        inner.seen_some.store(false, Ordering::Release);
        std::mem::swap(&mut *guard, &mut seen);
    }
    if seen.is_empty() {
        state.spare = seen;
        return false;
    }
    for event in seen.drain(..) {
        match event {
            Seen::ClientNew { key, ptr } => {
                state.clients.insert(
                    key,
                    Client { ptr, data: Arc::new(()), objects: IdMap::default(), closing: None, killed: None, gone: false },
                );
            }
            Seen::ClientGone { key } => {
                let Some(client) = state.clients.get_mut(&key) else { continue };
                if client.gone {
                    continue;
                }
                client.gone = true;
                client.ptr = ptr::null_mut();
                let mut ids: Vec<u32> = client.objects.iter().filter(|(_, o)| o.alive).map(|(id, _)| *id).collect();
                ids.sort_unstable();
                for id in ids {
                    let Some(o) = client.objects.get_mut(&id) else { continue };
                    o.alive = false;
                    o.ptr = ptr::null_mut();
                    if let Some((data, handler)) = o.data.clone() {
                        let object = ObjectId::new(id, o.serial, key, o.interface);
                        state.queue.push_back(Queued::Ready(Incoming::Destroyed { client: ClientId::from_key(key), object, data, handler }));
                    }
                }
                let reason = match (&client.closing, &client.killed) {
                    (Some(error), _) => DisconnectReason::ProtocolError(error.clone()),
                    (None, Some(reason)) => reason.clone(),
                    (None, None) => DisconnectReason::ConnectionClosed,
                };
                let client_data = client.data.clone();
                state.queue.push_back(Queued::Ready(Incoming::Disconnected { client: ClientId::from_key(key), client_data, reason }));
            }
            Seen::ResourceNew { key, id, serial, interface, version, ptr } => {
                if let Some(client) = state.clients.get_mut(&key) {
                    client.objects.insert(id, Object { ptr, serial, interface, version, alive: true, data: None });
                }
            }
            Seen::ResourceGone { key, id, serial } => {
                let Some(client) = state.clients.get_mut(&key) else { continue };
                let Some(o) = client.objects.get_mut(&id) else { continue };
                if o.serial != serial || !o.alive {
                    continue;
                }
                // Destroyed by C code, or by the C library for its client.
                o.alive = false;
                o.ptr = ptr::null_mut();
                if let Some((data, handler)) = o.data.clone() {
                    let object = ObjectId::new(id, serial, key, o.interface);
                    state.queue.push_back(Queued::Ready(Incoming::Destroyed { client: ClientId::from_key(key), object, data, handler }));
                }
                if id >= SERVER_ID_START {
                    client.objects.remove(&id);
                }
            }
            Seen::Request { key, msg, created, destructor } => {
                state.queue.push_back(Queued::Request { key, msg, created, destructor });
            }
            Seen::Bind { key, global, object, data, handler } => {
                let (client, client_data) = match state.clients.get(&key) {
                    Some(c) => (ClientId::from_key(key), c.data.clone()),
                    None => continue,
                };
                state.queue.push_back(Queued::Ready(Incoming::Bind {
                    client,
                    client_data,
                    global: GlobalId::from_name(global),
                    object,
                    global_data: data,
                    handler,
                }));
            }
            Seen::ErrorSent { key, error } => {
                if let Some(client) = state.clients.get_mut(&key) {
                    client.closing.get_or_insert(error);
                }
            }
            Seen::Sync { key, callback, serial } => state.queue.push_back(Queued::Sync { key, callback, serial }),
        }
    }
    state.spare = seen;
    true
}

fn null_link() -> ffi::wl_list {
    ffi::wl_list { prev: ptr::null_mut(), next: ptr::null_mut() }
}

fn saw(inner: *const Inner, event: Seen) {
    // SAFETY: the callbacks are only called while the display exists, and
    // `Inner` destroys the display before anything else of it goes.
    let inner = unsafe { &*inner };
    let mut seen = lock(&inner.seen);
    seen.push(event);
    inner.seen_some.store(true, Ordering::Release);
}

/// The record of one of our clients, or null.
///
/// # Safety
/// `client` must be live.
unsafe fn client_rec(client: *mut ffi::wl_client) -> *mut ClientRec {
    // SAFETY: the caller promises a live client; the listener found is the
    // first field of a `ClientRec`.
    unsafe { ffi::wl_client_get_destroy_listener(client, client_destroyed).cast() }
}

/// The record of a resource we track, or null.
///
/// # Safety
/// `resource` must be live.
unsafe fn resource_rec(resource: *mut ffi::wl_resource) -> *mut ResourceRec {
    // SAFETY: the caller promises a live resource; the listener found is
    // the first field of a `ResourceRec`.
    unsafe { ffi::wl_resource_get_destroy_listener(resource, resource_destroyed).cast() }
}

/// Tracks a resource: its record and destroy listener, and, for one of
/// ours, the dispatcher. Gives its protocol id.
///
/// # Safety
/// `ptr` must be live and not yet tracked.
unsafe fn track(
    inner: &Inner,
    ptr: *mut ffi::wl_resource,
    key: u32,
    serial: u32,
    interface: &'static Interface,
    version: u32,
    dispatch: bool,
) -> u32 {
    // SAFETY: the caller promises a live resource; the record lives until
    // its destroy listener frees it.
    unsafe {
        let id = ffi::wl_resource_get_id(ptr);
        let rec = Box::into_raw(Box::new(ResourceRec {
            listener: ffi::wl_listener { link: null_link(), notify: resource_destroyed },
            inner,
            key,
            id,
            serial,
            interface,
            version,
        }));
        ffi::wl_resource_add_destroy_listener(ptr, &mut (*rec).listener);
        if dispatch {
            ffi::wl_resource_set_dispatcher(ptr, dispatch_request, inner as *const Inner as *const c_void, ptr::null_mut(), None);
        }
        id
    }
}

unsafe extern "C" fn client_created(listener: *mut ffi::wl_listener, data: *mut c_void) {
    // SAFETY: the listener is the first field of the display's
    // `CreatedListener`; `data` is the new, live client.
    unsafe {
        let inner = (*listener.cast::<CreatedListener>()).inner;
        let key = (*inner).next_client.fetch_add(1, Ordering::Relaxed);
        let client: *mut ffi::wl_client = data.cast();
        let rec = Box::into_raw(Box::new(ClientRec {
            listener: ffi::wl_listener { link: null_link(), notify: client_destroyed },
            inner,
            key,
            data: Mutex::new(Arc::new(())),
            display: ptr::null(),
        }));
        ffi::wl_client_add_destroy_listener(client, &mut (*rec).listener);
        take_display(client, rec);
        saw(inner, Seen::ClientNew { key, ptr: client });
    }
}

/// Puts our dispatcher on a new client's display object, so that the
/// answer of a `wl_display.sync` waits for the requests before it, which
/// the program handles after the C library has decoded them all;
/// `get_registry` goes on to the library's own implementation. A display
/// object that does not look as expected is left to the library (its
/// syncs are then answered at once).
///
/// # Safety
/// `client` must be live and `rec` its record.
unsafe fn take_display(client: *mut ffi::wl_client, rec: *mut ClientRec) {
    // SAFETY: a resource starts with `struct wl_object` (interface,
    // implementation, id), followed by the destroy function: a layout that
    // the library's headers made public and kept. The implementation read
    // is confirmed by the library itself before anything is changed.
    unsafe {
        let display = ffi::wl_client_get_object(client, DISPLAY_ID);
        if display.is_null() {
            return;
        }
        let words = display as *const *const c_void;
        let implementation = *words.add(1);
        let destroy = *(words.add(3) as *const Option<ffi::wl_resource_destroy_func_t>);
        if implementation.is_null()
            || ffi::wl_resource_instance_of(display, &raw const ffi::wl_display_interface, implementation) == 0
        {
            log::message(Side::Server, format_args!("the C library's display object is not as expected: syncs are answered at once"));
            return;
        }
        (*rec).display = implementation.cast();
        let data = ffi::wl_resource_get_user_data(display);
        ffi::wl_resource_set_dispatcher(display, dispatch_display, (*rec).inner.cast(), data, destroy);
    }
}

/// A request to a client's display object.
unsafe extern "C" fn dispatch_display(
    implementation: *const c_void,
    target: *mut c_void,
    opcode: u32,
    _message: *const crate::protocol::wl_message,
    args: *mut ffi::wl_argument,
) -> c_int {
    let inner = implementation as *const Inner;
    let display: *mut ffi::wl_resource = target.cast();
    // SAFETY: the C library calls this for the live display object of a
    // live client of ours, with the new id of `sync` or `get_registry`.
    unsafe {
        let client = ffi::wl_resource_get_client(display);
        let rec = client_rec(client);
        if rec.is_null() || (*rec).display.is_null() {
            return 0;
        }
        let id = (*args).n;
        let serial = (*inner).display_serial.fetch_add(1, Ordering::Relaxed).wrapping_add(1);
        if u16::try_from(opcode) == Ok(display::REQ_GET_REGISTRY) {
            ((*(*rec).display).get_registry)(client, display, id);
            return 0;
        }
        let callback = ffi::wl_resource_create(client, &raw const ffi::wl_callback_interface, 1, id);
        if callback.is_null() {
            ffi::wl_client_post_no_memory(client);
            return 0;
        }
        saw(inner, Seen::Sync { key: (*rec).key, callback, serial });
    }
    0
}

unsafe extern "C" fn client_destroyed(listener: *mut ffi::wl_listener, _data: *mut c_void) {
    // SAFETY: the listener is the first field of a `ClientRec` made by
    // `client_created`, called once, as the client goes.
    unsafe {
        let rec = Box::from_raw(listener.cast::<ClientRec>());
        ffi::wl_list_remove(&mut (*listener).link);
        saw(rec.inner, Seen::ClientGone { key: rec.key });
    }
}

unsafe extern "C" fn resource_destroyed(listener: *mut ffi::wl_listener, _data: *mut c_void) {
    // SAFETY: the listener is the first field of a `ResourceRec` made by
    // `track`, called once, as the resource goes.
    unsafe {
        ffi::wl_list_remove(&mut (*listener).link);
        let rec = Box::from_raw(listener.cast::<ResourceRec>());
        saw(rec.inner, Seen::ResourceGone { key: rec.key, id: rec.id, serial: rec.serial });
    }
}

/// Whether a client sees a global: our globals ask their filter.
unsafe extern "C" fn global_filter(client: *const ffi::wl_client, global: *const ffi::wl_global, data: *mut c_void) -> bool {
    let inner = data as *const Inner;
    // SAFETY: the display calls this with live objects while `Inner`
    // exists; a global's data is one of our records only if it is in the
    // set of them.
    unsafe {
        let rec = ffi::wl_global_get_user_data(global) as *const GlobalRec;
        if !lock(&(*inner).global_recs).contains(&(rec as usize)) {
            return true;
        }
        let Some(filter) = &(*rec).filter else { return true };
        let crec = client_rec(client as *mut ffi::wl_client);
        if crec.is_null() {
            return true;
        }
        let client_data = lock(&(*crec).data).clone();
        filter(ClientId::from_key((*crec).key), &client_data)
    }
}

/// A client bound one of our globals: its resource is made at once.
unsafe extern "C" fn bind_global(client: *mut ffi::wl_client, data: *mut c_void, version: u32, id: u32) {
    // SAFETY: `data` is the `GlobalRec` of a live global, `client` live;
    // the C library checked the version against the global's.
    unsafe {
        let rec = &*(data as *const GlobalRec);
        let inner = &*rec.inner;
        let crec = client_rec(client);
        let Some(table) = rec.interface.c_ptr else { return };
        if crec.is_null() {
            return;
        }
        let key = (*crec).key;
        let ptr = ffi::wl_resource_create(client, table, version as c_int, id);
        if ptr.is_null() {
            ffi::wl_client_post_no_memory(client);
            return;
        }
        let serial = inner.serial.fetch_add(1, Ordering::Relaxed);
        track(inner, ptr, key, serial, rec.interface, version, true);
        saw(inner, Seen::ResourceNew { key, id, serial, interface: rec.interface, version, ptr });
        let object = ObjectId::new(id, serial, key, rec.interface);
        saw(inner, Seen::Bind { key, global: rec.name, object, data: rec.data.clone(), handler: rec.handler });
    }
}

/// Catches the errors sent to clients, by us or by the C library itself,
/// for the reason of their disconnection.
unsafe extern "C" fn protocol_logger(data: *mut c_void, direction: c_int, message: *const ffi::wl_protocol_logger_message) {
    // SAFETY: the data is our `Inner`, alive while its display is.
    if log::protocol_log(Side::Server) && !unsafe { (*(data as *const Inner)).c_prints_log } {
        // SAFETY: as below.
        unsafe { log_message(direction, &*message) };
    }
    if direction != ffi::WL_PROTOCOL_LOGGER_EVENT {
        return;
    }
    // SAFETY: the C library hands a live message of a live resource; an
    // error event has the arguments (object, uint, string).
    unsafe {
        let m = &*message;
        if m.message_opcode != 0 || m.arguments_count != 3 || ffi::wl_resource_get_id(m.resource) != DISPLAY_ID {
            return;
        }
        if CStr::from_ptr(ffi::wl_resource_get_class(m.resource)).to_bytes() != b"wl_display" {
            return;
        }
        let crec = client_rec(ffi::wl_resource_get_client(m.resource));
        if crec.is_null() {
            return;
        }
        let args = std::slice::from_raw_parts(m.arguments, 3);
        let object: *mut ffi::wl_resource = args[0].o.cast();
        let (object_id, object_interface) = if object.is_null() {
            (0, String::new())
        } else {
            (ffi::wl_resource_get_id(object), CStr::from_ptr(ffi::wl_resource_get_class(object)).to_string_lossy().into_owned())
        };
        let text = if args[2].s.is_null() { String::new() } else { CStr::from_ptr(args[2].s).to_string_lossy().into_owned() };
        let error = ProtocolError { object_interface, object_id, code: args[1].u, message: text };
        saw(data as *const Inner, Seen::ErrorSent { key: (*crec).key, error });
    }
}

/// The descriptor of a resource for the log: ours, or the core one of the
/// objects the C library serves itself.
///
/// # Safety
/// `resource` must be live.
unsafe fn logged_interface(resource: *mut ffi::wl_resource) -> Option<&'static Interface> {
    // SAFETY: the caller promises a live resource.
    unsafe {
        let rec = resource_rec(resource);
        if !rec.is_null() {
            return Some((*rec).interface);
        }
        let class = CStr::from_ptr(ffi::wl_resource_get_class(resource));
        [&crate::core::WL_DISPLAY_INTERFACE, &crate::core::WL_REGISTRY_INTERFACE, &crate::core::WL_CALLBACK_INTERFACE]
            .into_iter()
            .find(|i| i.name.as_bytes() == class.to_bytes())
    }
}

/// An object as the log names it: id and interface.
type LoggedObject = (u32, Option<&'static str>);

/// Logs a message the C library receives (a request) or sends (an event),
/// in the wire backend's form, through the library's log.
///
/// # Safety
/// `m` must be a message the C library hands its protocol logger.
unsafe fn log_message(direction: c_int, m: &ffi::wl_protocol_logger_message) {
    let kind = if direction == ffi::WL_PROTOCOL_LOGGER_EVENT { log::Kind::Sent } else { log::Kind::Received };
    // SAFETY: the C library hands a live resource and the arguments of
    // the message as its table describes them.
    unsafe {
        let id = ffi::wl_resource_get_id(m.resource);
        let opcode = m.message_opcode as u16;
        let Some(interface) = logged_interface(m.resource) else {
            let class = CStr::from_ptr(ffi::wl_resource_get_class(m.resource)).to_string_lossy();
            log::protocol_header(Side::Server, kind, &class, id, None, opcode);
            return;
        };
        let descs = if kind == log::Kind::Sent { interface.events } else { interface.requests };
        let desc = descs.get(usize::from(opcode));
        let count = usize::try_from(m.arguments_count).unwrap_or(0);
        let Some(desc) = desc.filter(|d| d.signature.len() == count && !m.arguments.is_null()) else {
            log::protocol_header(Side::Server, kind, interface.name, id, desc, opcode);
            return;
        };
        let named = |o: *mut c_void| -> LoggedObject {
            let o: *mut ffi::wl_resource = o.cast();
            if o.is_null() {
                (0, None)
            } else {
                (ffi::wl_resource_get_id(o), logged_interface(o).map(|i| i.name))
            }
        };
        let c_args = std::slice::from_raw_parts(m.arguments, count);
        let mut args: SmallVec<[Argument<LoggedObject, BorrowedFd<'_>>; INLINE_ARGS]> = SmallVec::new();
        for (ty, arg) in desc.signature.iter().zip(c_args) {
            args.push(match ty {
                ArgumentType::Int => Argument::Int(arg.i),
                ArgumentType::Uint => Argument::Uint(arg.u),
                ArgumentType::Fixed => Argument::Fixed(arg.f),
                ArgumentType::Str(_) if arg.s.is_null() => Argument::Str(None),
                ArgumentType::Str(_) => Argument::Str(Some(Box::new(CStr::from_ptr(arg.s).to_owned()))),
                ArgumentType::Object(_) => Argument::Object(named(arg.o)),
                // A request carries the new id, an event the new resource.
                ArgumentType::NewId if kind == log::Kind::Received => Argument::NewId((arg.n, None)),
                ArgumentType::NewId => Argument::NewId(named(arg.o)),
                ArgumentType::Array if arg.a.is_null() => Argument::Array(Box::default()),
                ArgumentType::Array => Argument::Array(Box::new(vec![0; (*arg.a).size])),
                ArgumentType::Fd => Argument::Fd(BorrowedFd::borrow_raw(arg.h)),
            });
        }
        log::protocol_message(Side::Server, kind, interface.name, id, desc, &args, |&(id, interface)| log::Named { id, interface });
    }
}

/// A request for one of our resources: decoded into a message record, the
/// resources of its new ids made at once.
unsafe extern "C" fn dispatch_request(
    implementation: *const c_void,
    target: *mut c_void,
    opcode: u32,
    message: *const crate::protocol::wl_message,
    args: *mut ffi::wl_argument,
) -> c_int {
    let inner = implementation as *const Inner;
    let resource: *mut ffi::wl_resource = target.cast();
    // SAFETY: the C library calls this for a live resource of ours, with
    // the arguments of request `opcode` as its table describes them.
    unsafe {
        let rec = resource_rec(resource);
        if rec.is_null() {
            return 0;
        }
        let rec = &*rec;
        let client = ffi::wl_resource_get_client(resource);
        let interface = rec.interface;
        let fail = |why: String| {
            post_display_error_raw(client, display::ERROR_INVALID_METHOD, &why);
        };
        let Some(desc) = interface.requests.get(opcode as usize) else {
            fail(format!("invalid method {opcode}, object {}@{}", interface.name, rec.id));
            return 0;
        };
        // The arguments are laid out as the C table says: it must agree
        // with the descriptor (both are generated together).
        if message.is_null() || c_arg_count(CStr::from_ptr((*message).signature)) != desc.signature.len() {
            fail(format!("request {}@{}.{}: the C table and the descriptor disagree", interface.name, rec.id, desc.name));
            return 0;
        }
        let c_args = std::slice::from_raw_parts(args, desc.signature.len());
        let mut out: SmallVec<[Argument<ObjectId, OwnedFd>; INLINE_ARGS]> = SmallVec::with_capacity(c_args.len());
        let mut created: SmallVec<[ObjectId; 1]> = SmallVec::new();
        let mut made: SmallVec<[*mut ffi::wl_resource; 1]> = SmallVec::new();
        let mut object_index = 0;
        let mut failure = None;
        for (index, (ty, arg)) in desc.signature.iter().zip(c_args).enumerate() {
            let value = match ty {
                ArgumentType::Int => Argument::Int(arg.i),
                ArgumentType::Uint => Argument::Uint(arg.u),
                ArgumentType::Fixed => Argument::Fixed(arg.f),
                ArgumentType::Str(_) => {
                    if arg.s.is_null() {
                        Argument::Str(None)
                    } else {
                        Argument::Str(Some(Box::new(CStr::from_ptr(arg.s).to_owned())))
                    }
                }
                ArgumentType::Array => {
                    let a = &*arg.a;
                    let bytes = if a.size == 0 { Vec::new() } else { std::slice::from_raw_parts(a.data as *const u8, a.size).to_vec() };
                    Argument::Array(Box::new(bytes))
                }
                ArgumentType::Fd => Argument::Fd(OwnedFd::from_raw_fd(arg.h as RawFd)),
                ArgumentType::Object(_) => {
                    let expected = desc.arg_interfaces.get(object_index).copied().unwrap_or(&ANONYMOUS_INTERFACE);
                    object_index += 1;
                    let o: *mut ffi::wl_resource = arg.o.cast();
                    if o.is_null() {
                        Argument::Object(ObjectId::null())
                    } else {
                        Argument::Object(object_of(&*inner, o, rec.key, expected))
                    }
                }
                ArgumentType::NewId => {
                    let id = arg.n;
                    let (child, version) = match desc.child_interface {
                        Some(child) => (child, rec.version),
                        None => {
                            let roots = lock(&(*inner).global_interfaces).clone();
                            match untyped_new_id(roots, &out, index) {
                                Ok(found) => found,
                                Err(why) => {
                                    failure = Some(format!("new id {id}: {why}"));
                                    break;
                                }
                            }
                        }
                    };
                    let Some(table) = child.c_ptr else {
                        failure = Some(format!("new id {id}: interface {} has no C tables", child.name));
                        no_tables(child);
                        break;
                    };
                    let ptr = ffi::wl_resource_create(client, table, version as c_int, id);
                    if ptr.is_null() {
                        ffi::wl_client_post_no_memory(client);
                        failure = Some(String::new());
                        break;
                    }
                    let serial = (*inner).serial.fetch_add(1, Ordering::Relaxed);
                    track(&*inner, ptr, rec.key, serial, child, version, true);
                    made.push(ptr);
                    saw(inner, Seen::ResourceNew { key: rec.key, id, serial, interface: child, version, ptr });
                    let new = ObjectId::new(id, serial, rec.key, child);
                    created.push(new.clone());
                    Argument::NewId(new)
                }
            };
            out.push(value);
        }
        if let Some(why) = failure {
            // Descriptors are the receiver's to close, also those after the
            // argument that failed.
            for (ty, arg) in desc.signature.iter().zip(c_args).skip(out.len()) {
                if *ty == ArgumentType::Fd {
                    drop(OwnedFd::from_raw_fd(arg.h as RawFd));
                }
            }
            for ptr in made {
                ffi::wl_resource_destroy(ptr);
            }
            if !why.is_empty() {
                fail(format!("invalid arguments for {}@{}.{}: {why}", interface.name, rec.id, desc.name));
            }
            return 0;
        }
        let sender = ObjectId::new(rec.id, rec.serial, rec.key, interface);
        saw(inner, Seen::Request { key: rec.key, msg: Message { sender_id: sender, opcode: opcode as u16, args: out }, created, destructor: desc.is_destructor });
    }
    0
}

/// The number of arguments a C signature describes (it also holds the
/// `since` version and `?` for nullable arguments).
fn c_arg_count(signature: &CStr) -> usize {
    signature.to_bytes().iter().filter(|c| !c.is_ascii_digit() && **c != b'?').count()
}

/// The object id of a resource named by a request: one we track, or one
/// that C code made, tracked from now on (without dispatcher).
///
/// # Safety
/// `o` must be live, of client `key`.
unsafe fn object_of(inner: &Inner, o: *mut ffi::wl_resource, key: u32, expected: &'static Interface) -> ObjectId {
    // SAFETY: the caller promises a live resource.
    unsafe {
        let rec = resource_rec(o);
        if !rec.is_null() {
            let rec = &*rec;
            return ObjectId::new(rec.id, rec.serial, rec.key, rec.interface);
        }
        let version = ffi::wl_resource_get_version(o).max(1) as u32;
        let serial = inner.serial.fetch_add(1, Ordering::Relaxed);
        let id = track(inner, o, key, serial, expected, version, false);
        saw(inner, Seen::ResourceNew { key, id, serial, interface: expected, version, ptr: o });
        ObjectId::new(id, serial, key, expected)
    }
}
