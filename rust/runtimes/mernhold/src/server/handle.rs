//! [`Handle`], the display's public face: its clients, their objects and
//! events, its globals, and what comes in for the program.

use std::any::Any;
use std::fmt;
use std::io;
use std::os::unix::io::{AsFd, BorrowedFd};
use std::os::unix::net::UnixStream;
use std::sync::{Arc, MutexGuard, Weak};

use smallvec::SmallVec;

use crate::core::{display, registry, WL_DISPLAY_INTERFACE};
use crate::log::{self, Kind, Named, Side};
use crate::map::ObjectMap;
use crate::protocol::{same_interface, Argument, Interface, Message};
use crate::socket::{InBuffer, OutBuffer};
use crate::{InvalidId, ObjectId, ObjectInfo};

use super::client::{Client, Decoded, Fault, Slot, client_fds, decode_one, lookup, lookup_in};
use super::driver::{Inner, State, destroy, disconnect, epoll_ctl, finish_pending, next_teardown, post_fault, queued};
use super::globals::Global;
use super::served::{announce, global_args};
use super::{ClientData, ClientId, DISPLAY_ID, DisconnectReason, GlobalFilter, GlobalId, GlobalInfo, Handler, Incoming, Limits};

/// The state of a display and its clients. Cloning gives another strong
/// reference to the same display.
#[derive(Clone)]
pub struct Handle {
    pub(super) inner: Arc<Inner>,
}

/// A weak reference to a [`Handle`].
#[derive(Clone, Default)]
pub struct WeakHandle {
    pub(super) inner: Weak<Inner>,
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
impl Handle {

    /// A weak handle to the display.
    pub fn downgrade(&self) -> WeakHandle {
        WeakHandle { inner: Arc::downgrade(&self.inner) }
    }

    pub(super) fn lock(&self) -> MutexGuard<'_, State> {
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

    /// The next thing for the program: a destruction or disconnection
    /// waiting to be reported, else the next request of a client that has
    /// one, decoded, else the next object of a disconnected client (and
    /// then its disconnection). Core requests and their errors are handled
    /// on the way. `None` ends a round: also once a round reported
    /// [`TEARDOWN_BATCH`](super::TEARDOWN_BATCH) objects of disconnected clients, the display's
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
