//! Server library: serves Wayland clients over Unix sockets with the code
//! that wlgen generates for a protocol.
//!
//! # Shape of a server
//!
//! ```
//! # mod protocol {
//! #     use tavisk;
//! #     wlgen_macros::generate_interfaces!("../../../tests/protocols/wayland.xml");
//! #     wlgen_macros::generate_server_code!("../../../tests/protocols/wayland.xml");
//! # }
//! # mod cl {
//! #     use quorlin;
//! #     wlgen_macros::generate_interfaces!("../../../tests/protocols/wayland.xml");
//! #     wlgen_macros::generate_client_code!("../../../tests/protocols/wayland.xml");
//! # }
//! # use protocol::*;
//! # fn main() -> Result<(), Box<dyn std::error::Error>> {
//! # let runtime_dir = std::env::temp_dir().join(format!("tavisk-doc-{}", std::process::id()));
//! # std::fs::create_dir_all(&runtime_dir)?;
//! # std::env::set_var("XDG_RUNTIME_DIR", &runtime_dir);
//! use std::sync::atomic::{AtomicBool, Ordering};
//! use std::sync::Arc;
//! use std::time::Duration;
//! use tavisk::{Client, ClientData, ClientId, DataInit, DisconnectReason, Display, DisplayHandle, ListeningSocket, New};
//! use wl_compositor::WlCompositor;
//! use wl_surface::WlSurface;
//!
//! #[derive(Default)]
//! struct State {
//!     surfaces: Vec<WlSurface>,
//! }
//!
//! // Each global: how a bind initialises the new resource.
//! impl tavisk::GlobalDispatch<WlCompositor, ()> for State {
//!     fn bind(_: &mut State, _: &DisplayHandle, _: &Client, resource: New<WlCompositor>, _: &(), init: &mut DataInit<'_, State>) {
//!         init.init(resource, ());
//!     }
//! }
//!
//! // Each resource type and user-data type: its requests.
//! impl tavisk::Dispatch<WlCompositor, ()> for State {
//!     fn request(state: &mut State, _: &Client, _: &WlCompositor, request: wl_compositor::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, State>) {
//!         match request {
//!             wl_compositor::Request::CreateSurface { id } => state.surfaces.push(init.init(id, ())),
//!             wl_compositor::Request::CreateRegion { id } => { init.init(id, ()); }
//!             _ => {}
//!         }
//!     }
//! }
//! tavisk::ignore_requests!(State: WlSurface, wl_region::WlRegion);
//!
//! /// Per client: set once it has gone.
//! #[derive(Default)]
//! struct Gone(AtomicBool);
//! impl ClientData for Gone {
//!     fn disconnected(&self, _: ClientId, _: DisconnectReason) {
//!         self.0.store(true, Ordering::Relaxed);
//!     }
//! }
//!
//! let mut display = Display::<State>::new()?;
//! display.handle().create_global::<State, WlCompositor, ()>(5, ());
//! let socket = ListeningSocket::bind_auto("wayland", 0..=32)?;
//! # let name = socket.socket_name().unwrap().to_owned();
//! # let client = std::thread::spawn(move || {
//! #     struct C;
//! #     quorlin::ignore_events!(C: cl::wl_compositor::WlCompositor, cl::wl_surface::WlSurface);
//! #     std::env::set_var("WAYLAND_DISPLAY", name);
//! #     let conn = quorlin::Connection::connect_to_env().unwrap();
//! #     let mut queue = conn.new_event_queue::<C>();
//! #     let globals = quorlin::globals::GlobalList::new(&conn).unwrap();
//! #     let compositor: cl::wl_compositor::WlCompositor = globals.bind(&queue.handle(), 1..=5, ()).unwrap();
//! #     compositor.create_surface(&queue.handle(), ());
//! #     queue.roundtrip(&mut C).unwrap();
//! # });
//! let mut state = State::default();
//! let mut clients = Vec::new();
//! // A real compositor polls both descriptors (socket.as_fd(), display.as_fd())
//! // in its own event loop; this one takes turns until its one client has gone.
//! while clients.is_empty() || !clients.iter().all(|gone: &Arc<Gone>| gone.0.load(Ordering::Relaxed)) {
//!     while let Some(stream) = socket.accept()? {
//!         let gone = Arc::new(Gone::default());
//!         display.handle().insert_client(stream, gone.clone())?;
//!         clients.push(gone);
//!     }
//!     display.wait(Some(Duration::from_millis(10)))?;
//!     display.dispatch_clients(&mut state)?;
//!     display.flush_clients();
//! }
//! assert_eq!(state.surfaces.len(), 1);
//! # client.join().unwrap();
//! # drop(socket);
//! # std::fs::remove_dir_all(&runtime_dir)?;
//! # Ok(())
//! # }
//! ```
//!
//! The library answers `wl_display` (`sync`, `get_registry`) and
//! `wl_registry` (`bind`, with its checks) itself; every other request is
//! decoded by the generated `parse_request` and handed to the
//! [`Dispatch`] implementation chosen when its resource was initialised.
//! Each `New<I>` that a request carries must be initialised with
//! [`DataInit::init`] during that request: the `Dispatch<I, U>` bound of
//! `init` is what routes later requests, so a user-data type without an
//! implementation does not compile. A `New` left alone is reported to the
//! client as a protocol error naming the object (and in the log, see
//! [`backend::log`]). A new id
//! without interface of its own reaches the request as `(interface name,
//! version, ObjectId)` and is initialised with [`DataInit::init_id`].
//!
//! For tests, [`DisplayHandle::insert_client_pair`] gives a client already
//! connected through a socket pair, without any listening socket.
//!
//! # What one client may cost
//!
//! Each client is held to the display's [`Limits`] ([`Display::with_limits`],
//! [`DisplayHandle::set_limits`]): the objects it holds (a request past the
//! limit is a `no_memory` protocol error naming it), the bytes and
//! descriptors queued for it however they were queued (the program's
//! events, and the library's own `wl_callback.done`, `delete_id` and
//! `wl_registry.global`; past the bound the client is disconnected as not
//! reading), the descriptors it sends ahead and the size of one request.
//! Every protocol error reaches the client before its connection closes
//! (a text too long for one message is cut; [`DisconnectReason`] keeps all
//! of it).
//!
//! # Teardown, and ending a server
//!
//! When a client goes, [`Dispatch::destroyed`] runs for each of its
//! resources, a batch of [`TEARDOWN_BATCH`] per [`Display::dispatch_clients`]
//! at most, then [`ClientData::disconnected`]; the display's descriptor stays
//! readable until the last one, so a loop that polls it goes on without
//! waiting. A client that held a million objects thus never holds up the
//! others for more than a batch.
//!
//! Dropping a [`Display`] frees whatever its clients still hold, without
//! running `destroyed`: that costs time in proportion to the objects held
//! (bench/soak measures it). A compositor that must end at once on SIGTERM
//! whatever its clients hold sets a flag in the signal handler, leaves its
//! loop at the next wake-up (a poll timeout bounds that), removes its socket
//! (drop the [`ListeningSocket`]), saves what it must, and ends the process
//! with [`std::process::exit`] instead of dropping the display and the
//! state: the kernel takes back the memory and descriptors at once.
//!
//! # No reference cycles
//!
//! A resource's user data lives until the resource is destroyed, and a
//! resource is only a handle (its id and a weak reference to the display),
//! so resources never keep each other alive. User data that holds a
//! resource is fine; user data that holds another resource's *data* (an
//! `Arc` shared with it) or the program's state for it must not make a
//! loop: when the data of A needs B and the data of B needs A, one of them
//! holds the other weakly ([`Resource::downgrade`] gives a [`Weak`]; for
//! shared state use `std::sync::Weak`). A loop of `Arc`s outlives both
//! resources and their client: the memory and any mapping or descriptor
//! inside stay until the process ends.
#![deny(unsafe_op_in_unsafe_fn)]
#![warn(missing_docs)]

use std::any::Any;
use std::fmt;
use std::io;
use std::marker::PhantomData;
use std::os::unix::io::{AsFd, BorrowedFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::Arc;
use std::time::Duration;

pub use mernhold as backend;
pub use mernhold::server::{ClientData, ClientId, DisconnectReason, GlobalId, Limits, TEARDOWN_BATCH};
pub use mernhold::{DispatchError, InvalidId, ObjectId, ObjectInfo};

use backend::protocol::{Interface, Message};
use backend::server::{DispatchTable, Incoming};
use backend::{Handle, WeakHandle};

pub mod listening;
pub use listening::{BindError, ListeningSocket};

/// A protocol object on the server side, as generated code implements it.
pub trait Resource: Clone + fmt::Debug + Sized {
    /// The requests this interface receives.
    type Request;
    /// The events this interface sends; fd arguments borrow for `'event`.
    type Event<'event>;

    /// The interface's descriptor.
    fn interface() -> &'static Interface;
    /// The object's identity.
    fn id(&self) -> ObjectId;
    /// The version the client bound or created it with.
    fn version(&self) -> u32;
    /// The user data attached as `ResourceData<Self, U>`, if it is a `U`.
    fn data<U: 'static>(&self) -> Option<&U>;
    /// The object's data as the library keeps it (a `ResourceData`).
    fn object_data(&self) -> Option<&Arc<dyn Any + Send + Sync>>;
    /// The display the object belongs to.
    fn handle(&self) -> &WeakHandle;
    /// The resource of an existing object of this interface.
    fn from_id(conn: &DisplayHandle, id: ObjectId) -> Result<Self, InvalidId>;
    /// Queues an event for the resource's client; `InvalidId` when the object is gone.
    fn send_event(&self, evt: Self::Event<'_>) -> Result<(), InvalidId>;
    /// Decodes a request record for this interface (generated).
    fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Request), DispatchError>;
    /// Encodes an event into its record (generated).
    fn write_event<'a>(&self, conn: &DisplayHandle, msg: Self::Event<'a>) -> Result<Message<ObjectId, BorrowedFd<'a>>, InvalidId>;
    /// Attaches the object's data to this handle (used by the library when it initialises an object).
    #[doc(hidden)]
    fn __set_object_data(&mut self, odata: Arc<dyn Any + Send + Sync + 'static>);

    /// Whether the object still exists and was not destroyed.
    fn is_alive(&self) -> bool {
        let Some(handle) = self.handle().upgrade() else { return false };
        handle.object_info(&self.id()).map(|info| info.alive).unwrap_or(false)
    }

    /// The client the resource belongs to.
    fn client(&self) -> Option<Client> {
        let handle = self.handle().upgrade()?;
        let id = handle.get_client(&self.id()).ok()?;
        let data = handle.client_data(id).ok()?;
        Some(Client { id, data })
    }

    /// Sends `wl_display.error` about this resource to its client, which
    /// is disconnected once the error is flushed.
    fn post_error(&self, code: impl Into<u32>, message: impl Into<String>) {
        if let Some(handle) = self.handle().upgrade() {
            handle.post_error(&self.id(), code.into(), message.into());
        }
    }

    /// A weak reference, which does not keep the resource usable after the object is destroyed.
    fn downgrade(&self) -> Weak<Self> {
        Weak::new(self.id(), self.handle().clone())
    }
}

/// One connected client: its id and its data.
#[derive(Clone, Debug)]
pub struct Client {
    id: ClientId,
    data: Arc<dyn ClientData>,
}

impl PartialEq for Client {
    fn eq(&self, other: &Client) -> bool {
        self.id == other.id
    }
}

impl Eq for Client {}

impl Client {
    /// The client's identity.
    pub fn id(&self) -> ClientId {
        self.id
    }

    /// The client's data, if it is a `T`.
    pub fn get_data<T: ClientData>(&self) -> Option<&T> {
        let data: &dyn Any = &*self.data;
        data.downcast_ref::<T>()
    }

    /// A new resource of this client, in the server's id range, for an
    /// event that announces it.
    pub fn create_resource<I, U, D>(&self, dh: &DisplayHandle, version: u32, udata: U) -> Result<I, InvalidId>
    where
        I: Resource + 'static,
        U: Send + Sync + 'static,
        D: Dispatch<I, U> + 'static,
    {
        dh.create_resource::<I, U, D>(self, version, udata)
    }

    /// The live resource of this client with protocol id `id`.
    pub fn object_from_protocol_id<I: Resource>(&self, dh: &DisplayHandle, id: u32) -> Result<I, InvalidId> {
        let object = dh.backend.object_for_protocol_id(self.id, I::interface(), id)?;
        I::from_id(dh, object)
    }

    /// Disconnects the client at once.
    pub fn kill(&self, dh: &DisplayHandle) {
        dh.backend.kill_client(self.id, DisconnectReason::Killed);
    }
}

/// A server display: the clients, their resources and the globals. The
/// `State` is the program's state that requests are dispatched to.
pub struct Display<State: 'static> {
    handle: DisplayHandle,
    _state: PhantomData<fn(&mut State)>,
}

impl<State: 'static> fmt::Debug for Display<State> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Display").field("handle", &self.handle).finish()
    }
}

impl<State: 'static> Display<State> {
    /// A display without clients or globals, with the default [`Limits`].
    pub fn new() -> io::Result<Display<State>> {
        Ok(Display { handle: DisplayHandle { backend: Handle::new()? }, _state: PhantomData })
    }

    /// A display without clients or globals that holds each client to
    /// `limits`.
    ///
    /// ```
    /// # struct State;
    /// let display = tavisk::Display::<State>::with_limits(tavisk::Limits { objects: 20_000, ..Default::default() })?;
    /// assert_eq!(display.handle().limits().objects, 20_000);
    /// # Ok::<(), std::io::Error>(())
    /// ```
    pub fn with_limits(limits: Limits) -> io::Result<Display<State>> {
        let display = Display::new()?;
        display.handle.set_limits(limits);
        Ok(display)
    }

    /// A handle to the display, for sending events and creating globals and resources.
    pub fn handle(&self) -> DisplayHandle {
        self.handle.clone()
    }

    /// Reads what the clients sent (up to 64 KiB of each, the rest at the
    /// next call) and dispatches every complete request to the state's
    /// implementations, with the destructions and disconnections that came
    /// about: of a client that left, at most [`TEARDOWN_BATCH`] resources a
    /// call, the display's descriptor staying readable for the rest. Never
    /// blocks. Gives the number of requests and binds dispatched.
    pub fn dispatch_clients(&mut self, state: &mut State) -> io::Result<usize> {
        self.handle.backend.read_clients()?;
        let dh = self.handle.clone();
        let mut count = 0;
        while let Some(incoming) = dh.backend.next_incoming() {
            match incoming {
                Incoming::Request { client, client_data, msg, handler, .. } => {
                    count += 1;
                    let Some(table) = handler.downcast_ref::<RequestTable<State>>() else {
                        wrong_display(&dh, &msg.sender_id);
                        continue;
                    };
                    let sender = msg.sender_id.clone();
                    let opcode = msg.opcode;
                    let client = Client { id: client, data: client_data };
                    if let Err(e) = (table.request)(state, &client, &dh, msg) {
                        // The backend checked the message against the
                        // descriptors, so the generated decoder refusing it
                        // means the two disagree.
                        let message = format!("request {opcode} could not be decoded: {e}");
                        dh.backend.post_error(&sender, backend::core::display::ERROR_INVALID_METHOD, message);
                    }
                }
                Incoming::Bind { client, client_data, object, global_data, handler, .. } => {
                    count += 1;
                    let Some(table) = handler.downcast_ref::<BindTable<State>>() else {
                        wrong_display(&dh, &object);
                        continue;
                    };
                    let client = Client { id: client, data: client_data };
                    (table.bind)(state, &dh, &client, object, &global_data);
                }
                Incoming::Destroyed { client, object, data, handler } => {
                    if let Some(table) = handler.downcast_ref::<RequestTable<State>>() {
                        (table.destroyed)(state, &dh, client, object, data);
                    }
                }
                Incoming::Disconnected { client, client_data, reason } => client_data.disconnected(client, reason),
            }
        }
        Ok(count)
    }

    /// Sends the events waiting for each client, as far as the sockets
    /// take them now. A client whose socket is full keeps the rest (up to
    /// the output limit); the display's descriptor turns readable when it
    /// can take more, and the next [`Display::dispatch_clients`] sends it.
    /// A client whose socket failed is disconnected (its
    /// [`ClientData::disconnected`] says why): nothing here fails.
    pub fn flush_clients(&mut self) {
        self.handle.flush_clients();
    }

    /// Waits until the display's descriptor is readable or `timeout` passes
    /// (for programs without a poll loop of their own, and for tests).
    pub fn wait(&self, timeout: Option<Duration>) -> io::Result<bool> {
        self.handle.backend.wait(timeout)
    }
}

impl<State: 'static> AsFd for Display<State> {
    /// Readable when [`Display::dispatch_clients`] has something to do.
    fn as_fd(&self) -> BorrowedFd<'_> {
        self.handle.backend.as_fd()
    }
}

#[cfg(feature = "c-backend")]
impl<State: 'static> Display<State> {
    /// The C library's `struct wl_display *` of this display, for C code
    /// that works on it (see [`DisplayHandle::display_ptr`]).
    pub fn display_ptr(&self) -> *mut std::ffi::c_void {
        self.handle.display_ptr()
    }
}

fn wrong_display(dh: &DisplayHandle, id: &ObjectId) {
    let message = format!("{id} was initialised for a display of another state type");
    backend::log::message(backend::log::Side::Server, format_args!("{message}"));
    dh.backend.post_error(id, backend::core::display::ERROR_IMPLEMENTATION, message);
}

/// A handle to a display, for sending events, creating resources and
/// globals, and inserting clients. Cheap to clone.
#[derive(Clone, Debug)]
pub struct DisplayHandle {
    backend: Handle,
}

impl From<Handle> for DisplayHandle {
    fn from(handle: Handle) -> DisplayHandle {
        DisplayHandle { backend: handle }
    }
}

impl DisplayHandle {
    /// The backend's handle under this one.
    pub fn backend_handle(&self) -> Handle {
        self.backend.clone()
    }

    /// Adds a connected client, with its data.
    pub fn insert_client(&self, stream: UnixStream, data: Arc<dyn ClientData>) -> io::Result<Client> {
        let id = self.backend.insert_client(stream, data.clone())?;
        Ok(Client { id, data })
    }

    /// A socket pair: one end inserted as a client, the other end given
    /// back, for a client in the same process (tests, embedded clients).
    pub fn insert_client_pair(&self, data: Arc<dyn ClientData>) -> io::Result<(Client, UnixStream)> {
        let (server, client) = UnixStream::pair()?;
        Ok((self.insert_client(server, data)?, client))
    }

    /// The client of a resource.
    pub fn get_client(&self, id: ObjectId) -> Result<Client, InvalidId> {
        let client = self.backend.get_client(&id)?;
        Ok(Client { id: client, data: self.backend.client_data(client)? })
    }

    /// Bound on the events waiting for one client, in bytes; a client with
    /// more waiting is disconnected (default 4 MiB). The same as setting
    /// [`Limits::output_bytes`].
    pub fn set_output_limit(&self, bytes: usize) {
        self.backend.set_output_limit(bytes)
    }

    /// Holds each client to `limits` from its next request or event on.
    pub fn set_limits(&self, limits: Limits) {
        self.backend.set_limits(limits)
    }

    /// The limits in force (bounds out of range are clamped: see
    /// [`Limits`]).
    pub fn limits(&self) -> Limits {
        self.backend.limits()
    }

    /// Encodes `event` through the resource's generated `write_event` and
    /// queues it for the resource's client.
    pub fn send_event<I: Resource>(&self, resource: &I, event: I::Event<'_>) -> Result<(), InvalidId> {
        let msg = resource.write_event(self, event)?;
        // The backend says why (`SendError`); generated code takes `InvalidId`.
        self.backend.send_event(msg).map_err(InvalidId::from)
    }

    /// What the display knows of an object.
    pub fn object_info(&self, id: ObjectId) -> Result<ObjectInfo, InvalidId> {
        self.backend.object_info(&id)
    }

    /// The data of an object (a `ResourceData`); `InvalidId` also when it has none.
    pub fn get_object_data(&self, id: ObjectId) -> Result<Arc<dyn Any + Send + Sync + 'static>, InvalidId> {
        self.backend.get_object_data(&id)
    }

    /// Sends `wl_display.error` about `resource` to its client, which is
    /// disconnected once the error is flushed.
    pub fn post_error<I: Resource>(&self, resource: &I, code: u32, message: String) {
        self.backend.post_error(&resource.id(), code, message)
    }

    /// Disconnects a client at once.
    pub fn kill_client(&self, client: ClientId, reason: DisconnectReason) {
        self.backend.kill_client(client, reason)
    }

    /// Sends what waits for every client (see [`Display::flush_clients`]).
    pub fn flush_clients(&self) {
        self.backend.flush_clients()
    }

    /// A new resource of `client` in the server's id range with user data
    /// `udata`, whose requests go to `D`'s `Dispatch<I, U>`.
    pub fn create_resource<I, U, D>(&self, client: &Client, version: u32, udata: U) -> Result<I, InvalidId>
    where
        I: Resource + 'static,
        U: Send + Sync + 'static,
        D: Dispatch<I, U> + 'static,
    {
        let data: Arc<dyn Any + Send + Sync> = Arc::new(ResourceData::<I, U>::new(udata));
        let id = self.backend.create_object(client.id, I::interface(), version, data, RequestTable::<D>::of::<I, U>())?;
        I::from_id(self, id)
    }

    /// Destroys a resource from the server's side (as a destructor event
    /// does); `Dispatch::destroyed` runs at the next dispatch.
    pub fn destroy_resource<I: Resource>(&self, resource: &I) -> Result<(), InvalidId> {
        self.backend.destroy_object(&resource.id())
    }

    /// A new global of interface `I` at `version`, with global data `udata`;
    /// binds go to `D`'s `GlobalDispatch<I, U>`, which also decides which
    /// clients see it.
    ///
    /// `version` must be between 1 and the version of `I` in its protocol
    /// file (`I::interface().version`): the generated code cannot handle
    /// more. Outside that range it is a bug of the program: a debug build
    /// panics, naming both versions; a release build logs that line (see
    /// [`backend::log`]) and announces the nearest version there is.
    pub fn create_global<D, I, U>(&self, version: u32, udata: U) -> GlobalId
    where
        D: GlobalDispatch<I, U> + 'static,
        I: Resource + 'static,
        U: Send + Sync + 'static,
    {
        let data = Arc::new(udata);
        let for_filter = data.clone();
        let filter: backend::server::GlobalFilter =
            Arc::new(move |id, cdata| D::can_view(Client { id, data: cdata.clone() }, &for_filter));
        let version = match global_version(I::interface(), version) {
            Ok(version) => version,
            Err(message) => {
                backend::log::message(backend::log::Side::Server, format_args!("{message}"));
                debug_assert!(false, "{message}");
                version.clamp(1, I::interface().version.max(1))
            }
        };
        self.backend.create_global(I::interface(), version, data, BindTable::<D>::of::<I, U>(), Some(filter))
    }

    /// Tells the clients the global is gone; binds in flight still work.
    pub fn disable_global(&self, global: GlobalId) {
        self.backend.disable_global(global)
    }

    /// Disables the global if needed and forgets it.
    pub fn remove_global(&self, global: GlobalId) {
        self.backend.remove_global(global)
    }
}

/// `version` when a global of `interface` may have it; else why not.
fn global_version(interface: &Interface, version: u32) -> Result<u32, String> {
    if (1..=interface.version).contains(&version) {
        return Ok(version);
    }
    Err(format!(
        "create_global: {} version {version} asked for, but its protocol file gives version {} (allowed: 1 to {})",
        interface.name, interface.version, interface.version
    ))
}

/// The C pointers of the backend over the C libraries.
#[cfg(feature = "c-backend")]
impl DisplayHandle {
    /// The C library's `struct wl_display *`, for C code that works on the
    /// display (creating globals or resources of its own, for one). It
    /// stays the display's: C code must not destroy it, and must not call
    /// into it while this display is being used on another thread.
    pub fn display_ptr(&self) -> *mut std::ffi::c_void {
        self.backend.display_ptr()
    }

    /// The C library's `struct wl_resource *` of a live resource, for C
    /// code that works on it. It stays ours: C code must not destroy it
    /// nor set its implementation.
    pub fn resource_ptr<I: Resource>(&self, resource: &I) -> Result<*mut std::ffi::c_void, InvalidId> {
        self.backend.resource_ptr(&resource.id())
    }

    /// Takes over a resource that C code created with `wl_resource_create`
    /// on a client of this display: it gets user data `udata`, and its
    /// requests go to `D`'s `Dispatch<I, U>` from now on (an implementation
    /// C code had set is replaced; its destroy listeners stay).
    /// `InvalidId` when the resource is of another interface, of another
    /// display, or already ours.
    ///
    /// # Safety
    /// `resource` must point to a live `struct wl_resource`.
    pub unsafe fn adopt_resource<I, U, D>(&self, resource: *mut std::ffi::c_void, udata: U) -> Result<I, InvalidId>
    where
        I: Resource + 'static,
        U: Send + Sync + 'static,
        D: Dispatch<I, U> + 'static,
    {
        let data: Arc<dyn Any + Send + Sync> = Arc::new(ResourceData::<I, U>::new(udata));
        // SAFETY: the caller promises a live resource.
        let id = unsafe { self.backend.adopt_resource(resource, I::interface(), data, RequestTable::<D>::of::<I, U>())? };
        I::from_id(self, id)
    }
}

/// Handling of the requests of `I` whose resources carry user data `U`.
pub trait Dispatch<I: Resource, U>: Sized {
    /// A request for `resource`. Each `New<I>` in `request` must be
    /// initialised with `data_init` before returning.
    fn request(
        state: &mut Self,
        client: &Client,
        resource: &I,
        request: I::Request,
        data: &U,
        dhandle: &DisplayHandle,
        data_init: &mut DataInit<'_, Self>,
    );

    /// The resource is gone: destroyed by a request or event, or its
    /// client disconnected.
    fn destroyed(_state: &mut Self, _client: ClientId, _resource: &I, _data: &U) {}
}

/// Handling of binds to globals of `I` with global data `G`.
pub trait GlobalDispatch<I: Resource, G>: Sized {
    /// A client bound the global: initialise `resource` with `data_init`.
    fn bind(
        state: &mut Self,
        handle: &DisplayHandle,
        client: &Client,
        resource: New<I>,
        global_data: &G,
        data_init: &mut DataInit<'_, Self>,
    );

    /// Whether `client` sees the global (it is neither announced to it nor
    /// bindable by it otherwise). Runs inside the display: it must not call
    /// back into the display.
    fn can_view(_client: Client, _global_data: &G) -> bool {
        true
    }
}

/// Turns the `New<I>` of a request or bind into live resources.
pub struct DataInit<'a, D: 'static> {
    dh: &'a DisplayHandle,
    _state: PhantomData<fn(&mut D)>,
}

impl<D: 'static> fmt::Debug for DataInit<'_, D> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("DataInit")
    }
}

impl<D: 'static> DataInit<'_, D> {
    /// Gives the new resource its user data; its requests then go to
    /// `D`'s `Dispatch<I, U>`.
    pub fn init<I, U>(&mut self, resource: New<I>, udata: U) -> I
    where
        I: Resource + 'static,
        U: Send + Sync + 'static,
        D: Dispatch<I, U>,
    {
        let mut resource = resource.resource;
        let data: Arc<dyn Any + Send + Sync> = Arc::new(ResourceData::<I, U>::new(udata));
        // An object already gone (its client died meanwhile) keeps no data;
        // the resource still carries it.
        let _ = self.dh.backend.init_object(&resource.id(), data.clone(), RequestTable::<D>::of::<I, U>());
        resource.__set_object_data(data);
        resource
    }
}

type RequestFn<D> = fn(&mut D, &Client, &DisplayHandle, Message<ObjectId, OwnedFd>) -> Result<(), DispatchError>;

impl<D: 'static> DataInit<'_, D> {
    /// Initialises a new object that a request names by bare id: a new id
    /// without interface of its own, which the generated request carries as
    /// `(interface name, version, ObjectId)`. `InvalidId` when the object is
    /// not a new, live object of `I`'s interface.
    pub fn init_id<I, U>(&mut self, id: ObjectId, udata: U) -> Result<I, InvalidId>
    where
        I: Resource + 'static,
        U: Send + Sync + 'static,
        D: Dispatch<I, U>,
    {
        if !backend::protocol::same_interface(id.interface(), I::interface()) {
            return Err(InvalidId);
        }
        let data: Arc<dyn Any + Send + Sync> = Arc::new(ResourceData::<I, U>::new(udata));
        self.dh.backend.init_object(&id, data.clone(), RequestTable::<D>::of::<I, U>())?;
        let mut resource = I::from_id(self.dh, id)?;
        resource.__set_object_data(data);
        Ok(resource)
    }
}

/// The monomorphised functions behind one resource's requests: what the
/// backend keeps, type-erased, as the object's `DispatchTable`.
struct RequestTable<D> {
    request: RequestFn<D>,
    destroyed: fn(&mut D, &DisplayHandle, ClientId, ObjectId, Arc<dyn Any + Send + Sync>),
}

/// Holds the one static [`RequestTable`] of each resource type, user-data
/// type and state.
struct RequestTables<I, U, D>(PhantomData<fn(I, U, D)>);

impl<I, U, D> RequestTables<I, U, D>
where
    I: Resource + 'static,
    U: Send + Sync + 'static,
    D: Dispatch<I, U> + 'static,
{
    const REQUEST: &'static RequestTable<D> =
        &RequestTable { request: dispatch_request::<I, U, D>, destroyed: dispatch_destroyed::<I, U, D> };
}

impl<D: 'static> RequestTable<D> {
    fn of<I, U>() -> DispatchTable
    where
        I: Resource + 'static,
        U: Send + Sync + 'static,
        D: Dispatch<I, U>,
    {
        RequestTables::<I, U, D>::REQUEST
    }
}

fn dispatch_request<I, U, D>(
    state: &mut D,
    client: &Client,
    dh: &DisplayHandle,
    msg: Message<ObjectId, OwnedFd>,
) -> Result<(), DispatchError>
where
    I: Resource + 'static,
    U: Send + Sync + 'static,
    D: Dispatch<I, U> + 'static,
{
    let (resource, request) = I::parse_request(dh, msg)?;
    let Some(udata) = resource.data::<U>() else {
        // The handler was attached with this data: only a display that lost
        // the object meanwhile gets here.
        return Ok(());
    };
    let mut data_init = DataInit { dh, _state: PhantomData };
    D::request(state, client, &resource, request, udata, dh, &mut data_init);
    Ok(())
}

fn dispatch_destroyed<I, U, D>(
    state: &mut D,
    dh: &DisplayHandle,
    client: ClientId,
    id: ObjectId,
    data: Arc<dyn Any + Send + Sync>,
) where
    I: Resource + 'static,
    U: Send + Sync + 'static,
    D: Dispatch<I, U> + 'static,
{
    let Ok(mut resource) = I::from_id(dh, id) else { return };
    resource.__set_object_data(data);
    if let Some(udata) = resource.data::<U>() {
        D::destroyed(state, client, &resource, udata);
    }
}

/// The monomorphised function behind one global's binds, kept by the
/// backend as the global's `DispatchTable`.
struct BindTable<D> {
    bind: fn(&mut D, &DisplayHandle, &Client, ObjectId, &Arc<dyn Any + Send + Sync>),
}

/// Holds the one static [`BindTable`] of each resource type, global-data
/// type and state.
struct BindTables<I, U, D>(PhantomData<fn(I, U, D)>);

impl<I, U, D> BindTables<I, U, D>
where
    I: Resource + 'static,
    U: Send + Sync + 'static,
    D: GlobalDispatch<I, U> + 'static,
{
    const BIND: &'static BindTable<D> = &BindTable { bind: dispatch_bind::<I, U, D> };
}

impl<D: 'static> BindTable<D> {
    fn of<I, U>() -> DispatchTable
    where
        I: Resource + 'static,
        U: Send + Sync + 'static,
        D: GlobalDispatch<I, U>,
    {
        BindTables::<I, U, D>::BIND
    }
}

fn dispatch_bind<I, U, D>(state: &mut D, dh: &DisplayHandle, client: &Client, id: ObjectId, data: &Arc<dyn Any + Send + Sync>)
where
    I: Resource + 'static,
    U: Send + Sync + 'static,
    D: GlobalDispatch<I, U> + 'static,
{
    let (Ok(resource), Some(udata)) = (I::from_id(dh, id), data.downcast_ref::<U>()) else { return };
    let mut data_init = DataInit { dh, _state: PhantomData };
    D::bind(state, dh, client, New { resource }, udata, &mut data_init);
}

/// The object data of a resource of type `R` with user data `U`.
pub struct ResourceData<R, U> {
    _resource: PhantomData<fn(R)>,
    /// The user data the resource was initialised with.
    pub udata: U,
}

impl<R, U> ResourceData<R, U> {
    /// Wraps a resource's user data.
    pub fn new(udata: U) -> Self {
        ResourceData { _resource: PhantomData, udata }
    }
}

/// A resource that a request has just created, to be initialised with
/// [`DataInit::init`].
#[derive(Debug)]
#[must_use = "a new resource must be initialised with DataInit::init"]
pub struct New<I> {
    resource: I,
}

impl<I> New<I> {
    /// Used by generated decoders.
    pub fn wrap(resource: I) -> New<I> {
        New { resource }
    }
}

impl<I: Resource> New<I> {
    /// The identity of the object to initialise.
    pub fn id(&self) -> ObjectId {
        self.resource.id()
    }
}

/// A weak reference to a resource ([`Resource::downgrade`]): its id and a
/// weak handle of its display. `upgrade()` gives the resource again while
/// its object lives; `id()` its identity.
pub type Weak<I> = backend::weak::WeakObject<I, ResourceSide>;

/// The server side of [`Weak`]: a resource is made again from its id on
/// its display.
#[derive(Debug)]
pub enum ResourceSide {}

impl backend::weak::Side for ResourceSide {
    type WeakHandle = WeakHandle;
}

impl<I: Resource> backend::weak::Upgrade<I> for ResourceSide {
    fn from_live(handle: Handle, id: ObjectId) -> Result<I, InvalidId> {
        I::from_id(&DisplayHandle::from(handle), id)
    }
}

/// Implements, for a state type, a [`Dispatch`] that ignores every request
/// of each listed resource type, for interfaces whose requests a server
/// does not act on. The user data is `()` unless given after `=>`.
///
/// ```
/// # mod protocol {
/// #     use tavisk;
/// #     wlgen_macros::generate_interfaces!("../../../tests/protocols/wayland.xml");
/// #     wlgen_macros::generate_server_code!("../../../tests/protocols/wayland.xml");
/// # }
/// # use protocol::*;
/// struct State;
/// tavisk::ignore_requests!(State: wl_region::WlRegion, wl_output::WlOutput => u32);
/// ```
///
/// A request that creates an object leaves its `New` uninitialised here,
/// which ends the client with a protocol error naming the object: such
/// interfaces need a [`Dispatch`] of their own.
#[macro_export]
macro_rules! ignore_requests {
    (@one $state:ty, $resource:ty) => {
        $crate::ignore_requests!(@one $state, $resource, ());
    };
    (@one $state:ty, $resource:ty, $udata:ty) => {
        impl $crate::Dispatch<$resource, $udata> for $state {
            fn request(
                _: &mut Self,
                _: &$crate::Client,
                _: &$resource,
                _: <$resource as $crate::Resource>::Request,
                _: &$udata,
                _: &$crate::DisplayHandle,
                _: &mut $crate::DataInit<'_, Self>,
            ) {
            }
        }
    };
    ($state:ty: $($resource:ty $(=> $udata:ty)?),+ $(,)?) => {
        $( $crate::ignore_requests!(@one $state, $resource $(, $udata)?); )+
    };
}

/// The handling of requests of resources of type `I` with user data `U` by
/// a reusable component, inside any server's state type `State`: the server
/// side of `quorlin::DelegateDispatch`. The component implements it on its
/// own type, generically over the state (reaching its part of the state
/// through a bound such as `State: AsMut<Self>`); the server routes the
/// requests to it with [`delegate_dispatch!`].
///
/// ```
/// # mod protocol {
/// #     use tavisk;
/// #     wlgen_macros::generate_interfaces!("../../../tests/protocols/wayland.xml");
/// #     wlgen_macros::generate_server_code!("../../../tests/protocols/wayland.xml");
/// # }
/// # use protocol::*;
/// use tavisk::{Client, DataInit, DelegateDispatch, DelegateGlobalDispatch, DisplayHandle, New};
/// use wl_output::WlOutput;
///
/// /// Serves wl_output for any compositor; counts the outputs bound.
/// #[derive(Default)]
/// pub struct Outputs { pub bound: usize }
/// /// The global data and the resources' user data of its outputs.
/// pub struct OutputGlobal;
/// pub struct OutputData;
///
/// impl<State> DelegateGlobalDispatch<WlOutput, OutputGlobal, State> for Outputs
/// where
///     State: AsMut<Outputs> + tavisk::Dispatch<WlOutput, OutputData> + 'static,
/// {
///     fn bind(state: &mut State, _: &DisplayHandle, _: &Client, output: New<WlOutput>, _: &OutputGlobal, init: &mut DataInit<'_, State>) {
///         state.as_mut().bound += 1;
///         let output = init.init(output, OutputData);
///         output.done();
///     }
/// }
///
/// impl<State: AsMut<Outputs>> DelegateDispatch<WlOutput, OutputData, State> for Outputs {
///     fn request(_: &mut State, _: &Client, _: &WlOutput, _: wl_output::Request, _: &OutputData, _: &DisplayHandle, _: &mut DataInit<'_, State>) {}
/// }
///
/// // The compositor: its state holds the component and lends it out.
/// struct Compositor { outputs: Outputs }
/// impl AsMut<Outputs> for Compositor {
///     fn as_mut(&mut self) -> &mut Outputs { &mut self.outputs }
/// }
/// tavisk::delegate_global_dispatch!(Compositor: [WlOutput => OutputGlobal] => Outputs);
/// tavisk::delegate_dispatch!(Compositor: [WlOutput => OutputData] => Outputs);
/// # let display = tavisk::Display::<Compositor>::new().unwrap();
/// # display.handle().create_global::<Compositor, WlOutput, _>(4, OutputGlobal);
/// ```
pub trait DelegateDispatch<I: Resource, U, State> {
    /// A request for `resource`, as [`Dispatch::request`].
    fn request(
        state: &mut State,
        client: &Client,
        resource: &I,
        request: I::Request,
        data: &U,
        dhandle: &DisplayHandle,
        data_init: &mut DataInit<'_, State>,
    );

    /// The resource is gone, as [`Dispatch::destroyed`].
    fn destroyed(_state: &mut State, _client: ClientId, _resource: &I, _data: &U) {}
}

/// The handling of binds to globals of `I` with global data `G` by a
/// reusable component, inside any server's state type: the global side of
/// [`DelegateDispatch`], routed with [`delegate_global_dispatch!`].
pub trait DelegateGlobalDispatch<I: Resource, G, State> {
    /// A client bound the global, as [`GlobalDispatch::bind`].
    fn bind(
        state: &mut State,
        handle: &DisplayHandle,
        client: &Client,
        resource: New<I>,
        global_data: &G,
        data_init: &mut DataInit<'_, State>,
    );

    /// Whether `client` sees the global, as [`GlobalDispatch::can_view`].
    fn can_view(_client: Client, _global_data: &G) -> bool {
        true
    }
}

/// Implements [`Dispatch`] for a state type by handing the requests of the
/// listed resource and user-data types to a component's
/// [`DelegateDispatch`]:
/// `delegate_dispatch!(State: [WlOutput => OutputData] => Outputs)`.
#[macro_export]
macro_rules! delegate_dispatch {
    ($state:ty: [$($resource:ty => $udata:ty),+ $(,)?] => $component:ty) => {
        $(
            impl $crate::Dispatch<$resource, $udata> for $state {
                fn request(
                    state: &mut Self,
                    client: &$crate::Client,
                    resource: &$resource,
                    request: <$resource as $crate::Resource>::Request,
                    data: &$udata,
                    dhandle: &$crate::DisplayHandle,
                    data_init: &mut $crate::DataInit<'_, Self>,
                ) {
                    <$component as $crate::DelegateDispatch<$resource, $udata, Self>>::request(
                        state, client, resource, request, data, dhandle, data_init,
                    )
                }

                fn destroyed(state: &mut Self, client: $crate::ClientId, resource: &$resource, data: &$udata) {
                    <$component as $crate::DelegateDispatch<$resource, $udata, Self>>::destroyed(state, client, resource, data)
                }
            }
        )+
    };
}

/// Implements [`GlobalDispatch`] for a state type by handing the binds of
/// the listed resource and global-data types to a component's
/// [`DelegateGlobalDispatch`]:
/// `delegate_global_dispatch!(State: [WlOutput => OutputGlobal] => Outputs)`.
#[macro_export]
macro_rules! delegate_global_dispatch {
    ($state:ty: [$($resource:ty => $gdata:ty),+ $(,)?] => $component:ty) => {
        $(
            impl $crate::GlobalDispatch<$resource, $gdata> for $state {
                fn bind(
                    state: &mut Self,
                    handle: &$crate::DisplayHandle,
                    client: &$crate::Client,
                    resource: $crate::New<$resource>,
                    global_data: &$gdata,
                    data_init: &mut $crate::DataInit<'_, Self>,
                ) {
                    <$component as $crate::DelegateGlobalDispatch<$resource, $gdata, Self>>::bind(
                        state, handle, client, resource, global_data, data_init,
                    )
                }

                fn can_view(client: $crate::Client, global_data: &$gdata) -> bool {
                    <$component as $crate::DelegateGlobalDispatch<$resource, $gdata, Self>>::can_view(client, global_data)
                }
            }
        )+
    };
}
