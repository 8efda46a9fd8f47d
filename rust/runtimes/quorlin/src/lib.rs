//! Wayland client library for the code that wlgen generates.
//!
//! A [`Connection`] is the socket to a compositor. Objects are proxies of
//! the generated types; their events go to the [`EventQueue`] whose
//! [`QueueHandle`] made their user data, and each event reaches the state's
//! [`Dispatch`] implementation for the proxy type and user-data type of its
//! object:
//!
//! ```ignore
//! let conn = Connection::connect_to_env()?;
//! let mut queue = conn.new_event_queue::<State>();
//! let qh = queue.handle();
//! let _registry = conn.display::<wl_display::WlDisplay>().get_registry(&qh, ());
//! queue.roundtrip(&mut state)?;   // State: Dispatch<wl_registry::WlRegistry, ()>
//! ```
#![deny(unsafe_op_in_unsafe_fn)]

use std::fmt;
use std::marker::PhantomData;
use std::os::unix::io::{BorrowedFd, OwnedFd};
use std::sync::Arc;

pub use mernhold as backend;
pub use mernhold::{DispatchError, Error, InvalidId, ObjectId, ObjectInfo, ProtocolError};

mod connection;
pub mod globals;
mod queue;

pub use connection::{ConnectError, Connection};
pub use mernhold::ReadEventsGuard;
pub use queue::{Dispatch, EventQueue, QueueHandle, QueueProxyData};

use backend::protocol::{Interface, Message};
use backend::{ObjectData, WeakBackend};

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
    #[allow(clippy::type_complexity)]
    fn write_request<'a>(
        &self,
        conn: &Connection,
        msg: Self::Request<'a>,
    ) -> Result<(Message<ObjectId, BorrowedFd<'a>>, Option<(&'static Interface, u32)>), InvalidId>;

    /// Whether the object exists and was not destroyed.
    fn is_alive(&self) -> bool {
        let Some(backend) = self.backend().upgrade() else { return false };
        backend.object_info(&self.id()).map(|info| info.alive).unwrap_or(false)
    }

    fn downgrade(&self) -> Weak<Self> {
        Weak { id: self.id(), backend: self.backend().clone(), _proxy: PhantomData }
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
    /// The proxy again, while its object lives.
    pub fn upgrade(&self) -> Result<I, InvalidId> {
        let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
        if !conn.object_info(self.id.clone())?.alive {
            return Err(InvalidId);
        }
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
