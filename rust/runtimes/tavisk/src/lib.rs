//! Server library over the in-memory backend `mernhold`.
//!
//! A [`DisplayHandle`] is the server side of one in-memory connection.
//! [`DisplayHandle::receive`] accepts requests from the client side, ready
//! for the generated `parse_request`; resources of generated code send events
//! through the handle, and [`DisplayHandle::take_outgoing`] hands them to a
//! test for the client side.

use std::any::Any;
use std::fmt;
use std::marker::PhantomData;
use std::os::unix::io::{BorrowedFd, OwnedFd};
use std::sync::Arc;

pub use mernhold as backend;
pub use mernhold::{DispatchError, InvalidId, ObjectId, ObjectInfo, ProtocolError};

use backend::protocol::{Interface, Message};
use backend::{Handle, WeakHandle};

/// A protocol object on the server side, as generated code implements it.
pub trait Resource: Clone + fmt::Debug + Sized {
    /// The requests this interface receives.
    type Request;
    /// The events this interface sends; fd arguments borrow for `'event`.
    type Event<'event>;

    fn interface() -> &'static Interface;
    fn id(&self) -> ObjectId;
    fn version(&self) -> u32;
    /// The user data attached as `ResourceData<Self, U>`, if it is a `U`.
    fn data<U: 'static>(&self) -> Option<&U>;
    fn object_data(&self) -> Option<&Arc<dyn Any + Send + Sync>>;
    fn handle(&self) -> &WeakHandle;
    fn from_id(conn: &DisplayHandle, id: ObjectId) -> Result<Self, InvalidId>;
    fn send_event(&self, evt: Self::Event<'_>) -> Result<(), InvalidId>;
    fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Request), DispatchError>;
    fn write_event<'a>(&self, conn: &DisplayHandle, msg: Self::Event<'a>) -> Result<Message<ObjectId, BorrowedFd<'a>>, InvalidId>;
    fn __set_object_data(&mut self, odata: Arc<dyn Any + Send + Sync + 'static>);

    fn is_alive(&self) -> bool {
        let Some(handle) = self.handle().upgrade() else { return false };
        handle.object_info(&self.id()).map(|info| info.alive).unwrap_or(false)
    }

    fn downgrade(&self) -> Weak<Self> {
        Weak { id: self.id(), handle: self.handle().clone(), _resource: PhantomData }
    }
}

/// The server side of an in-memory connection.
#[derive(Clone, Debug)]
pub struct DisplayHandle {
    handle: Handle,
}

impl From<Handle> for DisplayHandle {
    fn from(handle: Handle) -> DisplayHandle {
        DisplayHandle { handle }
    }
}

impl DisplayHandle {
    /// A new server side whose display object (id 1) has the given
    /// interface. Pair it with a client connection made from the same one.
    pub fn new(display: &'static Interface) -> DisplayHandle {
        DisplayHandle { handle: Handle::new(display) }
    }

    pub fn backend_handle(&self) -> Handle {
        self.handle.clone()
    }

    pub fn display_id(&self) -> ObjectId {
        self.handle.display_id()
    }

    /// Encodes `event` through the resource's generated `write_event` and
    /// queues it.
    pub fn send_event<I: Resource>(&self, resource: &I, event: I::Event<'_>) -> Result<(), InvalidId> {
        let msg = resource.write_event(self, event)?;
        self.handle.send(msg, None).map(|_| ())
    }

    pub fn object_info(&self, id: ObjectId) -> Result<ObjectInfo, InvalidId> {
        self.handle.object_info(&id)
    }

    pub fn get_object_data(&self, id: ObjectId) -> Result<Arc<dyn Any + Send + Sync + 'static>, InvalidId> {
        self.handle.get_data(&id)
    }

    /// Creates a server-side object of `I` with user data `udata`, for an
    /// event that announces a new object.
    pub fn create_resource<I: Resource + 'static, U: Send + Sync + 'static>(
        &self,
        version: u32,
        udata: U,
    ) -> Result<I, InvalidId> {
        let data: Arc<dyn Any + Send + Sync> = Arc::new(ResourceData::<I, U>::new(udata));
        let id = self.handle.create_object(I::interface(), version, Some(data));
        I::from_id(self, id)
    }

    /// Attaches user data to an object that a request created.
    pub fn init<I: Resource + 'static, U: Send + Sync + 'static>(&self, new: New<I>, udata: U) -> I {
        let mut resource = new.resource;
        let data: Arc<dyn Any + Send + Sync> = Arc::new(ResourceData::<I, U>::new(udata));
        // An object that is already gone keeps no data; the resource still
        // carries it, as a server would see it until it learns otherwise.
        let _ = self.handle.set_data(&resource.id(), data.clone());
        resource.__set_object_data(data);
        resource
    }

    /// Makes interfaces known by name, for new_id arguments without
    /// interface (the registry's bind).
    pub fn register_interfaces(&self, interfaces: &[&'static Interface]) {
        self.handle.register_interfaces(interfaces)
    }

    /// The events queued so far, oldest first, for the client side.
    pub fn take_outgoing(&self) -> Vec<Message<ObjectId, OwnedFd>> {
        self.handle.take_outgoing()
    }

    /// Accepts one request from the client side (see `mernhold::Peer::receive`).
    pub fn receive(&self, msg: Message<ObjectId, OwnedFd>) -> Result<Message<ObjectId, OwnedFd>, ProtocolError> {
        self.handle.receive(msg)
    }

    /// Accepts the requests in order; stops at the first one that does not fit.
    pub fn receive_all(
        &self,
        msgs: Vec<Message<ObjectId, OwnedFd>>,
    ) -> Result<Vec<Message<ObjectId, OwnedFd>>, ProtocolError> {
        self.handle.receive_all(msgs)
    }

    /// Decodes an accepted request for `I` and hands it to the state's
    /// `Dispatch` implementation together with the resource's user data.
    pub fn dispatch<I, U, D>(&self, state: &mut D, msg: Message<ObjectId, OwnedFd>) -> Result<(), DispatchError>
    where
        I: Resource + 'static,
        U: Send + Sync + 'static,
        D: Dispatch<I, U>,
    {
        let (resource, request) = I::parse_request(self, msg)?;
        let data = resource.data::<U>().expect("the resource's user data is not of the dispatched type");
        state.request(&resource, request, data, self);
        Ok(())
    }
}

/// Handling of the requests of `I` whose resources carry user data `U`.
pub trait Dispatch<I: Resource, U>: Sized {
    fn request(&mut self, _resource: &I, _request: I::Request, _data: &U, _dh: &DisplayHandle) {}
}

/// The object data of a resource of type `R` with user data `U`.
pub struct ResourceData<R, U> {
    _resource: PhantomData<fn(R)>,
    pub udata: U,
}

impl<R, U> ResourceData<R, U> {
    pub fn new(udata: U) -> Self {
        ResourceData { _resource: PhantomData, udata }
    }
}

/// An object that a request has just created, before the server attached
/// its data (see [`DisplayHandle::init`]).
#[derive(Debug)]
pub struct New<I> {
    resource: I,
}

impl<I> New<I> {
    pub fn wrap(resource: I) -> New<I> {
        New { resource }
    }

    /// The resource as it is, without data.
    pub fn into_inner(self) -> I {
        self.resource
    }
}

impl<I: Resource> New<I> {
    pub fn id(&self) -> ObjectId {
        self.resource.id()
    }
}

/// A weak reference to a resource.
pub struct Weak<I> {
    id: ObjectId,
    handle: WeakHandle,
    _resource: PhantomData<fn() -> I>,
}

impl<I> Weak<I> {
    pub fn id(&self) -> ObjectId {
        self.id.clone()
    }
}

impl<I: Resource> Weak<I> {
    pub fn upgrade(&self) -> Result<I, InvalidId> {
        let dh = DisplayHandle::from(self.handle.upgrade().ok_or(InvalidId)?);
        I::from_id(&dh, self.id.clone())
    }
}

impl<I> Clone for Weak<I> {
    fn clone(&self) -> Self {
        Weak { id: self.id.clone(), handle: self.handle.clone(), _resource: PhantomData }
    }
}

impl<I> fmt::Debug for Weak<I> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "Weak({})", self.id)
    }
}

impl<I> PartialEq for Weak<I> {
    fn eq(&self, other: &Self) -> bool {
        self.id == other.id
    }
}
