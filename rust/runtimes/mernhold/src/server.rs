//! The server side: one display with many clients.
//!
//! A [`Handle`] owns every client connection of a server: per client the
//! socket, an object map, the input and output buffers and the client's
//! data. It also holds the globals and an epoll instance over the client
//! sockets, whose descriptor is what a server's event loop waits on.
//!
//! The handle speaks the core protocol itself: `wl_display.sync` and
//! `get_registry`, and `wl_registry.bind` with its checks. Every other
//! request, every bind, destruction and disconnection comes out of
//! [`Handle::next_incoming`] as an [`Incoming`] for the server library to
//! hand to the program's code. The state sits behind one lock, which is
//! never held while such code runs: `next_incoming` returns with it
//! released, so the code may send events and create objects freely.
//!
//! Errors of a client (malformed bytes, unknown objects or opcodes, bad new
//! ids, missing descriptors, a version too low) end that client with
//! `wl_display.error`; the server and the other clients carry on. The
//! error always goes out before the connection closes (a text too long for
//! one message is cut). What one client may cost the display is bounded by
//! its [`Limits`]: the objects it holds, the bytes and descriptors queued
//! for it (whatever queued them: events of the program, and the display's
//! own answers), the descriptors it sends ahead and the size of one
//! request. A client that stops reading is disconnected once its queue
//! passes the bound, with a line in the log ([`crate::log`]) saying
//! why.
//!
//! A disconnected client is torn down a batch of objects at a time: each
//! round of [`Handle::next_incoming`] reports at most [`TEARDOWN_BATCH`] of
//! its objects destroyed, so that a client that held millions of them does
//! not hold up the others; the display's descriptor stays readable until
//! the last one is reported.

use std::any::Any;
use std::collections::{BTreeMap, VecDeque};
use std::fmt;
use std::io;
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, FromRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::{Arc, Mutex, MutexGuard, Weak};
use std::time::{Duration, Instant};

use smallvec::SmallVec;

use crate::client::ProtocolError;
use crate::core::{display, registry, WL_CALLBACK_INTERFACE, WL_DISPLAY_INTERFACE, WL_REGISTRY_INTERFACE};
use crate::map::{ObjectMap, SERVER_ID_START};
use crate::protocol::{same_interface, AllowNull, Argument, ArgumentType, Interface, Message, MessageDesc, ANONYMOUS_INTERFACE, INLINE_ARGS};
use crate::socket::{self, InBuffer, OutBuffer};
use crate::wire::{self, HEADER_SIZE};
use crate::log::{self, Kind, Named, Side};
use crate::{InvalidId, ObjectId, ObjectInfo};

/// The id of the display object of every client.
pub const DISPLAY_ID: u32 = 1;

/// Unsent bytes of one client at which sending an event flushes at once.
const FLUSH_AT: usize = 64 * 1024;

/// Default bound on the unsent bytes of one client ([`Limits::output_bytes`]).
pub const DEFAULT_OUTPUT_LIMIT: usize = 4 * 1024 * 1024;

/// Objects of a disconnected client reported destroyed in one round of
/// [`Handle::next_incoming`] at most (entries without data of the program's
/// count too).
pub const TEARDOWN_BATCH: usize = 4096;

/// Longest `wl_display.error` text that fits one message beside the
/// object, the code, the string's length and its nul.
const MAX_ERROR_TEXT: usize = wire::MAX_MESSAGE_SIZE - HEADER_SIZE - 12 - 1;

/// What one client may cost a display. Every bound holds per client; a
/// client that passes one is disconnected, the others carry on. Give it to
/// [`Handle::set_limits`]; start from [`Limits::default`]:
///
/// ```
/// let limits = mernhold::server::Limits { objects: 10_000, ..Default::default() };
/// # let _ = limits;
/// ```
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub struct Limits {
    /// Objects a client may hold besides its display: live ones, and
    /// destroyed ones whose id it has not taken again yet. A request that
    /// would create one more ends the client with `wl_display.error`
    /// (`no_memory`) naming the limit. Objects the server creates for its
    /// events count, but are never refused. Default 262 144 (2^18):
    /// clients take freed ids again, so even large programs hold hundreds
    /// to a few thousand objects, while each one costs the server about
    /// 100 bytes and its share of the teardown: the default leaves room
    /// for a client a hundred times larger than those and keeps one client
    /// under about 30 MB.
    pub objects: usize,
    /// Bytes queued for a client and not yet taken by its socket, whatever
    /// queued them: events of the program and the display's own
    /// (`wl_callback.done`, `delete_id`, `wl_registry.global`). Past it
    /// the client is disconnected as not reading. Default 4 MiB; never
    /// below 4096 (one message).
    pub output_bytes: usize,
    /// Descriptors of events queued for a client (each one a duplicate held
    /// open until sent); past it the client is disconnected as not
    /// reading. Default 256.
    pub output_fds: usize,
    /// Descriptors a client may send ahead of the requests that use them;
    /// past it a protocol error. Default 256, at most 500.
    pub input_fds: usize,
    /// Bytes of one request, header included; a longer one is a protocol
    /// error. Default and most 4096 (what the wire format allows); at
    /// least 8 (a header).
    pub message_size: usize,
}

impl Default for Limits {
    fn default() -> Limits {
        Limits {
            objects: 1 << 18,
            output_bytes: DEFAULT_OUTPUT_LIMIT,
            output_fds: 256,
            input_fds: 256,
            message_size: wire::MAX_MESSAGE_SIZE,
        }
    }
}

impl Limits {
    /// The limits as the display applies them: the output bound holds one
    /// message at least, the message size is within the wire's bounds.
    pub(crate) fn clamped(self) -> Limits {
        Limits {
            output_bytes: self.output_bytes.max(wire::MAX_MESSAGE_SIZE),
            message_size: self.message_size.clamp(HEADER_SIZE, wire::MAX_MESSAGE_SIZE),
            // Reading pauses at 512 descriptors waiting: a client past this
            // bound must be told so before.
            input_fds: self.input_fds.min(500),
            ..self
        }
    }
}

/// How long a client that was sent a protocol error has to read it.
const CLOSING_GRACE: Duration = Duration::from_secs(1);

/// Bytes of one client read in one round of [`Handle::read_clients`] (the
/// rest waits in its socket, which stays readable): a client that floods
/// gets its share of a round and no more, so the others wait no longer.
const ROUND_INPUT: usize = 64 * 1024;

/// Epoll events taken in one go.
const EPOLL_BATCH: usize = 64;

/// A type-erased value the server library keeps beside an object or a
/// global: its monomorphised handler functions. It is a static reference, so
/// that attaching it costs nothing.
pub type Handler = &'static (dyn Any + Send + Sync);

/// Decides whether a client sees a global.
pub type GlobalFilter = Arc<dyn Fn(ClientId, &Arc<dyn ClientData>) -> bool + Send + Sync>;

/// Identity of one client of a display. Keys are never reused.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash, PartialOrd, Ord)]
pub struct ClientId(u32);

impl ClientId {
    /// The key that objects of this client carry as their owner.
    pub fn key(&self) -> u32 {
        self.0
    }

    #[allow(dead_code)]
    pub(crate) fn from_key(key: u32) -> ClientId {
        ClientId(key)
    }
}

impl fmt::Display for ClientId {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "client {}", self.0)
    }
}

/// Identity of a global: its name in the registry. Names are never reused.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash, PartialOrd, Ord)]
pub struct GlobalId(u32);

impl GlobalId {
    /// The global's name as clients see it.
    pub fn name(&self) -> u32 {
        self.0
    }

    #[allow(dead_code)]
    pub(crate) fn from_name(name: u32) -> GlobalId {
        GlobalId(name)
    }
}

/// What a server keeps for each client. The display calls these as the
/// client comes and goes.
pub trait ClientData: Any + Send + Sync {
    /// The client was inserted into the display.
    fn initialized(&self, _client: ClientId) {}
    /// The client is gone; its objects' destructions have run.
    fn disconnected(&self, _client: ClientId, _reason: DisconnectReason) {}
}

impl ClientData for () {}

impl fmt::Debug for dyn ClientData {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("ClientData { .. }")
    }
}

/// Why a client was disconnected.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum DisconnectReason {
    /// The client closed its end of the socket.
    ConnectionClosed,
    /// The server reported this protocol error to the client.
    ProtocolError(ProtocolError),
    /// Reading from or writing to the client failed.
    Io(String),
    /// The client did not read its events: this many bytes were waiting
    /// (or too many descriptors).
    NotReading {
        /// Bytes waiting for the client.
        pending: usize,
    },
    /// The server disconnected the client.
    Killed,
}

impl fmt::Display for DisconnectReason {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            DisconnectReason::ConnectionClosed => f.write_str("the client closed the connection"),
            DisconnectReason::ProtocolError(e) => write!(f, "protocol error: {e}"),
            DisconnectReason::Io(e) => write!(f, "socket error: {e}"),
            DisconnectReason::NotReading { pending } => {
                write!(f, "the client does not read its events ({pending} bytes waiting)")
            }
            DisconnectReason::Killed => f.write_str("disconnected by the server"),
        }
    }
}

/// What the handle knows about a global.
#[derive(Clone, Debug)]
pub struct GlobalInfo {
    /// The global's interface.
    pub interface: &'static Interface,
    /// The version announced.
    pub version: u32,
    /// False once [`Handle::disable_global`] ran: clients were told it is
    /// gone, binds in flight still succeed.
    pub enabled: bool,
}

/// Something for the server library to hand to the program's code.
pub enum Incoming {
    /// A request for an object that the program's code initialised.
    /// `created` lists the objects the request creates: each must be
    /// initialised (given data and a handler) before the next call of
    /// [`Handle::next_incoming`], or the client gets a protocol error.
    Request {
        /// The client that sent it.
        client: ClientId,
        /// That client's data.
        client_data: Arc<dyn ClientData>,
        /// The request, decoded into its record.
        msg: Message<ObjectId, OwnedFd>,
        /// The handler of the object it was sent to.
        handler: Handler,
        /// The objects it creates, not yet initialised.
        created: SmallVec<[ObjectId; 1]>,
    },
    /// A client bound a global; `object` is the new, uninitialised object.
    Bind {
        /// The client that bound it.
        client: ClientId,
        /// That client's data.
        client_data: Arc<dyn ClientData>,
        /// The global bound.
        global: GlobalId,
        /// The new object.
        object: ObjectId,
        /// The global's data.
        global_data: Arc<dyn Any + Send + Sync>,
        /// The global's handler.
        handler: Handler,
    },
    /// An object is gone: by a destructor request, a destructor event, or
    /// its client's disconnection. Its data and handler as they were.
    Destroyed {
        /// The client the object belonged to.
        client: ClientId,
        /// The object.
        object: ObjectId,
        /// Its data.
        data: Arc<dyn Any + Send + Sync>,
        /// Its handler.
        handler: Handler,
    },
    /// A client is gone; the destructions of its objects came before.
    Disconnected {
        /// The client.
        client: ClientId,
        /// Its data.
        client_data: Arc<dyn ClientData>,
        /// Why it went.
        reason: DisconnectReason,
    },
}

impl fmt::Debug for Incoming {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            Incoming::Request { client, msg, .. } => {
                write!(f, "Request({client}, {}, opcode {})", msg.sender_id, msg.opcode)
            }
            Incoming::Bind { client, global, object, .. } => write!(f, "Bind({client}, {global:?}, {object})"),
            Incoming::Destroyed { client, object, .. } => write!(f, "Destroyed({client}, {object})"),
            Incoming::Disconnected { client, reason, .. } => write!(f, "Disconnected({client}, {reason})"),
        }
    }
}

/// What an entry of a client's object map holds.
enum Slot {
    /// The display, the registries and callbacks: served by the handle.
    Core,
    /// An object of the program: its data and handler.
    User { data: Arc<dyn Any + Send + Sync>, handler: Handler },
}

struct Global {
    interface: &'static Interface,
    version: u32,
    data: Arc<dyn Any + Send + Sync>,
    handler: Handler,
    filter: Option<GlobalFilter>,
    enabled: bool,
}

impl Global {
    fn visible_to(&self, client: ClientId, data: &Arc<dyn ClientData>) -> bool {
        self.filter.as_ref().is_none_or(|filter| filter(client, data))
    }
}

struct Client {
    id: ClientId,
    socket: UnixStream,
    map: ObjectMap<Slot>,
    input: InBuffer,
    output: OutBuffer,
    data: Arc<dyn ClientData>,
    /// Set once an error was posted: nothing more is read, the client is
    /// closed once its output is flushed.
    closing: Option<ProtocolError>,
    /// When the error was posted: a client that does not take it within
    /// [`CLOSING_GRACE`] is cut off without it.
    closing_since: Option<Instant>,
    /// The peer closed its end: what it sent is still decoded.
    hung_up: bool,
    /// Whether epoll watches the socket for writing.
    watching_out: bool,
    /// Descriptors queued since the output was last empty: an upper bound
    /// of those waiting.
    out_fds: usize,
    /// Ids of the client's registries, which announcements go to.
    registries: Vec<u32>,
}

/// A disconnected client whose objects are still to be reported destroyed.
struct Dying {
    id: ClientId,
    map: ObjectMap<Slot>,
    data: Arc<dyn ClientData>,
    reason: DisconnectReason,
}

/// Finishing work of the request last handed out.
struct Pending {
    client: ClientId,
    created: SmallVec<[ObjectId; 1]>,
    destroy: Option<ObjectId>,
}

struct State {
    /// An eventfd in the epoll set, written when destructions or
    /// disconnections wait to be reported, so that the display's
    /// descriptor turns readable for them too.
    wake: OwnedFd,
    clients: BTreeMap<u32, Client>,
    next_client: u32,
    /// Index = name - 1; None once removed.
    globals: Vec<Option<Global>>,
    /// Clients that may have complete messages to decode, in turn.
    ready: VecDeque<u32>,
    /// Destructions and disconnections to report.
    queue: VecDeque<Incoming>,
    pending: Option<Pending>,
    serial: u32,
    limits: Limits,
    /// Disconnected clients being torn down, oldest first.
    dying: VecDeque<Dying>,
    /// Entries of dying clients the current round may still report.
    teardown_left: usize,
    /// Sockets of clients ended by a protocol error, whose error was sent:
    /// closed for writing, what the peer still sends is read and dropped
    /// until it closes or [`CLOSING_GRACE`] passes. A client writing after
    /// the error thus still gets to read it, instead of a broken pipe.
    lingering: Vec<(u32, UnixStream, Instant)>,
    /// What the epoll wait of [`Handle::wait`] reported (data, events), for
    /// the next [`Handle::read_clients`] to work on without asking again.
    waited: Vec<(u64, u32)>,
}

struct Inner {
    epoll: OwnedFd,
    state: Mutex<State>,
}

/// The epoll key of the wake-up descriptor (client keys start at 1).
const WAKE_KEY: u32 = 0;

/// Marks the epoll data of a lingering socket (above the 32 key bits).
const LINGER_BIT: u64 = 1 << 32;

/// The state of a display and its clients. Cloning gives another strong
/// reference to the same display.
#[derive(Clone)]
pub struct Handle {
    inner: Arc<Inner>,
}

/// A weak reference to a [`Handle`].
#[derive(Clone, Default)]
pub struct WeakHandle {
    inner: Weak<Inner>,
}

impl fmt::Debug for Handle {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "Handle {{ at: {:p} }}", Arc::as_ptr(&self.inner))
    }
}

impl fmt::Debug for WeakHandle {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "WeakHandle {{ at: {:p} }}", self.inner.as_ptr())
    }
}

impl WeakHandle {
    /// A weak reference that never upgrades.
    pub fn new() -> WeakHandle {
        WeakHandle { inner: Weak::new() }
    }

    /// The display, while a strong handle keeps it.
    pub fn upgrade(&self) -> Option<Handle> {
        self.inner.upgrade().map(|inner| Handle { inner })
    }
}

impl AsFd for Handle {
    /// Readable when a client has sent something, hung up, or (while its
    /// events wait) can take more of them: then call
    /// [`Handle::read_clients`].
    fn as_fd(&self) -> BorrowedFd<'_> {
        self.inner.epoll.as_fd()
    }
}

/// A protocol error to post: object id, interface name, code, message.
struct Fault {
    object: u32,
    interface: &'static str,
    code: u32,
    message: String,
}

impl Fault {
    fn display(code: u32, message: String) -> Fault {
        Fault { object: DISPLAY_ID, interface: WL_DISPLAY_INTERFACE.name, code, message }
    }
}

/// What decoding one message gave. Short-lived, moved once: not boxed.
#[allow(clippy::large_enum_variant)]
enum Decoded {
    /// Nothing complete to decode.
    Partial,
    /// Handled inside (core request, message for a dead object).
    Done,
    /// For the program.
    Out(Incoming),
    /// The client sent something wrong.
    Fault(Fault),
}

impl Handle {
    /// A display without clients or globals.
    pub fn new() -> io::Result<Handle> {
        log::init_from_env();
        // SAFETY: plain system call; the result is checked.
        let fd = unsafe { libc::epoll_create1(libc::EPOLL_CLOEXEC) };
        if fd < 0 {
            return Err(io::Error::last_os_error());
        }
        // SAFETY: `fd` is a fresh descriptor that nothing else owns.
        let epoll = unsafe { OwnedFd::from_raw_fd(fd) };
        // SAFETY: plain system call; the result is checked.
        let fd = unsafe { libc::eventfd(0, libc::EFD_CLOEXEC | libc::EFD_NONBLOCK) };
        if fd < 0 {
            return Err(io::Error::last_os_error());
        }
        // SAFETY: `fd` is a fresh descriptor that nothing else owns.
        let wake = unsafe { OwnedFd::from_raw_fd(fd) };
        epoll_ctl(&epoll, libc::EPOLL_CTL_ADD, wake.as_fd(), WAKE_KEY, libc::EPOLLIN as u32)?;
        let state = State {
            wake,
            clients: BTreeMap::new(),
            next_client: 1,
            globals: Vec::new(),
            ready: VecDeque::new(),
            queue: VecDeque::new(),
            pending: None,
            serial: 0,
            limits: Limits::default(),
            dying: VecDeque::new(),
            teardown_left: TEARDOWN_BATCH,
            lingering: Vec::new(),
            waited: Vec::new(),
        };
        Ok(Handle { inner: Arc::new(Inner { epoll, state: Mutex::new(state) }) })
    }

    /// A weak handle to the display.
    pub fn downgrade(&self) -> WeakHandle {
        WeakHandle { inner: Arc::downgrade(&self.inner) }
    }

    fn lock(&self) -> MutexGuard<'_, State> {
        crate::lock(&self.inner.state)
    }

    /// Bound on the unsent bytes of one client; a client with more waiting
    /// is disconnected. The same as setting [`Limits::output_bytes`].
    pub fn set_output_limit(&self, bytes: usize) {
        let mut state = self.lock();
        state.limits = Limits { output_bytes: bytes, ..state.limits }.clamped();
    }

    /// Sets what each client may cost the display; clients connected now
    /// are held to it from their next request or event on.
    pub fn set_limits(&self, limits: Limits) {
        self.lock().limits = limits.clamped();
    }

    /// The limits in force (as clamped by [`Handle::set_limits`]).
    pub fn limits(&self) -> Limits {
        self.lock().limits
    }

    // ----- clients -----

    /// Adds a connected client. The stream is made non-blocking.
    pub fn insert_client(&self, stream: UnixStream, data: Arc<dyn ClientData>) -> io::Result<ClientId> {
        stream.set_nonblocking(true)?;
        let id = {
            let mut state = self.lock();
            let key = state.next_client;
            let id = ClientId(key);
            epoll_ctl(&self.inner.epoll, libc::EPOLL_CTL_ADD, stream.as_fd(), key, libc::EPOLLIN as u32)?;
            state.next_client = key.checked_add(1).ok_or_else(|| io::Error::other("out of client keys"))?;
            let mut map = ObjectMap::new();
            map.insert_at(DISPLAY_ID, &WL_DISPLAY_INTERFACE, 1, Some(Slot::Core))
                .map_err(|e| io::Error::other(e.to_string()))?;
            let client = Client {
                id,
                socket: stream,
                map,
                input: InBuffer::new(),
                output: OutBuffer::new(),
                data: data.clone(),
                closing: None,
                closing_since: None,
                hung_up: false,
                watching_out: false,
                out_fds: 0,
                registries: Vec::new(),
            };
            state.clients.insert(key, client);
            id
        };
        data.initialized(id);
        Ok(id)
    }

    /// The clients connected now.
    pub fn client_ids(&self) -> Vec<ClientId> {
        self.lock().clients.values().map(|c| c.id).collect()
    }

    /// The data a client was inserted with; `InvalidId` once it is gone.
    pub fn client_data(&self, client: ClientId) -> Result<Arc<dyn ClientData>, InvalidId> {
        self.lock().clients.get(&client.0).map(|c| c.data.clone()).ok_or(InvalidId)
    }

    /// The client an object belongs to.
    pub fn get_client(&self, id: &ObjectId) -> Result<ClientId, InvalidId> {
        let state = self.lock();
        lookup(&state, id)?;
        Ok(ClientId(id.owner))
    }

    /// Disconnects a client at once (its output is dropped).
    pub fn kill_client(&self, client: ClientId, reason: DisconnectReason) {
        let mut state = self.lock();
        disconnect(&mut state, &self.inner.epoll, client.0, reason);
    }

    /// Posts `wl_display.error` about `object` to its client, which is then
    /// closed once its output is flushed; nothing more is read from it.
    pub fn post_error(&self, object: &ObjectId, code: u32, message: String) {
        let mut state = self.lock();
        if lookup(&state, object).is_err() {
            return;
        }
        let fault = Fault { object: object.id, interface: object.interface.name, code, message };
        post_fault(&mut state, &self.inner.epoll, object.owner, fault);
    }

    // ----- objects -----

    /// What the display knows of an object.
    pub fn object_info(&self, id: &ObjectId) -> Result<ObjectInfo, InvalidId> {
        let state = self.lock();
        let object = lookup(&state, id)?;
        Ok(ObjectInfo { id: id.id, interface: object.interface, version: object.version, alive: object.alive })
    }

    /// The data of a program's object (also while it is dead but not yet
    /// freed); `InvalidId` when it has none (yet).
    pub fn get_object_data(&self, id: &ObjectId) -> Result<Arc<dyn Any + Send + Sync>, InvalidId> {
        let state = self.lock();
        match &lookup(&state, id)?.data {
            Some(Slot::User { data, .. }) => Ok(data.clone()),
            _ => Err(InvalidId),
        }
    }

    /// Whether the program's object has its data.
    pub fn is_initialized(&self, id: &ObjectId) -> bool {
        let state = self.lock();
        matches!(lookup(&state, id).map(|o| &o.data), Ok(Some(Slot::User { .. })))
    }

    /// Gives a live object created by a request or bind its data and
    /// handler. An object that has them already keeps them: `InvalidId`.
    pub fn init_object(&self, id: &ObjectId, data: Arc<dyn Any + Send + Sync>, handler: Handler) -> Result<(), InvalidId> {
        let mut state = self.lock();
        lookup(&state, id)?;
        let client = state.clients.get_mut(&id.owner).ok_or(InvalidId)?;
        let object = client.map.get_mut(id.id).ok_or(InvalidId)?;
        if object.data.is_some() || !object.alive {
            return Err(InvalidId);
        }
        object.data = Some(Slot::User { data, handler });
        Ok(())
    }

    /// A new object of `client` in the server's id range, for an event that
    /// announces it.
    pub fn create_object(
        &self,
        client: ClientId,
        interface: &'static Interface,
        version: u32,
        data: Arc<dyn Any + Send + Sync>,
        handler: Handler,
    ) -> Result<ObjectId, InvalidId> {
        let mut state = self.lock();
        let c = state.clients.get_mut(&client.0).ok_or(InvalidId)?;
        if c.closing.is_some() {
            return Err(InvalidId);
        }
        let (id, serial) = c.map.allocate(true, interface, version, Some(Slot::User { data, handler }));
        Ok(ObjectId::new(id, serial, client.0, interface))
    }

    /// The live object `id` of `client`, if it has the interface.
    pub fn object_for_protocol_id(
        &self,
        client: ClientId,
        interface: &'static Interface,
        id: u32,
    ) -> Result<ObjectId, InvalidId> {
        let state = self.lock();
        let object = state.clients.get(&client.0).and_then(|c| c.map.get(id)).ok_or(InvalidId)?;
        if !object.alive || !same_interface(object.interface, interface) {
            return Err(InvalidId);
        }
        Ok(ObjectId::new(id, object.serial, client.0, object.interface))
    }

    /// Destroys a live object from the server's side, as a destructor does:
    /// a client-allocated id gets `delete_id`. Its destruction is reported
    /// by [`Handle::next_incoming`].
    pub fn destroy_object(&self, id: &ObjectId) -> Result<(), InvalidId> {
        let mut state = self.lock();
        if !lookup(&state, id)?.alive {
            return Err(InvalidId);
        }
        destroy(&mut state, id);
        queued(&mut state, &self.inner.epoll, id.owner);
        Ok(())
    }

    /// Queues an event, encoded by generated code, to the client of its
    /// sender. A destructor event destroys the sender.
    pub fn send_event(&self, msg: Message<ObjectId, BorrowedFd<'_>>) -> Result<(), InvalidId> {
        let mut state = self.lock();
        let key = msg.sender_id.owner;
        // One search for the client: the sender and every object the
        // event names must be its.
        let client = state.clients.get_mut(&key).ok_or(InvalidId)?;
        let sender = lookup_in(&client.map, &msg.sender_id)?;
        if !sender.alive {
            return Err(InvalidId);
        }
        let desc = sender.interface.events.get(usize::from(msg.opcode)).ok_or(InvalidId)?;
        if desc.since > sender.version {
            return Err(InvalidId);
        }
        for arg in &msg.args {
            if let Argument::Object(id) | Argument::NewId(id) = arg {
                if !id.is_null() && (id.owner != key || lookup_in(&client.map, id).is_err()) {
                    return Err(InvalidId);
                }
            }
        }
        if client.closing.is_some() {
            return Err(InvalidId);
        }
        client.output.push(msg.sender_id.id, msg.opcode, desc.signature, &msg.args).map_err(|_| InvalidId)?;
        if log::protocol_log(Side::Server) {
            log::protocol_message(Side::Server, Kind::Sent, sender.interface.name, msg.sender_id.id, desc, &msg.args, |id| {
                Named { id: id.id, interface: Some(id.interface.name) }
            });
        }
        client.out_fds += msg.args.iter().filter(|a| matches!(a, Argument::Fd(_))).count();
        if desc.is_destructor {
            destroy(&mut state, &msg.sender_id);
        }
        queued(&mut state, &self.inner.epoll, key);
        Ok(())
    }

    // ----- globals -----

    /// A new global, announced at once to every registry that may see it.
    pub fn create_global(
        &self,
        interface: &'static Interface,
        version: u32,
        data: Arc<dyn Any + Send + Sync>,
        handler: Handler,
        filter: Option<GlobalFilter>,
    ) -> GlobalId {
        let mut state = self.lock();
        state.globals.push(Some(Global { interface, version, data, handler, filter, enabled: true }));
        let name = state.globals.len() as u32;
        let global = state.globals[name as usize - 1].as_ref().map(|g| (g.interface, g.version));
        if let Some((interface, version)) = global {
            announce(&mut state, &self.inner.epoll, |client, registry, state| {
                let g = state.globals[name as usize - 1].as_ref()?;
                g.visible_to(client.id, &client.data).then(|| {
                    let args = global_args(name, interface.name, version);
                    (registry, registry::EVT_GLOBAL, args)
                })
            });
        }
        GlobalId(name)
    }

    /// Tells every registry that may see the global that it is gone. Binds
    /// that were in flight still succeed, until [`Handle::remove_global`].
    pub fn disable_global(&self, global: GlobalId) {
        let mut state = self.lock();
        let index = global.0 as usize - 1;
        match state.globals.get_mut(index) {
            Some(Some(g)) if g.enabled => g.enabled = false,
            _ => return,
        }
        announce(&mut state, &self.inner.epoll, |client, registry, state| {
            let g = state.globals.get(index)?.as_ref()?;
            g.visible_to(client.id, &client.data).then(|| {
                let mut args = SmallVec::new();
                args.push(Argument::Uint(global.0));
                (registry, registry::EVT_GLOBAL_REMOVE, args)
            })
        });
    }

    /// Disables the global if it is not yet, and forgets it: a bind of its
    /// name is then a protocol error.
    pub fn remove_global(&self, global: GlobalId) {
        self.disable_global(global);
        let mut state = self.lock();
        if let Some(slot) = state.globals.get_mut(global.0.wrapping_sub(1) as usize) {
            *slot = None;
        }
    }

    /// What the display knows of a global; `InvalidId` once it was removed.
    pub fn global_info(&self, global: GlobalId) -> Result<GlobalInfo, InvalidId> {
        let state = self.lock();
        let g = state.globals.get(global.0.wrapping_sub(1) as usize).and_then(Option::as_ref).ok_or(InvalidId)?;
        Ok(GlobalInfo { interface: g.interface, version: g.version, enabled: g.enabled })
    }

    // ----- I/O -----

    /// Reads what the clients have sent (without blocking; at most 64 KiB
    /// of each, the rest keeping the display's descriptor readable), and
    /// sends what waits for clients that can take it again. Then call
    /// [`Handle::next_incoming`] until it gives `None`.
    pub fn read_clients(&self) -> io::Result<()> {
        let mut state = self.lock();
        // What a wait just reported, or else what is ready now.
        let mut events = std::mem::take(&mut state.waited);
        if events.is_empty() {
            match epoll_ready(&self.inner.epoll, 0, &mut events) {
                Err(e) if e.kind() == io::ErrorKind::Interrupted => {}
                other => other?,
            }
        }
        for &(data, flags) in &events {
            let key = data as u32;
            if data & LINGER_BIT != 0 {
                drain_lingering(&mut state, &self.inner.epoll, key);
                continue;
            }
            if key == WAKE_KEY {
                let mut count = [0u8; 8];
                // SAFETY: reads 8 bytes into a buffer of 8; non-blocking.
                let _ = unsafe { libc::read(state.wake.as_raw_fd(), count.as_mut_ptr().cast(), 8) };
                continue;
            }
            if flags & libc::EPOLLOUT as u32 != 0 {
                flush_client(&mut state, &self.inner.epoll, key);
            }
            let Some(client) = state.clients.get_mut(&key) else { continue };
            if client.closing.is_some() {
                if flags & (libc::EPOLLHUP | libc::EPOLLERR) as u32 != 0 {
                    disconnect(&mut state, &self.inner.epoll, key, DisconnectReason::ConnectionClosed);
                }
                continue;
            }
            if flags & (libc::EPOLLIN | libc::EPOLLHUP | libc::EPOLLERR) as u32 == 0 || client.hung_up {
                continue;
            }
            match client.input.fill_up_to(client.socket.as_fd(), ROUND_INPUT) {
                Ok(closed) => {
                    if closed {
                        client.hung_up = true;
                        // No more input events: the rest is decoding.
                        let _ = epoll_ctl(&self.inner.epoll, libc::EPOLL_CTL_DEL, client.socket.as_fd(), key, 0);
                    }
                    if !state.ready.contains(&key) {
                        state.ready.push_back(key);
                    }
                }
                Err(e) if e.kind() == io::ErrorKind::InvalidData => {
                    // Descriptors lost on the way: the client's fault, told.
                    let fault = Fault::display(display::ERROR_INVALID_METHOD, e.to_string());
                    post_fault(&mut state, &self.inner.epoll, key, fault);
                }
                Err(e) => {
                    // A peer that closes with our events unread resets.
                    let reason = if e.kind() == io::ErrorKind::ConnectionReset {
                        DisconnectReason::ConnectionClosed
                    } else {
                        DisconnectReason::Io(e.to_string())
                    };
                    disconnect(&mut state, &self.inner.epoll, key, reason);
                }
            }
        }
        // The storage goes back, for the next wait.
        events.clear();
        state.waited = events;
        Ok(())
    }

    /// Waits until the display's descriptor is readable, or `timeout`. What
    /// was found ready is kept for the next [`Handle::read_clients`], which
    /// then needs no system call to find it again.
    pub fn wait(&self, timeout: Option<Duration>) -> io::Result<bool> {
        let timeout_ms = match timeout {
            None => -1,
            Some(t) => t.as_millis().min(i32::MAX as u128) as i32,
        };
        let mut events = std::mem::take(&mut self.lock().waited);
        events.clear();
        let result = loop {
            match epoll_ready(&self.inner.epoll, timeout_ms, &mut events) {
                Err(e) if e.kind() == io::ErrorKind::Interrupted => continue,
                other => break other,
            }
        };
        let ready = !events.is_empty();
        self.lock().waited = events;
        result.map(|()| ready)
    }

    /// Sends what waits for each client, as far as the sockets take it.
    /// Clients whose socket is full are watched for writing: the display's
    /// descriptor turns readable when they can take more.
    pub fn flush_clients(&self) {
        let mut state = self.lock();
        let keys: Vec<u32> = state.clients.keys().copied().collect();
        for key in keys {
            flush_client(&mut state, &self.inner.epoll, key);
        }
        let epoll = &self.inner.epoll;
        state.lingering.retain(|(key, socket, since)| {
            let keep = since.elapsed() <= CLOSING_GRACE;
            if !keep {
                let _ = epoll_ctl(epoll, libc::EPOLL_CTL_DEL, socket.as_fd(), *key, 0);
            }
            keep
        });
    }

    /// The next thing for the program: a destruction or disconnection
    /// waiting to be reported, else the next request of a client that has
    /// one, decoded, else the next object of a disconnected client (and
    /// then its disconnection). Core requests and their errors are handled
    /// on the way. `None` ends a round: also once a round reported
    /// [`TEARDOWN_BATCH`] objects of disconnected clients, the display's
    /// descriptor then readable again for the rest.
    pub fn next_incoming(&self) -> Option<Incoming> {
        let mut state = self.lock();
        finish_pending(&mut state, &self.inner.epoll);
        loop {
            if let Some(incoming) = state.queue.pop_front() {
                return Some(incoming);
            }
            let Some(&key) = state.ready.front() else {
                return next_teardown(&mut state);
            };
            match decode_one(&mut state, key) {
                Decoded::Partial => {
                    state.ready.pop_front();
                    let Some(client) = state.clients.get(&key) else { continue };
                    if client.closing.is_some() {
                        continue;
                    }
                    if client.hung_up {
                        // A peer that only closed its sending side still
                        // gets what was answered, as far as the socket takes.
                        if let Some(client) = state.clients.get_mut(&key) {
                            let _ = client.output.flush(client.socket.as_fd());
                        }
                        disconnect(&mut state, &self.inner.epoll, key, DisconnectReason::ConnectionClosed);
                    } else if client_fds(&mut state, key) > state.limits.input_fds {
                        let fault = Fault::display(display::ERROR_INVALID_METHOD, "too many file descriptors".into());
                        post_fault(&mut state, &self.inner.epoll, key, fault);
                    }
                }
                // Core requests queue answers of their own.
                Decoded::Done => queued(&mut state, &self.inner.epoll, key),
                Decoded::Fault(fault) => {
                    state.ready.retain(|&k| k != key);
                    post_fault(&mut state, &self.inner.epoll, key, fault);
                }
                Decoded::Out(incoming) => {
                    // Take turns: the next message comes from the next client.
                    if let Some(k) = state.ready.pop_front() {
                        state.ready.push_back(k);
                    }
                    return Some(incoming);
                }
            }
        }
    }
}

fn client_fds(state: &mut State, key: u32) -> usize {
    state.clients.get_mut(&key).map_or(0, |c| c.input.fds().len())
}

/// Appends what the epoll set reports ready (data, events) to `out`,
/// waiting up to `timeout_ms` (-1: no limit) for something to be.
fn epoll_ready(epoll: &OwnedFd, timeout_ms: i32, out: &mut Vec<(u64, u32)>) -> io::Result<()> {
    // SAFETY: an all-zero epoll_event is a valid value.
    let mut events: [libc::epoll_event; EPOLL_BATCH] = unsafe { std::mem::zeroed() };
    // SAFETY: the buffer holds EPOLL_BATCH events.
    let n = unsafe { libc::epoll_wait(epoll.as_raw_fd(), events.as_mut_ptr(), EPOLL_BATCH as i32, timeout_ms) };
    if n < 0 {
        return Err(io::Error::last_os_error());
    }
    out.extend(events[..n as usize].iter().map(|event| (event.u64, event.events)));
    Ok(())
}

fn epoll_ctl(epoll: &OwnedFd, op: i32, fd: BorrowedFd<'_>, key: u32, events: u32) -> io::Result<()> {
    epoll_ctl_data(epoll, op, fd, u64::from(key), events)
}

fn epoll_ctl_data(epoll: &OwnedFd, op: i32, fd: BorrowedFd<'_>, data: u64, events: u32) -> io::Result<()> {
    let mut event = libc::epoll_event { events, u64: data };
    // SAFETY: both descriptors are valid for the call; `event` outlives it.
    if unsafe { libc::epoll_ctl(epoll.as_raw_fd(), op, fd.as_raw_fd(), &mut event) } < 0 {
        return Err(io::Error::last_os_error());
    }
    Ok(())
}

/// The map entry `id` names: its client, id, serial and interface must match.
fn lookup<'s>(state: &'s State, id: &ObjectId) -> Result<&'s crate::map::Object<Slot>, InvalidId> {
    lookup_in(&state.clients.get(&id.owner).ok_or(InvalidId)?.map, id)
}

/// The entry `id` names in the map of its client (`id.owner`'s).
fn lookup_in<'m>(map: &'m ObjectMap<Slot>, id: &ObjectId) -> Result<&'m crate::map::Object<Slot>, InvalidId> {
    if id.is_null() {
        return Err(InvalidId);
    }
    let object = map.get(id.id).ok_or(InvalidId)?;
    if object.serial != id.serial || !same_interface(object.interface, id.interface) {
        return Err(InvalidId);
    }
    Ok(object)
}

fn global_args(name: u32, interface: &str, version: u32) -> SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]> {
    let mut args = SmallVec::new();
    args.push(Argument::Uint(name));
    args.push(Argument::Str(Some(Box::new(std::ffi::CString::new(interface).unwrap_or_default()))));
    args.push(Argument::Uint(version));
    args
}

type CoreEvent = (u32, u16, SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>);

/// Sends, to every registry of every client, the event `make` gives for it.
fn announce(state: &mut State, epoll: &OwnedFd, make: impl Fn(&Client, u32, &State) -> Option<CoreEvent>) {
    let mut events: Vec<(u32, CoreEvent)> = Vec::new();
    for (key, client) in &state.clients {
        if client.closing.is_some() {
            continue;
        }
        for &id in &client.registries {
            if let Some(event) = make(client, id, state) {
                events.push((*key, event));
            }
        }
    }
    let mut keys: Vec<u32> = Vec::new();
    for (key, (sender, opcode, args)) in events {
        if let Some(client) = state.clients.get_mut(&key) {
            push_core(client, sender, &WL_REGISTRY_INTERFACE, opcode, &args);
        }
        if keys.last() != Some(&key) {
            keys.push(key);
        }
    }
    for key in keys {
        queued(state, epoll, key);
    }
}

/// After something was queued for client `key`: sends at once when much
/// waits, and disconnects the client when its queue stays past its bounds.
fn queued(state: &mut State, epoll: &OwnedFd, key: u32) {
    let limits = state.limits;
    let Some(client) = state.clients.get(&key) else { return };
    if client.output.len() < FLUSH_AT.min(limits.output_bytes) && client.out_fds <= limits.output_fds {
        return;
    }
    // A socket known to be full is left alone until epoll says it can take
    // more: trying again at every message would cost a system call each.
    if !client.watching_out {
        flush_client(state, epoll, key);
    }
    let Some(client) = state.clients.get(&key) else { return };
    let (pending, fds) = (client.output.len(), client.out_fds);
    if client.closing.is_none() && (pending > limits.output_bytes || fds > limits.output_fds) {
        log::message(
            Side::Server,
            format_args!(
                "disconnecting client {key}: it does not read its events \
                 ({pending} bytes and up to {fds} file descriptors waiting)"
            ),
        );
        disconnect(state, epoll, key, DisconnectReason::NotReading { pending });
    }
}

/// Queues a core event on a client's output.
fn push_core(client: &mut Client, sender: u32, interface: &'static Interface, opcode: u16, args: &[Argument<u32, OwnedFd>]) {
    let desc = &interface.events[usize::from(opcode)];
    let pushed = client.output.push(sender, opcode, desc.signature, args);
    if pushed.is_ok() && log::protocol_log(Side::Server) {
        log::protocol_message(Side::Server, Kind::Sent, interface.name, sender, desc, args, |id| named_in(&client.map, *id));
    }
}

/// An object argument by protocol id, named as the client's map knows it.
fn named_in(map: &ObjectMap<Slot>, id: u32) -> Named {
    Named { id, interface: map.get(id).map(|o| o.interface.name) }
}

/// Sends `wl_display.error` and marks the client closing.
fn post_fault(state: &mut State, epoll: &OwnedFd, key: u32, fault: Fault) {
    let Some(client) = state.clients.get_mut(&key) else { return };
    if client.closing.is_some() {
        return;
    }
    // A text too long for one message is cut (the disconnection reason
    // keeps all of it): the error must go out whatever it says.
    let text = std::ffi::CString::new(cut_text(&fault.message, MAX_ERROR_TEXT).replace('\0', " ")).unwrap_or_default();
    let args: [Argument<u32, OwnedFd>; 3] =
        [Argument::Object(fault.object), Argument::Uint(fault.code), Argument::Str(Some(Box::new(text)))];
    push_core(client, DISPLAY_ID, &WL_DISPLAY_INTERFACE, display::EVT_ERROR, &args);
    client.closing_since = Some(Instant::now());
    client.closing = Some(ProtocolError {
        object_interface: fault.interface.to_string(),
        object_id: fault.object,
        code: fault.code,
        message: fault.message,
    });
    // Nothing more is read from it.
    let _ = epoll_ctl(epoll, libc::EPOLL_CTL_MOD, client.socket.as_fd(), key, 0);
    client.watching_out = false;
    state.ready.retain(|&k| k != key);
    flush_client(state, epoll, key);
}

/// The longest start of `text` of at most `max` bytes that ends at a
/// character boundary.
fn cut_text(text: &str, max: usize) -> &str {
    let mut end = text.len().min(max);
    while !text.is_char_boundary(end) {
        end -= 1;
    }
    &text[..end]
}

fn closing_reason(client: &Client) -> DisconnectReason {
    match &client.closing {
        Some(error) => DisconnectReason::ProtocolError(error.clone()),
        None => DisconnectReason::Killed,
    }
}

/// Sends what the socket takes; watches it for writing while output waits.
/// A closing client whose output is all sent is disconnected.
fn flush_client(state: &mut State, epoll: &OwnedFd, key: u32) {
    let Some(client) = state.clients.get_mut(&key) else { return };
    let result = client.output.flush(client.socket.as_fd());
    match result {
        Ok(()) => {
            client.out_fds = 0;
            if client.closing.is_some() {
                let reason = closing_reason(client);
                disconnect(state, epoll, key, reason);
            } else if client.watching_out {
                client.watching_out = false;
                let events = if client.hung_up { 0 } else { libc::EPOLLIN as u32 };
                if !client.hung_up {
                    let _ = epoll_ctl(epoll, libc::EPOLL_CTL_MOD, client.socket.as_fd(), key, events);
                }
            }
        }
        Err(e) if e.kind() == io::ErrorKind::WouldBlock => {
            if client.closing_since.is_some_and(|since| since.elapsed() > CLOSING_GRACE) {
                let reason = closing_reason(client);
                disconnect(state, epoll, key, reason);
                return;
            }
            if !client.watching_out && !client.hung_up {
                client.watching_out = true;
                let read = if client.closing.is_some() { 0 } else { libc::EPOLLIN as u32 };
                let _ = epoll_ctl(epoll, libc::EPOLL_CTL_MOD, client.socket.as_fd(), key, read | libc::EPOLLOUT as u32);
            }
        }
        Err(e) => {
            let reason = match client.closing.clone() {
                Some(error) => DisconnectReason::ProtocolError(error),
                None if e.kind() == io::ErrorKind::BrokenPipe || e.kind() == io::ErrorKind::ConnectionReset => {
                    DisconnectReason::ConnectionClosed
                }
                None => DisconnectReason::Io(e.to_string()),
            };
            disconnect(state, epoll, key, reason);
        }
    }
}

/// Removes a client: its socket closes (after a protocol error that went
/// out, it lingers closed for writing, see `State::lingering`), each of its
/// program's objects is reported destroyed, then the client disconnected.
fn disconnect(state: &mut State, epoll: &OwnedFd, key: u32, reason: DisconnectReason) {
    let Some(client) = state.clients.remove(&key) else { return };
    let Client { id, socket, map, data, output, hung_up, .. } = client;
    let error_sent = matches!(reason, DisconnectReason::ProtocolError(_)) && output.is_empty();
    let lingers = error_sent
        && !hung_up
        && socket.shutdown(std::net::Shutdown::Write).is_ok()
        && epoll_ctl_data(epoll, libc::EPOLL_CTL_MOD, socket.as_fd(), LINGER_BIT | u64::from(key), libc::EPOLLIN as u32).is_ok();
    if lingers {
        state.lingering.push((key, socket, Instant::now()));
    } else {
        let _ = epoll_ctl(epoll, libc::EPOLL_CTL_DEL, socket.as_fd(), key, 0);
    }
    state.ready.retain(|&k| k != key);
    if state.pending.as_ref().is_some_and(|p| p.client.0 == key) {
        state.pending = None;
    }
    // Its objects are reported destroyed a batch at a time, then the
    // disconnection (see `next_teardown`).
    state.dying.push_back(Dying { id, map, data, reason });
    wake(state);
}

/// Reads and drops what a lingering socket has; closes it once the peer
/// did, or the grace time is over.
fn drain_lingering(state: &mut State, epoll: &OwnedFd, key: u32) {
    let Some(at) = state.lingering.iter().position(|l| l.0 == key) else { return };
    let mut buf = [0u8; 4096];
    let mut fds = VecDeque::new();
    let done = loop {
        match socket::recv_with_fds(state.lingering[at].1.as_fd(), &mut buf, &mut fds) {
            Ok(0) => break true,
            Ok(_) => fds.clear(),
            Err(e) if e.kind() == io::ErrorKind::WouldBlock => break false,
            Err(_) => break true,
        }
    };
    if done || state.lingering[at].2.elapsed() > CLOSING_GRACE {
        let (_, socket, _) = state.lingering.swap_remove(at);
        let _ = epoll_ctl(epoll, libc::EPOLL_CTL_DEL, socket.as_fd(), key, 0);
    }
}

/// Makes the display's descriptor readable: something waits to be reported.
fn wake(state: &State) {
    let one = 1u64.to_ne_bytes();
    // SAFETY: writes 8 bytes from a buffer of 8; non-blocking (a full
    // counter means it is readable already).
    let _ = unsafe { libc::write(state.wake.as_raw_fd(), one.as_ptr().cast(), 8) };
}

/// Destroys a live object: a client-allocated id stays as dead until the
/// client reuses it and gets `delete_id`; a server-allocated one is freed.
fn destroy(state: &mut State, id: &ObjectId) {
    let Some(client) = state.clients.get_mut(&id.owner) else { return };
    let taken = if id.id >= SERVER_ID_START {
        client.map.remove(id.id).and_then(|o| o.data)
    } else {
        client.map.kill(id.id);
        push_core(client, DISPLAY_ID, &WL_DISPLAY_INTERFACE, display::EVT_DELETE_ID, &[Argument::Uint(id.id)]);
        // The data goes; the entry keeps the interface for messages in flight.
        client.map.get_mut(id.id).and_then(|o| o.data.take())
    };
    if let Some(Slot::User { data, handler }) = taken {
        state.queue.push_back(Incoming::Destroyed { client: ClientId(id.owner), object: id.clone(), data, handler });
        wake(state);
    }
}

/// After the program handled a request or bind: each object it created
/// must have been initialised; a destructor request destroys its object.
fn finish_pending(state: &mut State, epoll: &OwnedFd) {
    let Some(pending) = state.pending.take() else { return };
    if state.clients.get(&pending.client.0).is_none_or(|c| c.closing.is_some()) {
        // An error ended the client already: nothing more to report.
        return;
    }
    for id in &pending.created {
        let uninit = lookup(state, id).is_ok_and(|o| o.alive && o.data.is_none());
        if uninit {
            let message = format!("{id} was created but the server did not initialise it");
            log::message(Side::Server, format_args!("{}: {message}", pending.client));
            let fault = Fault { object: id.id, interface: id.interface.name, code: display::ERROR_IMPLEMENTATION, message };
            post_fault(state, epoll, pending.client.0, fault);
            return;
        }
    }
    if let Some(id) = pending.destroy {
        if lookup(state, &id).is_ok_and(|o| o.alive) {
            destroy(state, &id);
            queued(state, epoll, id.owner);
        }
    }
}

/// The next entry of a disconnected client to report, or its
/// disconnection once all are. `None` when no client is being torn down,
/// or when this round reported its [`TEARDOWN_BATCH`]: the display's
/// descriptor is left readable, and the next round goes on.
fn next_teardown(state: &mut State) -> Option<Incoming> {
    loop {
        let Some(dying) = state.dying.front_mut() else {
            state.teardown_left = TEARDOWN_BATCH;
            return None;
        };
        if state.teardown_left == 0 {
            state.teardown_left = TEARDOWN_BATCH;
            wake(state);
            return None;
        }
        state.teardown_left -= 1;
        match dying.map.pop() {
            Some((object_id, object)) => {
                if let Some(Slot::User { data, handler }) = object.data {
                    let object = ObjectId::new(object_id, object.serial, dying.id.0, object.interface);
                    return Some(Incoming::Destroyed { client: dying.id, object, data, handler });
                }
            }
            None => {
                let Dying { id, data, reason, .. } = state.dying.pop_front()?;
                return Some(Incoming::Disconnected { client: id, client_data: data, reason });
            }
        }
    }
}

/// Decodes the next complete message of client `key`.
fn decode_one(state: &mut State, key: u32) -> Decoded {
    let limits = state.limits;
    let globals = &state.globals;
    let Some(client) = state.clients.get_mut(&key) else { return Decoded::Partial };
    if client.closing.is_some() {
        return Decoded::Partial;
    }
    let header = match wire::read_header(client.input.bytes()) {
        Ok(Some(header)) => header,
        Ok(None) => return Decoded::Partial,
        Err(e) => return Decoded::Fault(Fault::display(display::ERROR_INVALID_METHOD, format!("malformed message: {e}"))),
    };
    if header.size > limits.message_size {
        return Decoded::Fault(Fault::display(
            display::ERROR_INVALID_METHOD,
            format!("message of {} bytes exceeds the limit of {}", header.size, limits.message_size),
        ));
    }
    let Some(target) = client.map.get(header.object) else {
        return Decoded::Fault(Fault::display(display::ERROR_INVALID_OBJECT, format!("invalid object {}", header.object)));
    };
    let (interface, version, alive, serial) = (target.interface, target.version, target.alive, target.serial);
    let core = matches!(target.data, Some(Slot::Core));
    let fault = |code, message| Fault { object: header.object, interface: interface.name, code, message };
    let Some(desc) = interface.requests.get(usize::from(header.opcode)) else {
        if !alive {
            // A dead object's messages are dropped unread.
            if log::protocol_log(Side::Server) {
                log::protocol_header(Side::Server, Kind::Discarded, interface.name, header.object, None, header.opcode);
            }
            client.input.consume(header.size);
            return Decoded::Done;
        }
        return Decoded::Fault(fault(
            display::ERROR_INVALID_METHOD,
            format!("invalid method {}, object {}@{}", header.opcode, interface.name, header.object),
        ));
    };
    if alive && !core && desc.since <= version {
        if let Some((args, handler)) = decode_plain(&client.input.bytes()[HEADER_SIZE..header.size], header.object, desc, target, &client.map, key) {
            client.input.consume(header.size);
            let sender = ObjectId::new(header.object, serial, key, interface);
            let destroy = desc.is_destructor.then(|| sender.clone());
            let client_data = client.data.clone();
            state.pending = Some(Pending { client: ClientId(key), created: SmallVec::new(), destroy });
            return Decoded::Out(Incoming::Request {
                client: ClientId(key),
                client_data,
                msg: Message { sender_id: sender, opcode: header.opcode, args },
                handler,
                created: SmallVec::new(),
            });
        }
    }
    let (bytes, fds) = client.input.parts();
    let args = match wire::decode_args(&bytes[HEADER_SIZE..header.size], desc.signature, fds) {
        Ok(args) => args,
        Err(e) => {
            return Decoded::Fault(Fault::display(
                display::ERROR_INVALID_METHOD,
                format!("invalid arguments for {}@{}.{}: {e}", interface.name, header.object, desc.name),
            ))
        }
    };
    client.input.consume(header.size);
    if log::protocol_log(Side::Server) {
        let kind = if alive { Kind::Received } else { Kind::Discarded };
        log::protocol_message(Side::Server, kind, interface.name, header.object, desc, &args, |id| named_in(&client.map, *id));
    }
    if !alive {
        // In flight when the object died: its descriptors close here.
        return Decoded::Done;
    }
    if desc.since > version {
        return Decoded::Fault(fault(
            display::ERROR_INVALID_METHOD,
            format!("invalid method {} (since {} < {}), object {}@{}", header.opcode, version, desc.since, interface.name, header.object),
        ));
    }
    let sender = ObjectId::new(header.object, serial, key, interface);
    if core {
        return core_request(state, key, &sender, header.opcode, args);
    }
    let full = |map: &ObjectMap<Slot>, id: u32| map.get(id).is_none() && holds(map) >= limits.objects;

    // Objects named by the request, and the objects it creates.
    let invalid = |why: String| {
        Decoded::Fault(Fault::display(
            display::ERROR_INVALID_METHOD,
            format!("invalid arguments for {}@{}.{}: {why}", interface.name, header.object, desc.name),
        ))
    };
    let mut out: SmallVec<[Argument<ObjectId, OwnedFd>; INLINE_ARGS]> = SmallVec::with_capacity(args.len());
    let mut created: SmallVec<[ObjectId; 1]> = SmallVec::new();
    let mut object_index = 0;
    let mut failure = None;
    let mut over_limit = false;
    for (index, arg) in args.into_iter().enumerate() {
        let converted = match arg {
            Argument::Int(v) => Argument::Int(v),
            Argument::Uint(v) => Argument::Uint(v),
            Argument::Fixed(v) => Argument::Fixed(v),
            Argument::Str(s) => Argument::Str(s),
            Argument::Array(a) => Argument::Array(a),
            Argument::Fd(fd) => Argument::Fd(fd),
            Argument::Object(0) => {
                object_index += 1;
                Argument::Object(ObjectId::null())
            }
            Argument::Object(id) => {
                let expected = desc.arg_interfaces.get(object_index).copied().unwrap_or(&ANONYMOUS_INTERFACE);
                object_index += 1;
                match client.map.get(id) {
                    Some(o) if std::ptr::eq(expected, &ANONYMOUS_INTERFACE) || same_interface(expected, o.interface) => {
                        Argument::Object(ObjectId::new(id, o.serial, key, o.interface))
                    }
                    Some(o) => {
                        failure = Some(format!("argument {index} is a {}, not a {}", o.interface.name, expected.name));
                        break;
                    }
                    None => {
                        failure = Some(format!("unknown object {id} in argument {index}"));
                        break;
                    }
                }
            }
            Argument::NewId(id) => {
                // Typed, or spelled out before the id as interface name and
                // version (an interface the globals lead to).
                let (child, child_version) = match desc.child_interface {
                    Some(child) => (child, version),
                    None => match untyped_new_id(globals, &out, index) {
                        Ok(found) => found,
                        Err(why) => {
                            failure = Some(format!("new id {id}: {why}"));
                            break;
                        }
                    },
                };
                if !created.is_empty() {
                    failure = Some("a second new id".into());
                    break;
                }
                if id >= SERVER_ID_START {
                    failure = Some(format!("invalid new id {id}"));
                    break;
                }
                if full(&client.map, id) {
                    over_limit = true;
                    break;
                }
                match client.map.insert_at(id, child, child_version, None) {
                    Ok(serial) => {
                        let new = ObjectId::new(id, serial, key, child);
                        created.push(new.clone());
                        Argument::NewId(new)
                    }
                    Err(e) => {
                        failure = Some(e.to_string());
                        break;
                    }
                }
            }
        };
        out.push(converted);
    }
    if failure.is_some() || over_limit {
        for id in created {
            client.map.remove(id.id);
        }
        return match failure {
            Some(why) => invalid(why),
            None => Decoded::Fault(too_many_objects(limits.objects)),
        };
    }
    let Some(Slot::User { handler, .. }) = client.map.get(header.object).and_then(|o| o.data.as_ref()) else {
        // Alive and not core, so initialised: objects without data end
        // their client before any request reaches them.
        return invalid("object has no handler".into());
    };
    let handler = *handler;
    let client_data = client.data.clone();
    let destroy = desc.is_destructor.then(|| sender.clone());
    state.pending = Some(Pending { client: ClientId(key), created: created.clone(), destroy });
    Decoded::Out(Incoming::Request {
        client: ClientId(key),
        client_data,
        msg: Message { sender_id: sender, opcode: header.opcode, args: out },
        handler,
        created,
    })
}

/// The arguments of a request as the program gets them.
type Args = SmallVec<[Argument<ObjectId, OwnedFd>; INLINE_ARGS]>;

/// The arguments of a plain request to object `id`, decoded in one pass
/// straight into their final form, with the object's handler (and logged): every
/// argument a number or an object of the expected interface that the map
/// has, and the body exactly that long. Anything else (every error
/// included) is `None`, for the general path to decode and report.
fn decode_plain(
    body: &[u8],
    id: u32,
    desc: &MessageDesc,
    target: &crate::map::Object<Slot>,
    map: &ObjectMap<Slot>,
    key: u32,
) -> Option<(Args, Handler)> {
    let Some(Slot::User { handler, .. }) = &target.data else { return None };
    if body.len() != 4 * desc.signature.len() {
        return None;
    }
    let mut args = SmallVec::new();
    let mut object_index = 0;
    for (ty, word) in desc.signature.iter().zip(body.chunks_exact(4)) {
        let word = u32::from_ne_bytes([word[0], word[1], word[2], word[3]]);
        args.push(match *ty {
            ArgumentType::Int => Argument::Int(word as i32),
            ArgumentType::Uint => Argument::Uint(word),
            ArgumentType::Fixed => Argument::Fixed(word as i32),
            ArgumentType::Object(allow) => {
                let expected = desc.arg_interfaces.get(object_index).copied().unwrap_or(&ANONYMOUS_INTERFACE);
                object_index += 1;
                if word == 0 {
                    if allow == AllowNull::No {
                        return None;
                    }
                    Argument::Object(ObjectId::null())
                } else {
                    let o = map.get(word)?;
                    if !std::ptr::eq(expected, &ANONYMOUS_INTERFACE) && !same_interface(expected, o.interface) {
                        return None;
                    }
                    Argument::Object(ObjectId::new(word, o.serial, key, o.interface))
                }
            }
            _ => return None,
        });
    }
    if log::protocol_log(Side::Server) {
        log::protocol_words(Side::Server, Kind::Received, target.interface.name, id, desc, body, |id| named_in(map, id));
    }
    Some((args, *handler))
}

/// The interface and version of a new id without interface of its own: the
/// two arguments before it name them. The interface must be one that the
/// globals lead to (their interfaces and, transitively, the interfaces
/// their messages name).
fn untyped_new_id(
    globals: &[Option<Global>],
    args: &[Argument<ObjectId, OwnedFd>],
    index: usize,
) -> Result<(&'static Interface, u32), String> {
    let (Some(Argument::Str(Some(name))), Some(Argument::Uint(version))) =
        (index.checked_sub(2).and_then(|i| args.get(i)), index.checked_sub(1).and_then(|i| args.get(i)))
    else {
        return Err("no interface name and version before it".into());
    };
    let name = name.to_string_lossy();
    let mut seen: Vec<&'static Interface> = globals.iter().flatten().map(|g| g.interface).collect();
    let mut at = 0;
    while at < seen.len() {
        let interface = seen[at];
        if interface.name == name {
            if *version == 0 || *version > interface.version {
                return Err(format!("version {version} of {name}, which has {}", interface.version));
            }
            return Ok((interface, *version));
        }
        for desc in interface.requests.iter().chain(interface.events) {
            for next in desc.child_interface.iter().chain(desc.arg_interfaces) {
                if !seen.iter().any(|i| same_interface(i, next)) {
                    seen.push(next);
                }
            }
        }
        at += 1;
    }
    Err(format!("unknown interface {name:?}"))
}

/// Objects a client holds besides its display (see [`Limits::objects`]).
fn holds(map: &ObjectMap<Slot>) -> usize {
    map.len().saturating_sub(1)
}

/// The error of a request that would pass [`Limits::objects`].
fn too_many_objects(limit: usize) -> Fault {
    Fault::display(
        display::ERROR_NO_MEMORY,
        format!("too many objects: a client may hold {limit} (the server's object limit)"),
    )
}

/// A request to the display or a registry.
fn core_request(
    state: &mut State,
    key: u32,
    sender: &ObjectId,
    opcode: u16,
    args: SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>,
) -> Decoded {
    let invalid = |id: u32| {
        Decoded::Fault(Fault::display(display::ERROR_INVALID_METHOD, format!("invalid new id {id}")))
    };
    let limit = state.limits.objects;
    let full = |map: &ObjectMap<Slot>, id: u32| map.get(id).is_none() && holds(map) >= limit;
    if std::ptr::eq(sender.interface, &WL_DISPLAY_INTERFACE) {
        let Some(&Argument::NewId(id)) = args.first() else { return invalid(0) };
        state.serial = state.serial.wrapping_add(1);
        let serial = state.serial;
        let globals: Vec<(u32, &'static str, u32)>;
        let Some(client) = state.clients.get_mut(&key) else { return Decoded::Done };
        if full(&client.map, id) {
            return Decoded::Fault(too_many_objects(limit));
        }
        match opcode {
            display::REQ_SYNC => {
                if id >= SERVER_ID_START || client.map.insert_at(id, &WL_CALLBACK_INTERFACE, 1, Some(Slot::Core)).is_err() {
                    return invalid(id);
                }
                push_core(client, id, &WL_CALLBACK_INTERFACE, 0, &[Argument::Uint(serial)]);
                client.map.kill(id);
                push_core(client, DISPLAY_ID, &WL_DISPLAY_INTERFACE, display::EVT_DELETE_ID, &[Argument::Uint(id)]);
            }
            _ => {
                if id >= SERVER_ID_START || client.map.insert_at(id, &WL_REGISTRY_INTERFACE, 1, Some(Slot::Core)).is_err() {
                    return invalid(id);
                }
                client.registries.push(id);
                let (cid, cdata) = (client.id, client.data.clone());
                globals = state
                    .globals
                    .iter()
                    .enumerate()
                    .filter_map(|(i, g)| {
                        let g = g.as_ref()?;
                        (g.enabled && g.visible_to(cid, &cdata)).then(|| (i as u32 + 1, g.interface.name, g.version))
                    })
                    .collect();
                let Some(client) = state.clients.get_mut(&key) else { return Decoded::Done };
                for (name, interface, version) in globals {
                    push_core(client, id, &WL_REGISTRY_INTERFACE, registry::EVT_GLOBAL, &global_args(name, interface, version));
                }
            }
        }
        return Decoded::Done;
    }
    if !std::ptr::eq(sender.interface, &WL_REGISTRY_INTERFACE) {
        // A callback: it has no requests, so nothing gets here.
        return Decoded::Done;
    }
    // wl_registry.bind(name, interface, version, id)
    let (Some(Argument::Uint(name)), Some(Argument::Str(Some(iface))), Some(Argument::Uint(version)), Some(Argument::NewId(id))) =
        (args.first(), args.get(1), args.get(2), args.get(3))
    else {
        return invalid(0);
    };
    let (name, version, id) = (*name, *version, *id);
    let iface = iface.to_string_lossy().into_owned();
    let registry_fault = |message: String| {
        Decoded::Fault(Fault { object: sender.id, interface: WL_REGISTRY_INTERFACE.name, code: display::ERROR_INVALID_OBJECT, message })
    };
    let Some(client) = state.clients.get(&key) else { return Decoded::Done };
    let global = state.globals.get(name.wrapping_sub(1) as usize).and_then(Option::as_ref);
    let Some(global) = global.filter(|g| g.visible_to(client.id, &client.data)) else {
        return registry_fault(format!("invalid global {iface} ({name})"));
    };
    if global.interface.name != iface {
        return registry_fault(format!(
            "invalid interface for global {name}: have {}, wanted {iface}",
            global.interface.name
        ));
    }
    if version == 0 || version > global.version {
        return registry_fault(format!("invalid version for global {iface} ({name}): have {}, wanted {version}", global.version));
    }
    let (interface, global_data, handler) = (global.interface, global.data.clone(), global.handler);
    let Some(client) = state.clients.get_mut(&key) else { return Decoded::Done };
    if id >= SERVER_ID_START {
        return invalid(id);
    }
    if full(&client.map, id) {
        return Decoded::Fault(too_many_objects(limit));
    }
    let serial = match client.map.insert_at(id, interface, version, None) {
        Ok(serial) => serial,
        Err(_) => return invalid(id),
    };
    let object = ObjectId::new(id, serial, key, interface);
    let client_data = client.data.clone();
    let mut created = SmallVec::new();
    created.push(object.clone());
    state.pending = Some(Pending { client: ClientId(key), created, destroy: None });
    Decoded::Out(Incoming::Bind {
        client: ClientId(key),
        client_data,
        global: GlobalId(name),
        object,
        global_data,
        handler,
    })
}

