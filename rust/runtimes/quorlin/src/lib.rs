//! Client library over the in-memory backend `mernhold`.
//!
//! A [`Connection`] is the client side of one in-memory connection. Proxies
//! of generated code send requests through it; [`Connection::take_outgoing`]
//! hands the queued requests to a test, which passes them to the server
//! side, and [`Connection::receive`] accepts events from the server side,
//! ready for the generated `parse_event`.

use std::fmt;
use std::marker::PhantomData;
use std::os::unix::io::{BorrowedFd, OwnedFd};
use std::sync::Arc;

pub use mernhold as backend;
pub use mernhold::{DispatchError, InvalidId, ObjectId, ObjectInfo, ProtocolError};

use backend::protocol::{Interface, Message};
use backend::{Backend, ObjectData, WeakBackend};

/// A protocol object on the client side, as generated code implements it.
pub trait Proxy: Clone + fmt::Debug + Sized {
    /// The requests this interface sends; fd arguments borrow for `'request`.
    type Request<'request>;
    /// The events this interface receives.
    type Event;

    fn interface() -> &'static Interface;
    fn id(&self) -> ObjectId;
    fn version(&self) -> u32;
    /// The user data given when the object was created, if it is a `U`.
    fn data<U: Send + Sync + 'static>(&self) -> Option<&U>;
    fn object_data(&self) -> Option<&Arc<dyn ObjectData>>;
    fn backend(&self) -> &WeakBackend;
    fn send_request(&self, req: Self::Request<'_>) -> Result<(), InvalidId>;
    fn send_constructor<I: Proxy>(&self, req: Self::Request<'_>, data: Arc<dyn ObjectData>) -> Result<I, InvalidId>;
    fn from_id(conn: &Connection, id: ObjectId) -> Result<Self, InvalidId>;
    /// A proxy that refers to no object.
    fn inert(backend: WeakBackend) -> Self;
    fn parse_event(conn: &Connection, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Event), DispatchError>;
    fn write_request<'a>(
        &self,
        conn: &Connection,
        msg: Self::Request<'a>,
    ) -> Result<(Message<ObjectId, BorrowedFd<'a>>, Option<(&'static Interface, u32)>), InvalidId>;

    fn is_alive(&self) -> bool {
        let Some(backend) = self.backend().upgrade() else { return false };
        backend.object_info(&self.id()).map(|info| info.alive).unwrap_or(false)
    }

    fn downgrade(&self) -> Weak<Self> {
        Weak { id: self.id(), backend: self.backend().clone(), _proxy: PhantomData }
    }
}

/// The client side of an in-memory connection.
#[derive(Clone, Debug)]
pub struct Connection {
    backend: Backend,
}

impl Connection {
    /// A new client side whose display object (id 1) has the given
    /// interface. Pair it with a server display made from the same one.
    pub fn new(display: &'static Interface) -> Connection {
        Connection { backend: Backend::new(display) }
    }

    pub fn from_backend(backend: Backend) -> Connection {
        Connection { backend }
    }

    pub fn backend(&self) -> Backend {
        self.backend.clone()
    }

    pub fn display_id(&self) -> ObjectId {
        self.backend.display_id()
    }

    /// The display object as a proxy of the generated display type.
    pub fn display<I: Proxy>(&self) -> I {
        I::from_id(self, self.display_id()).expect("the display type does not fit the display interface")
    }

    /// Encodes `request` through the proxy's generated `write_request` and
    /// queues it. A request that creates an object gets the object made with
    /// `data`; its id is returned (the null id for other requests).
    pub fn send_request<I: Proxy>(
        &self,
        proxy: &I,
        request: I::Request<'_>,
        data: Option<Arc<dyn ObjectData>>,
    ) -> Result<ObjectId, InvalidId> {
        let (msg, child) = proxy.write_request(self, request)?;
        self.backend.send(msg, child.map(|(interface, version)| (interface, version, data)))
    }

    pub fn object_info(&self, id: ObjectId) -> Result<ObjectInfo, InvalidId> {
        self.backend.object_info(&id)
    }

    pub fn get_object_data(&self, id: ObjectId) -> Result<Arc<dyn ObjectData>, InvalidId> {
        self.backend.get_data(&id)
    }

    /// Makes interfaces known by name for new_id arguments without interface.
    pub fn register_interfaces(&self, interfaces: &[&'static Interface]) {
        self.backend.register_interfaces(interfaces)
    }

    /// The requests queued so far, oldest first, for the server side.
    pub fn take_outgoing(&self) -> Vec<Message<ObjectId, OwnedFd>> {
        self.backend.take_outgoing()
    }

    /// Accepts one event from the server side (see `mernhold::Peer::receive`).
    pub fn receive(&self, msg: Message<ObjectId, OwnedFd>) -> Result<Message<ObjectId, OwnedFd>, ProtocolError> {
        self.backend.receive(msg)
    }

    /// Accepts the events in order; stops at the first one that does not fit.
    pub fn receive_all(
        &self,
        msgs: Vec<Message<ObjectId, OwnedFd>>,
    ) -> Result<Vec<Message<ObjectId, OwnedFd>>, ProtocolError> {
        self.backend.receive_all(msgs)
    }

    /// Decodes an accepted event for `I` and hands it to the state's
    /// `Dispatch` implementation together with the object's user data.
    pub fn dispatch<I, U, D>(&self, state: &mut D, qh: &QueueHandle<D>, msg: Message<ObjectId, OwnedFd>) -> Result<(), DispatchError>
    where
        I: Proxy,
        U: Send + Sync + 'static,
        D: Dispatch<I, U>,
    {
        let (proxy, event) = I::parse_event(self, msg)?;
        let data = proxy.data::<U>().expect("the object's user data is not of the dispatched type");
        state.event(&proxy, event, data, self, qh);
        Ok(())
    }
}

/// Handling of the events of `I` whose objects carry user data `U`.
pub trait Dispatch<I: Proxy, U>: Sized {
    fn event(&mut self, _proxy: &I, _event: I::Event, _data: &U, _conn: &Connection, _qh: &QueueHandle<Self>) {}
}

/// Makes the object data of new objects for the state type `D`.
pub struct QueueHandle<D> {
    _state: PhantomData<fn(&mut D)>,
}

impl<D> QueueHandle<D> {
    pub fn new() -> Self {
        QueueHandle { _state: PhantomData }
    }

    pub fn make_data<I: Proxy + 'static, U: Send + Sync + 'static>(&self, udata: U) -> Arc<dyn ObjectData>
    where
        D: Dispatch<I, U> + 'static,
    {
        Arc::new(QueueProxyData::<I, U, D> { udata, _marker: PhantomData })
    }
}

impl<D> Default for QueueHandle<D> {
    fn default() -> Self {
        QueueHandle::new()
    }
}

impl<D> Clone for QueueHandle<D> {
    fn clone(&self) -> Self {
        QueueHandle::new()
    }
}

impl<D> fmt::Debug for QueueHandle<D> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("QueueHandle")
    }
}

/// The object data that [`QueueHandle::make_data`] makes: the user data of
/// an object whose events go to `D`.
pub struct QueueProxyData<I, U, D> {
    pub udata: U,
    _marker: PhantomData<fn(&I, &D)>,
}

impl<I: 'static, U: Send + Sync + 'static, D: 'static> ObjectData for QueueProxyData<I, U, D> {
    fn data_as_any(&self) -> &dyn std::any::Any {
        &self.udata
    }
}

/// A weak reference to a proxy.
pub struct Weak<I> {
    id: ObjectId,
    backend: WeakBackend,
    _proxy: PhantomData<fn() -> I>,
}

impl<I> Weak<I> {
    pub fn id(&self) -> ObjectId {
        self.id.clone()
    }
}

impl<I: Proxy> Weak<I> {
    pub fn upgrade(&self) -> Result<I, InvalidId> {
        let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
        I::from_id(&conn, self.id.clone())
    }
}

impl<I> Clone for Weak<I> {
    fn clone(&self) -> Self {
        Weak { id: self.id.clone(), backend: self.backend.clone(), _proxy: PhantomData }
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
