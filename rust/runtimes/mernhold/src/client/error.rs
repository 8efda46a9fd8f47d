//! The errors of a client connection.

use std::fmt;
use std::io;
use std::sync::Arc;
use std::time::Duration;

/// A protocol error the server reported with `wl_display.error`.
#[derive(Clone, Debug, PartialEq, Eq)]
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
pub enum Error {
    /// The server reported a protocol error; the connection is dead.
    Protocol(ProtocolError),
    /// The socket failed or the server closed it; the connection is dead.
    /// `WouldBlock` from a flush is the one kind that leaves it alive.
    Io(Arc<io::Error>),
    /// The server sent something that does not parse; the connection is dead.
    Malformed {
        /// The object the message was for, as `interface@id`.
        object: String,
        /// What is wrong with it.
        reason: String,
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
        reason: String,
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
        match self {
            Error::Io(e) => e.kind() != io::ErrorKind::WouldBlock,
            Error::Request { .. } | Error::Timeout { .. } => false,
            _ => true,
        }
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
            _ => None,
        }
    }
}

impl From<io::Error> for Error {
    fn from(e: io::Error) -> Error {
        Error::Io(Arc::new(e))
    }
}
