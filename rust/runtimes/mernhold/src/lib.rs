//! Wayland wire backend shared by the client library `quorlin` and the
//! server library `tavisk`.
//!
//! Layers, each in a module of its own:
//! - [`protocol`]: the interface descriptors that generated code builds, and
//!   the untyped message record it encodes to and decodes from;
//! - [`wire`]: encoding and decoding of one message, bytes and descriptors in,
//!   messages out, with no I/O;
//! - [`buffer`]: the bytes and descriptors received and to send, with no
//!   I/O;
//! - [`socket`]: the non-blocking Unix stream socket, and reading into and
//!   sending from those buffers;
//! - [`map`]: the objects of one connection by id, and the checks of an
//!   [`ObjectId`] against them;
//! - [`args`]: the ids of a received message mapped to the objects they
//!   name, by rules each side gives;
//! - [`weak`]: the weak handles of connections, displays and objects that
//!   both sides and both backends hand out;
//! - [`core`]: the descriptors of the display, the registry and the
//!   callback, which the libraries serve themselves;
//! - [`sync`]: the locks of the runtimes' own state;
//! - [`client`] and [`server`]: the state of a client connection and of a
//!   server with its clients, built from the layers above;
//! - `c` (cargo feature `c-backend`): the same client and server sides over
//!   the Wayland C libraries;
//! - [`log`]: the protocol log (`WAYLAND_DEBUG`) and the libraries' own
//!   messages.
//!
//! The codec works on bytes alone: a message encoded by the descriptors of
//! its interface, and read back.
//!
//! ```
//! use mernhold::core::{registry, WL_REGISTRY_INTERFACE};
//! use mernhold::protocol::Argument;
//! use mernhold::wire;
//! use std::ffi::CString;
//! use std::os::unix::io::OwnedFd;
//!
//! // wl_registry@2.global(1, "wl_compositor", 5), as a server sends it.
//! let desc = &WL_REGISTRY_INTERFACE.events[usize::from(registry::EVT_GLOBAL)];
//! let args: [Argument<u32, OwnedFd>; 3] = [
//!     Argument::Uint(1),
//!     Argument::Str(Some(Box::new(CString::new("wl_compositor").unwrap()))),
//!     Argument::Uint(5),
//! ];
//! let (mut bytes, mut fds) = (Vec::new(), Vec::new());
//! wire::encode(2, registry::EVT_GLOBAL, desc.signature, &args, &mut bytes, &mut fds).unwrap();
//! // Header, name, string (length, text, padding), version.
//! assert_eq!(bytes.len(), 8 + 4 + 4 + 16 + 4);
//!
//! let (header, decoded) = wire::decode_message(&bytes, &mut Default::default(), |object, opcode| {
//!     assert_eq!((object, opcode), (2, registry::EVT_GLOBAL));
//!     Ok(desc.signature)
//! })
//! .unwrap()
//! .expect("a whole message");
//! assert_eq!(header.size, bytes.len());
//! assert!(matches!(&decoded[..], [Argument::Uint(1), Argument::Str(Some(name)), Argument::Uint(5)]
//!     if name.to_str() == Ok("wl_compositor")));
//! ```
#![deny(unsafe_op_in_unsafe_fn)]
#![warn(missing_docs)]

use std::any::Any;
use std::fmt;
use std::hash::{Hash, Hasher};
use std::os::unix::io::OwnedFd;
use std::sync::Arc;

pub use smallvec;

pub mod args;
pub mod buffer;
#[cfg(feature = "c-backend")]
pub mod c;
pub mod client;
pub mod core;
pub mod log;
pub mod map;
mod objects;
pub mod protocol;
pub mod server;
pub mod socket;
pub mod sync;
pub mod weak;
pub mod wire;

#[cfg(feature = "c-backend")]
pub use c::client::{Backend, ReadEventsGuard, WeakBackend};
#[cfg(not(feature = "c-backend"))]
pub use client::{Backend, ReadEventsGuard, WeakBackend};
pub use client::{Error, MalformedReason, ProtocolError, RequestError};
/// The server side that the server library runs on: the wire backend's
/// [`server::Handle`], or with feature `c-backend` the C library's
/// `c::server::Handle`.
#[cfg(not(feature = "c-backend"))]
pub use server::{Handle, WeakHandle};
#[cfg(feature = "c-backend")]
pub use c::server::{Handle, WeakHandle};

use protocol::{same_interface, Interface, Message};

/// The id of the display object, object 1 of every connection.
pub const DISPLAY_ID: u32 = 1;

/// Identity of a protocol object: its protocol id, the interface it has,
/// the serial that tells it apart from earlier objects of the same id, and
/// on a server the client it belongs to. Id 0 is the null object.
#[derive(Clone)]
pub struct ObjectId {
    pub(crate) id: u32,
    pub(crate) serial: u32,
    pub(crate) owner: u32,
    pub(crate) interface: &'static Interface,
}

impl ObjectId {
    /// The null object: an absent `object` argument.
    pub fn null() -> ObjectId {
        ObjectId { id: 0, serial: 0, owner: 0, interface: &protocol::ANONYMOUS_INTERFACE }
    }

    pub(crate) fn new(id: u32, serial: u32, owner: u32, interface: &'static Interface) -> ObjectId {
        ObjectId { id, serial, owner, interface }
    }

    /// Whether this is the null object.
    pub fn is_null(&self) -> bool {
        self.id == 0
    }

    /// The object's interface.
    pub fn interface(&self) -> &'static Interface {
        self.interface
    }

    /// The id on the wire.
    pub fn protocol_id(&self) -> u32 {
        self.id
    }

    /// The serial of this object among those that had its id.
    pub fn serial(&self) -> u32 {
        self.serial
    }

    /// On a server, the key of the client the object belongs to; 0 on a
    /// client.
    pub fn owner(&self) -> u32 {
        self.owner
    }

    /// Whether this id names an entry of this serial and interface: the
    /// check of every lookup, for maps of any kind. Never true for the null
    /// id.
    #[inline]
    pub fn names(&self, serial: u32, interface: &Interface) -> bool {
        !self.is_null() && self.serial == serial && same_interface(self.interface, interface)
    }
}

impl PartialEq for ObjectId {
    fn eq(&self, other: &ObjectId) -> bool {
        if self.is_null() || other.is_null() {
            return self.is_null() && other.is_null();
        }
        self.id == other.id
            && self.serial == other.serial
            && self.owner == other.owner
            && same_interface(self.interface, other.interface)
    }
}

impl Eq for ObjectId {}

impl Hash for ObjectId {
    fn hash<H: Hasher>(&self, state: &mut H) {
        if !self.is_null() {
            (self.id, self.serial, self.owner).hash(state)
        }
    }
}

impl fmt::Display for ObjectId {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        if self.is_null() {
            write!(f, "null")
        } else {
            write!(f, "{}@{}", self.interface.name, self.id)
        }
    }
}

impl fmt::Debug for ObjectId {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "ObjectId({self})")
    }
}

/// The id does not name a live object of the expected interface, or the
/// connection is gone.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub struct InvalidId;

impl fmt::Display for InvalidId {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("invalid object id")
    }
}

impl std::error::Error for InvalidId {}

/// What a client keeps for each object: its user data, and where its events
/// go. The client library implements it for the objects of its event queues.
pub trait ObjectData: Send + Sync + 'static {
    /// The user data, for downcasting.
    fn data_as_any(&self) -> &dyn Any;

    /// An event arrived for the object. Called while the connection reads,
    /// with its state locked: an implementation queues or records the event
    /// and must not call back into the connection.
    fn event(self: Arc<Self>, msg: Message<ObjectId, OwnedFd>);

    /// The data of an object that event `opcode` of this object creates, of
    /// interface `child`. `None` makes the event an error.
    fn child_data(&self, _opcode: u16, _child: &'static Interface) -> Option<Arc<dyn ObjectData>> {
        None
    }

    /// The object's id was freed: nothing more will arrive for it. Called
    /// with the connection's state locked, like [`ObjectData::event`].
    fn destroyed(&self, _id: ObjectId) {}
}

impl fmt::Debug for dyn ObjectData {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("ObjectData { .. }")
    }
}

/// What a side knows about one object.
#[derive(Clone, Debug)]
pub struct ObjectInfo {
    /// The id on the wire.
    pub id: u32,
    /// Its interface.
    pub interface: &'static Interface,
    /// Its version.
    pub version: u32,
    /// False once the object was destroyed.
    pub alive: bool,
}

/// A generated decoder could not make sense of a message.
#[derive(Clone, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub enum DispatchError {
    /// A message whose arguments are not what its signature says (a generated decoder refused it).
    BadMessage {
        /// The object the message is for.
        sender_id: ObjectId,
        /// Its interface.
        interface: &'static str,
        /// The message's opcode.
        opcode: u16,
    },
}

impl fmt::Display for DispatchError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            DispatchError::BadMessage { sender_id, interface, opcode } => {
                write!(f, "bad message for {sender_id} (interface {interface}, opcode {opcode})")
            }
        }
    }
}

impl std::error::Error for DispatchError {}
