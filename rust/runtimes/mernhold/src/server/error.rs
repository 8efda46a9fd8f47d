//! The server's typed errors: the protocol errors the display sends a
//! client (a code and a typed reason that prints as the text the client
//! reads), and why an event could not be sent.

use std::fmt;
use std::io;

use crate::client::ProtocolError;
use crate::core::{display, WL_DISPLAY_INTERFACE};
use crate::args::ArgError;
use crate::wire::WireError;
use crate::{InvalidId, ObjectId, DISPLAY_ID};

use super::ClientId;

/// A protocol error for the display to send: the object it is about, the
/// code, and why.
#[derive(Debug)]
pub(super) struct Fault {
    pub(super) object: u32,
    pub(super) interface: &'static str,
    pub(super) code: u32,
    pub(super) reason: FaultReason,
}

impl Fault {
    /// A fault about the display itself, with the code its reason has.
    pub(super) fn display(reason: FaultReason) -> Fault {
        Fault::on(DISPLAY_ID, WL_DISPLAY_INTERFACE.name, reason)
    }

    /// A fault about object `object` of interface `interface`, with the
    /// code its reason has.
    pub(super) fn on(object: u32, interface: &'static str, reason: FaultReason) -> Fault {
        Fault { object, interface, code: reason.code(), reason }
    }

    /// The error as the client is told it, and as its disconnection
    /// reports it.
    pub(super) fn to_protocol_error(&self) -> ProtocolError {
        ProtocolError {
            object_interface: self.interface.to_string(),
            object_id: self.object,
            code: self.code,
            message: self.reason.to_string(),
        }
    }
}

/// Why the display ends a client with a protocol error. It prints as the
/// text the client gets.
#[derive(Debug)]
pub(super) enum FaultReason {
    /// A header the codec refuses.
    Malformed(WireError),
    /// A request longer than [`Limits::message_size`](super::Limits::message_size).
    TooLong { size: usize, limit: usize },
    /// A message for an id the client has no object at.
    UnknownObject(u32),
    /// An opcode the object's interface does not have.
    UnknownOpcode { opcode: u16, interface: &'static str, object: u32 },
    /// A request newer than the object's version.
    AboveVersion { opcode: u16, version: u32, since: u32, interface: &'static str, object: u32 },
    /// Arguments that do not decode or do not name what they must.
    BadArguments { interface: &'static str, object: u32, request: &'static str, problem: ArgProblem },
    /// A new object past [`Limits::objects`](super::Limits::objects).
    TooManyObjects { limit: usize },
    /// A new id outside the client's range, or taken.
    InvalidNewId(u32),
    /// A bind of a name that no global visible to the client has.
    UnknownGlobal { name: u32, interface: String },
    /// A bind naming another interface than the global's.
    GlobalInterface { name: u32, have: &'static str, wanted: String },
    /// A bind of version 0 or above the global's.
    GlobalVersion { name: u32, interface: String, have: u32, wanted: u32 },
    /// An object a request created that the program left without data.
    Uninitialised(ObjectId),
    /// More descriptors sent ahead than [`Limits::input_fds`](super::Limits::input_fds).
    TooManyFds,
    /// Descriptors lost on the way (more in one message than the socket
    /// carries).
    LostFds(io::Error),
    /// An error the program posted.
    Posted { code: u32, message: String },
}

impl FaultReason {
    /// The `wl_display.error` code the reason goes with.
    fn code(&self) -> u32 {
        match self {
            FaultReason::UnknownObject(_)
            | FaultReason::UnknownGlobal { .. }
            | FaultReason::GlobalInterface { .. }
            | FaultReason::GlobalVersion { .. } => display::ERROR_INVALID_OBJECT,
            FaultReason::TooManyObjects { .. } => display::ERROR_NO_MEMORY,
            FaultReason::Uninitialised(_) => display::ERROR_IMPLEMENTATION,
            FaultReason::Posted { code, .. } => *code,
            FaultReason::Malformed(_)
            | FaultReason::TooLong { .. }
            | FaultReason::UnknownOpcode { .. }
            | FaultReason::AboveVersion { .. }
            | FaultReason::BadArguments { .. }
            | FaultReason::InvalidNewId(_)
            | FaultReason::TooManyFds
            | FaultReason::LostFds(_) => display::ERROR_INVALID_METHOD,
        }
    }
}

impl fmt::Display for FaultReason {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            FaultReason::Malformed(e) => write!(f, "malformed message: {e}"),
            FaultReason::TooLong { size, limit } => write!(f, "message of {size} bytes exceeds the limit of {limit}"),
            FaultReason::UnknownObject(id) => write!(f, "invalid object {id}"),
            FaultReason::UnknownOpcode { opcode, interface, object } => {
                write!(f, "invalid method {opcode}, object {interface}@{object}")
            }
            FaultReason::AboveVersion { opcode, version, since, interface, object } => {
                write!(f, "invalid method {opcode} (since {version} < {since}), object {interface}@{object}")
            }
            FaultReason::BadArguments { interface, object, request, problem } => {
                write!(f, "invalid arguments for {interface}@{object}.{request}: {problem}")
            }
            FaultReason::TooManyObjects { limit } => {
                write!(f, "too many objects: a client may hold {limit} (the server's object limit)")
            }
            FaultReason::InvalidNewId(id) => write!(f, "invalid new id {id}"),
            FaultReason::UnknownGlobal { name, interface } => write!(f, "invalid global {interface} ({name})"),
            FaultReason::GlobalInterface { name, have, wanted } => {
                write!(f, "invalid interface for global {name}: have {have}, wanted {wanted}")
            }
            FaultReason::GlobalVersion { name, interface, have, wanted } => {
                write!(f, "invalid version for global {interface} ({name}): have {have}, wanted {wanted}")
            }
            FaultReason::Uninitialised(id) => write!(f, "{id} was created but the server did not initialise it"),
            FaultReason::TooManyFds => f.write_str("too many file descriptors"),
            FaultReason::LostFds(e) => write!(f, "{e}"),
            FaultReason::Posted { message, .. } => f.write_str(message),
        }
    }
}

/// What is wrong with the arguments of a request.
#[derive(Debug)]
pub(super) enum ArgProblem {
    /// The body does not decode by the request's signature.
    Wire(WireError),
    /// An id does not name what it must, or a new id is refused.
    Ids(ArgError<Refusal>),
    /// The target object has no handler.
    NoHandler,
}

impl fmt::Display for ArgProblem {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            ArgProblem::Wire(e) => write!(f, "{e}"),
            // Said of the request, not of the id.
            ArgProblem::Ids(ArgError::Refused { reason: Refusal::SecondNewId, .. }) => f.write_str("a second new id"),
            ArgProblem::Ids(e) => write!(f, "{e}"),
            ArgProblem::NoHandler => f.write_str("object has no handler"),
        }
    }
}

/// Why the server refuses a new id of a request.
#[derive(Debug, PartialEq, Eq)]
pub(super) enum Refusal {
    /// The interface and version spelled out before an untyped new id do
    /// not name an interface the client may create.
    Untyped(UntypedProblem),
    /// More than one new id in one request.
    SecondNewId,
    /// The object would pass [`Limits::objects`](super::Limits::objects)
    /// (reported as a fault of its own).
    Full,
}

impl fmt::Display for Refusal {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            Refusal::Untyped(problem) => write!(f, "{problem}"),
            Refusal::SecondNewId => f.write_str("a second new id"),
            Refusal::Full => f.write_str("past the object limit"),
        }
    }
}

/// Why the interface and version spelled out before an untyped new id do
/// not name an interface the client may create.
#[derive(Clone, Debug, PartialEq, Eq)]
pub(crate) enum UntypedProblem {
    /// The two arguments before the id are not a string and a number.
    NoNameAndVersion,
    /// Version 0, or above the interface's.
    Version { version: u32, name: String, has: u32 },
    /// No interface of that name is reachable from the globals.
    UnknownInterface(String),
}

impl fmt::Display for UntypedProblem {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            UntypedProblem::NoNameAndVersion => f.write_str("no interface name and version before it"),
            UntypedProblem::Version { version, name, has } => write!(f, "version {version} of {name}, which has {has}"),
            UntypedProblem::UnknownInterface(name) => write!(f, "unknown interface {name:?}"),
        }
    }
}

/// Why [`Handle::send_event`](super::Handle::send_event) did not queue an
/// event. The server library hands its callers an [`InvalidId`] for each
/// (`From`).
#[derive(Clone, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub enum SendError {
    /// The sender is not an object of a client of this display: of a client
    /// that is gone, or an id that now names another object.
    UnknownSender(ObjectId),
    /// The sender was destroyed.
    DeadSender(ObjectId),
    /// The sender's interface has no event of this opcode.
    UnknownEvent {
        /// The sender.
        sender: ObjectId,
        /// The opcode asked for.
        opcode: u16,
    },
    /// The event is newer than the sender's version.
    AboveVersion {
        /// The sender.
        sender: ObjectId,
        /// The event's name.
        event: &'static str,
        /// The version the event came with.
        since: u32,
        /// The sender's version.
        version: u32,
    },
    /// An object argument that is not a live object of the sender's client.
    ForeignObject {
        /// The argument's position.
        index: usize,
        /// The object it names.
        object: ObjectId,
    },
    /// The client was sent a protocol error: nothing more goes to it.
    Closing(ClientId),
    /// The codec refused the message (a null where none is allowed, a
    /// message over 4096 bytes, arguments that do not match the signature).
    Encode(WireError),
    /// What only the backend over the C library refuses: an interface
    /// generated without C tables, an event its C table does not have.
    Library(String),
}

impl fmt::Display for SendError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            SendError::UnknownSender(id) => write!(f, "{id} is not an object of a connected client"),
            SendError::DeadSender(id) => write!(f, "{id} was destroyed"),
            SendError::UnknownEvent { sender, opcode } => write!(f, "{sender} has no event {opcode}"),
            SendError::AboveVersion { sender, event, since, version } => {
                write!(f, "{sender}.{event} needs version {since}, the object has {version}")
            }
            SendError::ForeignObject { index, object } => {
                write!(f, "argument {index} ({object}) is not a live object of the client")
            }
            SendError::Closing(client) => write!(f, "{client} was sent a protocol error and is closing"),
            SendError::Encode(e) => write!(f, "the event does not encode: {e}"),
            SendError::Library(reason) => f.write_str(reason),
        }
    }
}

impl std::error::Error for SendError {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            SendError::Encode(e) => Some(e),
            _ => None,
        }
    }
}

impl From<SendError> for InvalidId {
    fn from(_: SendError) -> InvalidId {
        InvalidId
    }
}
