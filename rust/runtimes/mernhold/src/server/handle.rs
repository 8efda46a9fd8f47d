//! [`Handle`], the display's public face: its clients, their objects and
//! events, its globals.

use std::any::Any;
use std::os::unix::io::{AsFd, BorrowedFd, OwnedFd};
use std::sync::{Arc, MutexGuard};

use crate::core::registry;
use crate::log::{self, Kind, Named, Side};
use crate::map::Object;
use crate::objects::check_event;
use crate::protocol::{same_interface, Argument, Interface, Message};
use crate::weak::shared_handle;
use crate::{InvalidId, ObjectId, ObjectInfo};

use super::client::{Client, Slot};
use super::dispatch::destroy;
use super::driver::{disconnect, post_fault, queued, Inner, State};
use super::error::{Fault, FaultReason, SendError};
use super::globals::Global;
use super::served::{global_args, CoreArgs};
use super::{ClientData, ClientId, DisconnectReason, GlobalFilter, GlobalId, GlobalInfo, DispatchTable, Limits};

shared_handle! {
    /// The state of a display and its clients. Cloning gives another strong
    /// reference to the same display.
    pub struct Handle(Inner);
    /// A weak reference to a [`Handle`]: it does not keep the display alive.
    pub type WeakHandle;
}

impl AsFd for Handle {
    /// Readable when a client has sent something, hung up, or (while its
    /// events wait) can take more of them: then call
    /// [`Handle::read_clients`].
    fn as_fd(&self) -> BorrowedFd<'_> {
        self.epoll().as_fd()
    }
}
impl Handle {
    /// The display's state, locked.
    pub(super) fn lock(&self) -> MutexGuard<'_, State> {
        crate::sync::lock(&self.inner.state)
    }

    /// The epoll set over the clients' sockets and the wake-up descriptor.
    pub(super) fn epoll(&self) -> &OwnedFd {
        &self.inner.epoll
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

    /// The clients connected now.
    pub fn client_ids(&self) -> Vec<ClientId> {
        self.lock().clients().map(|c| c.id).collect()
    }

    /// The data a client was inserted with; `InvalidId` once it is gone.
    pub fn client_data(&self, client: ClientId) -> Result<Arc<dyn ClientData>, InvalidId> {
        self.lock().client(client.0).map(|c| c.data.clone()).ok_or(InvalidId)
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
        disconnect(&mut state, self.epoll(), client.0, reason);
    }

    /// Posts `wl_display.error` about `object` to its client, which is then
    /// closed once its output is flushed; nothing more is read from it.
    pub fn post_error(&self, object: &ObjectId, code: u32, message: String) {
        let mut state = self.lock();
        if lookup(&state, object).is_err() {
            return;
        }
        let fault = Fault::on(object.id, object.interface.name, FaultReason::Posted { code, message });
        post_fault(&mut state, self.epoll(), object.owner, fault);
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
    pub fn init_object(&self, id: &ObjectId, data: Arc<dyn Any + Send + Sync>, handler: DispatchTable) -> Result<(), InvalidId> {
        let mut state = self.lock();
        lookup(&state, id)?;
        let client = state.client_mut(id.owner).ok_or(InvalidId)?;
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
        handler: DispatchTable,
    ) -> Result<ObjectId, InvalidId> {
        let mut state = self.lock();
        let c = state.client_mut(client.0).ok_or(InvalidId)?;
        if c.life.is_closing() {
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
        let map = &state.client(client.0).ok_or(InvalidId)?.map;
        let object = map.get(id).ok_or(InvalidId)?;
        if !object.alive || !same_interface(object.interface, interface) {
            return Err(InvalidId);
        }
        map.object_id(id).ok_or(InvalidId)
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
        queued(&mut state, self.epoll(), id.owner);
        Ok(())
    }

    /// Queues an event, encoded by generated code, to the client of its
    /// sender. A destructor event destroys the sender. The server library
    /// turns the error into an [`InvalidId`] for its callers.
    pub fn send_event(&self, msg: Message<ObjectId, BorrowedFd<'_>>) -> Result<(), SendError> {
        let mut state = self.lock();
        let key = msg.sender_id.owner;
        // One search for the client: the sender and every object the
        // event names must be its.
        let client = state.client_mut(key).ok_or_else(|| SendError::UnknownSender(msg.sender_id.clone()))?;
        let (sender, desc) = check_event(&msg.sender_id, client.lookup(&msg.sender_id), |o| (o.interface, o.version, o.alive), msg.opcode)?;
        let interface = sender.interface;
        for (index, arg) in msg.args.iter().enumerate() {
            if let Argument::Object(id) | Argument::NewId(id) = arg {
                // The map checks the owner too: an object of another client is refused.
                if !id.is_null() && client.lookup(id).is_err() {
                    return Err(SendError::ForeignObject { index, object: id.clone() });
                }
            }
        }
        if client.life.is_closing() {
            return Err(SendError::Closing(client.id));
        }
        client.output.push(msg.sender_id.id, msg.opcode, desc.signature, &msg.args).map_err(SendError::Encode)?;
        if log::protocol_log(Side::Server) {
            log::protocol_message(Side::Server, Kind::Sent, interface.name, msg.sender_id.id, desc, &msg.args, |id| {
                Named { id: id.id, interface: Some(id.interface.name) }
            });
        }
        client.out_fds += msg.args.iter().filter(|a| matches!(a, Argument::Fd(_))).count();
        if desc.is_destructor {
            destroy(&mut state, &msg.sender_id);
        }
        queued(&mut state, self.epoll(), key);
        Ok(())
    }

    // ----- globals -----

    /// A new global, announced at once to every registry that may see it.
    pub fn create_global(
        &self,
        interface: &'static Interface,
        version: u32,
        data: Arc<dyn Any + Send + Sync>,
        handler: DispatchTable,
        filter: Option<GlobalFilter>,
    ) -> GlobalId {
        let mut state = self.lock();
        let global = Global { interface, version, data, handler, filter, enabled: true };
        let name = state.globals.len() as u32 + 1;
        announce(&mut state, self.epoll(), |client| {
            global.visible_to(client.id, &client.data).then(|| (registry::EVT_GLOBAL, global_args(name, interface.name, version)))
        });
        state.globals.push(Some(global));
        GlobalId(name)
    }

    /// Tells every registry that may see the global that it is gone. Binds
    /// that were in flight still succeed, until [`Handle::remove_global`].
    pub fn disable_global(&self, global: GlobalId) {
        let mut state = self.lock();
        let index = global.0.wrapping_sub(1) as usize;
        // Out of the table while the registries hear of it.
        let Some(mut g) = state.globals.get_mut(index).and_then(Option::take) else { return };
        if g.enabled {
            g.enabled = false;
            announce(&mut state, self.epoll(), |client| {
                g.visible_to(client.id, &client.data).then(|| {
                    let mut args = CoreArgs::new();
                    args.push(Argument::Uint(global.0));
                    (registry::EVT_GLOBAL_REMOVE, args)
                })
            });
        }
        state.globals[index] = Some(g);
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
}

/// The map entry `id` names: its client, id, serial and interface must match.
fn lookup<'s>(state: &'s State, id: &ObjectId) -> Result<&'s Object<Slot>, InvalidId> {
    state.client(id.owner).ok_or(InvalidId)?.lookup(id)
}

/// Queues, on every registry of every client, the event `make` gives for
/// that client.
fn announce(state: &mut State, epoll: &OwnedFd, make: impl Fn(&Client) -> Option<(u16, CoreArgs)>) {
    let keys: Vec<u32> = state.conns.keys().copied().collect();
    for key in keys {
        if state.client_mut(key).is_some_and(|client| client.announce(&make)) {
            queued(state, epoll, key);
        }
    }
}
