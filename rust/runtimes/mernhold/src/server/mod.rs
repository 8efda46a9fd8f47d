//! The server side: one display with many clients.
//!
//! A [`Handle`] owns every client connection of a server: per client the
//! socket, an object map, the input and output buffers and the client's
//! data. It also holds the globals and an epoll instance over the client
//! sockets, whose descriptor is what a server's event loop waits on.
//!
//! Inside, one layer a file: each client's protocol state (`client.rs`: its
//! objects, buffers and life, fed with bytes, descriptors
//! and the time, with no socket and no clock), what the display answers
//! itself (`served.rs`), the globals (`globals.rs`), what goes to the
//! program in turn (`dispatch.rs`), the errors (`error.rs`), the driver
//! that owns the sockets, the epoll set and the clock (`driver.rs`), and
//! this public [`Handle`] (`handle.rs`).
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
use std::fmt;
use std::io;
use std::os::unix::io::OwnedFd;
use std::sync::Arc;
use std::time::Duration;

use smallvec::SmallVec;

use crate::client::ProtocolError;
use crate::protocol::{Interface, Message};
use crate::wire::{self, HEADER_SIZE};
use crate::ObjectId;

mod client;
mod dispatch;
mod driver;
pub(crate) mod error;
pub(crate) mod globals;
mod handle;
mod served;
#[cfg(test)]
mod tests;


pub use error::SendError;
pub use handle::{Handle, WeakHandle};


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

/// The server library's table of functions that an object's requests, or a
/// global's binds, go to (monomorphised for its interface and data), type
/// erased: the backend only keeps it beside the object or global and hands
/// it back with each [`Incoming`]. A static reference, so that attaching it
/// costs nothing.
pub type DispatchTable = &'static (dyn Any + Send + Sync);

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
#[derive(Clone, Debug)]
#[non_exhaustive]
pub enum DisconnectReason {
    /// The client closed its end of the socket.
    ConnectionClosed,
    /// The server reported this protocol error to the client.
    ProtocolError(ProtocolError),
    /// Reading from or writing to the client failed.
    Io(Arc<io::Error>),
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

impl PartialEq for DisconnectReason {
    fn eq(&self, other: &DisconnectReason) -> bool {
        use DisconnectReason::*;
        match (self, other) {
            (ConnectionClosed, ConnectionClosed) | (Killed, Killed) => true,
            (ProtocolError(a), ProtocolError(b)) => a == b,
            // The same failure: of the same kind, saying the same.
            (Io(a), Io(b)) => a.kind() == b.kind() && a.to_string() == b.to_string(),
            (NotReading { pending: a }, NotReading { pending: b }) => a == b,
            _ => false,
        }
    }
}

impl Eq for DisconnectReason {}

impl std::error::Error for DisconnectReason {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            DisconnectReason::ProtocolError(e) => Some(e),
            DisconnectReason::Io(e) => Some(&**e),
            _ => None,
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
        handler: DispatchTable,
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
        handler: DispatchTable,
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
        handler: DispatchTable,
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
