//! The seat: pointer, keyboard and scripted input. The loop calls the
//! hooks below; the rest of the compositor exposes what input needs
//! (`App::newest_toplevel`, surfaces' places on the screen, the screen's
//! picture, `App::request_frame` and `App::frame_count`).

use std::time::Instant;

use tavisk::DisplayHandle;

use crate::state::App;

/// The seat's state, kept in `App::seat`.
#[derive(Default)]
pub struct Seat {}

/// Creates the seat's globals.
pub fn create_globals(_dh: &DisplayHandle) {}

/// When the seat must run next (a script's `wait`), if it waits for a time.
pub fn deadline(_app: &App) -> Option<Instant> {
    None
}

/// Runs after every round of dispatching and at the seat's deadline.
pub fn after_dispatch(_app: &mut App, _dh: &DisplayHandle, _now: Instant) {}
