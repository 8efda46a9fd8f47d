//! The client side of one connection, in two layers:
//!
//! - `state`: the protocol state of the connection (its objects, the
//!   decoding of received bytes into events, the encoding of requests, the
//!   error that ended it), with no socket and no clock;
//! - `driver`: [`Backend`], which owns the socket and the buffers, locks the
//!   state for the threads that share it, flushes and waits.
//!
//! Their errors are [`Error`], with [`ProtocolError`], [`MalformedReason`]
//! and [`RequestError`] inside.

mod driver;
mod error;
mod state;

pub use driver::{Backend, ReadEventsGuard, WeakBackend};
pub use error::{Error, MalformedReason, ProtocolError, RequestError};
