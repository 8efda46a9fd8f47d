//! Deadlines of the bounded waits, shared by the connection's round trip
//! and the event queues' dispatching.

use std::time::{Duration, Instant};

use mernhold::Error;

/// The time until `deadline`: `Some(None)` without one, `None` once it
/// passed.
pub(crate) fn time_left(deadline: Option<Instant>) -> Option<Option<Duration>> {
    match deadline {
        None => Some(None),
        Some(deadline) => deadline.checked_duration_since(Instant::now()).filter(|d| !d.is_zero()).map(Some),
    }
}

/// What a round trip waits for, as a timeout names it.
pub(crate) const ROUNDTRIP: &str = "the compositor's answer to wl_display.sync (a round trip)";

/// A timeout error with the time that was given.
pub(crate) fn with_timeout(error: Error, timeout: Duration) -> Error {
    match error {
        Error::Timeout { waited_for, .. } => Error::Timeout { waited_for, after: timeout },
        other => other,
    }
}
