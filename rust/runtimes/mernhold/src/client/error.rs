//! The errors of a client connection: [`Error`] for every call, with the
//! reasons of a malformed event ([`MalformedReason`]) and of a request not
//! sent ([`RequestError`]), each keeping the error of the layer below.

use std::fmt;
use std::io;
use std::sync::Arc;
use std::time::Duration;

use crate::map::MapError;
use crate::wire::WireError;

/// A protocol error the server reported with `wl_display.error`.
#[derive(Clone, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub struct ProtocolError {
    /// Interface of the object the error is about (as this client knew it).
    pub object_interface: String,
    /// Id of the object the error is about.
    pub object_id: u32,
    /// The error code, from an enum of the object's interface (or of `wl_display`).
    pub code: u32,
    /// The server's text.
    pub message: String,
}

impl fmt::Display for ProtocolError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{}@{}: error {}: {}", self.object_interface, self.object_id, self.code, self.message)
    }
}

impl std::error::Error for ProtocolError {}

/// Why a connection call failed.
#[derive(Clone, Debug)]
#[non_exhaustive]
pub enum Error {
    /// The server reported a protocol error; the connection is dead.
    Protocol(ProtocolError),
    /// The socket failed or the server closed it; the connection is dead.
    Io(Arc<io::Error>),
    /// A flush found the socket full: what it did not take stays buffered.
    /// The connection lives on; wait until its fd is writable and flush
    /// again.
    WouldBlock,
    /// The server sent something that does not parse; the connection is dead.
    Malformed {
        /// The object the message was for, as `interface@id`.
        object: String,
        /// What is wrong with it.
        reason: MalformedReason,
    },
    /// An event for, or creating, an object that has no user data.
    MissingData {
        /// The object, as `interface@id`.
        object: String,
        /// Which event, and why it has no data.
        reason: String,
    },
    /// A generated decoder refused an event.
    BadMessage(crate::DispatchError),
    /// A request could not be sent and was dropped. The connection lives on.
    Request {
        /// The object the request was for, as `interface@id`.
        object: String,
        /// Why it was not sent.
        reason: RequestError,
    },
    /// A bounded wait ended before what it waited for came; the connection
    /// lives on.
    Timeout {
        /// What was waited for.
        waited_for: &'static str,
        /// How long.
        after: Duration,
    },
}

impl Error {
    /// Whether the connection is dead after this error.
    pub fn is_fatal(&self) -> bool {
        !matches!(self, Error::WouldBlock | Error::Request { .. } | Error::Timeout { .. })
    }

    /// The protocol error, if this is one.
    pub fn protocol_error(&self) -> Option<&ProtocolError> {
        match self {
            Error::Protocol(e) => Some(e),
            _ => None,
        }
    }
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            Error::Protocol(e) => write!(f, "protocol error on {e}"),
            Error::Io(e) => write!(f, "connection: {e}"),
            Error::WouldBlock => f.write_str("connection: the socket takes nothing more now; flush again once it is writable"),
            Error::Malformed { object, reason } => write!(f, "malformed message for {object}: {reason}"),
            Error::MissingData { object, reason } => write!(f, "{object}: {reason}"),
            Error::BadMessage(e) => write!(f, "{e}"),
            Error::Request { object, reason } => write!(f, "request on {object} not sent: {reason}"),
            Error::Timeout { waited_for, after } => write!(f, "waited {after:?} for {waited_for} in vain"),
        }
    }
}

impl std::error::Error for Error {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            Error::Protocol(e) => Some(e),
            Error::Io(e) => Some(&**e),
            Error::BadMessage(e) => Some(e),
            Error::Malformed { reason, .. } => Some(reason),
            Error::Request { reason, .. } => Some(reason),
            _ => None,
        }
    }
}

impl From<io::Error> for Error {
    fn from(e: io::Error) -> Error {
        Error::Io(Arc::new(e))
    }
}

/// What is wrong with an event the server sent.
#[derive(Clone, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub enum MalformedReason {
    /// Its bytes do not decode (size, object, opcode, arguments, descriptors).
    Wire(WireError),
    /// The event came after the version the object was made with.
    AboveVersion {
        /// The event.
        event: &'static str,
        /// The version it needs.
        since: u32,
        /// The object's version.
        version: u32,
    },
    /// An object argument names an object the client does not know.
    UnknownObject {
        /// The event.
        event: &'static str,
        /// Which argument.
        index: usize,
        /// The id it names.
        id: u32,
    },
    /// The event creates an object whose interface it does not say.
    UntypedNewId {
        /// The event.
        event: &'static str,
    },
    /// A new id outside the server's range.
    NewIdOutOfRange {
        /// The event.
        event: &'static str,
        /// The id.
        id: u32,
    },
    /// The new id cannot be taken (a live object has it).
    NewIdTaken {
        /// The event.
        event: &'static str,
        /// Why the object map refused it.
        cause: MapError,
    },
    /// The Wayland C library's own words (the backend over it).
    Library(String),
}

impl fmt::Display for MalformedReason {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            MalformedReason::Wire(e) => write!(f, "{e}"),
            MalformedReason::AboveVersion { event, since, version } => {
                write!(f, "event {event} needs version {since}, the object has version {version}")
            }
            MalformedReason::UnknownObject { event, index, id } => write!(f, "{event}: argument {index} names unknown object {id}"),
            MalformedReason::UntypedNewId { event } => write!(f, "{event}: new object of unknown interface"),
            MalformedReason::NewIdOutOfRange { event, id } => write!(f, "{event}: new id {id} is not in the server's range"),
            MalformedReason::NewIdTaken { event, cause } => write!(f, "{event}: {cause}"),
            MalformedReason::Library(text) => f.write_str(text),
        }
    }
}

impl std::error::Error for MalformedReason {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            MalformedReason::Wire(e) => Some(e),
            MalformedReason::NewIdTaken { cause, .. } => Some(cause),
            _ => None,
        }
    }
}

impl From<WireError> for MalformedReason {
    fn from(e: WireError) -> MalformedReason {
        MalformedReason::Wire(e)
    }
}

/// Why a request was not sent.
#[derive(Clone, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub enum RequestError {
    /// The proxy is inert: it refers to no object.
    NoObject,
    /// The proxy's object is not (or no longer) one of this connection.
    NoSuchObject,
    /// The object was destroyed.
    Destroyed,
    /// The interface has no request of this opcode.
    UnknownOpcode {
        /// The object's interface.
        interface: &'static str,
        /// The opcode.
        opcode: u16,
    },
    /// The request came after the version the object was made with.
    AboveVersion {
        /// The request.
        request: &'static str,
        /// The version it needs.
        since: u32,
        /// The object's version.
        version: u32,
    },
    /// An object argument is not a live object of this connection.
    DeadArgument {
        /// The request.
        request: &'static str,
        /// Which argument.
        index: usize,
        /// The object, as `interface@id`.
        object: String,
    },
    /// An object was to be made, but the request has no new id for it.
    CreatesNothing {
        /// The request.
        request: &'static str,
    },
    /// The arguments do not encode (kinds, nulls, size, descriptors).
    Encode {
        /// The request.
        request: &'static str,
        /// What the codec refused.
        cause: WireError,
    },
    /// Another reason, in words: what the C library cannot marshal, an
    /// object that is not of the expected type.
    Other(String),
}

impl fmt::Display for RequestError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            RequestError::NoObject => f.write_str("the proxy refers to no object"),
            RequestError::NoSuchObject => f.write_str("the object does not exist"),
            RequestError::Destroyed => f.write_str("the object was destroyed"),
            RequestError::UnknownOpcode { interface, opcode } => write!(f, "{interface} has no request with opcode {opcode}"),
            RequestError::AboveVersion { request, since, version } => {
                write!(f, "{request} needs version {since}, the object has version {version}")
            }
            RequestError::DeadArgument { request, index, object } => write!(f, "{request}: argument {index} ({object}) is not a live object"),
            RequestError::CreatesNothing { request } => write!(f, "{request} creates no object"),
            RequestError::Encode { request, cause } => write!(f, "{request}: {cause}"),
            RequestError::Other(text) => f.write_str(text),
        }
    }
}

impl std::error::Error for RequestError {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            RequestError::Encode { cause, .. } => Some(cause),
            _ => None,
        }
    }
}

impl From<String> for RequestError {
    fn from(text: String) -> RequestError {
        RequestError::Other(text)
    }
}

impl From<&str> for RequestError {
    fn from(text: &str) -> RequestError {
        RequestError::Other(text.to_owned())
    }
}
