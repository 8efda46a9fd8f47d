//! What comes out for the program, in turn: destructions and
//! disconnections waiting to be reported, the next request of each client
//! in turn, and the objects of disconnected clients a batch at a time; and
//! the checks after the program handled a request.

use std::os::unix::io::OwnedFd;

use crate::core::{display, WL_DISPLAY_INTERFACE};
use crate::log::{self, Side};
use crate::map::SERVER_ID_START;
use crate::protocol::Argument;
use crate::{ObjectId, DISPLAY_ID};

use super::client::{Context, Decoded, Life, Slot};
use super::driver::{hang_up, post_fault, queued, wake, Dying, State};
use super::error::{Fault, FaultReason};
use super::handle::Handle;
use super::{ClientId, Incoming, TEARDOWN_BATCH};

impl Handle {
    /// The next thing for the program: a destruction or disconnection
    /// waiting to be reported, else the next request of a client that has
    /// one, decoded, else the next object of a disconnected client (and
    /// then its disconnection). Core requests and their errors are handled
    /// on the way. `None` ends a round: also once a round reported
    /// [`TEARDOWN_BATCH`] objects of disconnected clients, the display's
    /// descriptor then readable again for the rest.
    pub fn next_incoming(&self) -> Option<Incoming> {
        let mut state = self.lock();
        let epoll = self.epoll();
        finish_pending(&mut state, epoll);
        loop {
            if let Some(incoming) = state.queue.pop_front() {
                return Some(incoming);
            }
            let Some(&key) = state.ready.front() else {
                return next_teardown(&mut state);
            };
            let state = &mut *state;
            let mut ctx = Context { limits: state.limits, globals: &state.globals, serial: &mut state.serial };
            let decoded = match state.conns.get_mut(&key) {
                Some(conn) => conn.client.decode_next(&mut ctx),
                None => Decoded::Partial,
            };
            match decoded {
                Decoded::Partial => {
                    state.ready.pop_front();
                    let limits = state.limits;
                    let Some(client) = state.client_mut(key) else { continue };
                    match client.life {
                        Life::Closing { .. } | Life::Lingering { .. } => {}
                        // A peer that only closed its sending side still
                        // gets what was answered, as far as the socket takes.
                        Life::HungUp => hang_up(state, epoll, key),
                        Life::Open => {
                            if let Some(fault) = client.fds_over(&limits) {
                                post_fault(state, epoll, key, fault);
                            }
                        }
                    }
                }
                // Core requests queue answers of their own.
                Decoded::Done => queued(state, epoll, key),
                Decoded::Fault(fault) => {
                    state.ready.retain(|&k| k != key);
                    post_fault(state, epoll, key, fault);
                }
                Decoded::Out(incoming, pending) => {
                    state.pending = Some(pending);
                    // Take turns: the next message comes from the next client.
                    if let Some(k) = state.ready.pop_front() {
                        state.ready.push_back(k);
                    }
                    return Some(incoming);
                }
            }
        }
    }
}

/// Destroys a live object: a client-allocated id stays as dead until the
/// client reuses it and gets `delete_id`; a server-allocated one is freed.
pub(super) fn destroy(state: &mut State, id: &ObjectId) {
    let Some(client) = state.client_mut(id.owner) else { return };
    let taken = if id.id >= SERVER_ID_START {
        client.map.remove(id.id).and_then(|o| o.data)
    } else {
        client.map.kill(id.id);
        let args: [Argument<u32, OwnedFd>; 1] = [Argument::Uint(id.id)];
        client.push_core(DISPLAY_ID, &WL_DISPLAY_INTERFACE, display::EVT_DELETE_ID, &args);
        // The data goes; the entry keeps the interface for messages in flight.
        client.map.get_mut(id.id).and_then(|o| o.data.take())
    };
    if let Some(Slot::User { data, handler }) = taken {
        state.queue.push_back(Incoming::Destroyed { client: ClientId(id.owner), object: id.clone(), data, handler });
        wake(state);
    }
}

/// After the program handled a request or bind: each object it created
/// must have been initialised; a destructor request destroys its object.
fn finish_pending(state: &mut State, epoll: &std::os::unix::io::OwnedFd) {
    let Some(pending) = state.pending.take() else { return };
    let Some(client) = state.client(pending.client.0).filter(|c| !c.life.is_closing()) else {
        // An error ended the client already: nothing more to report.
        return;
    };
    let uninit = pending.created.iter().find(|id| client.lookup(id).is_ok_and(|o| o.alive && o.data.is_none()));
    if let Some(id) = uninit {
        let reason = FaultReason::Uninitialised(id.clone());
        log::message(Side::Server, format_args!("{}: {reason}", pending.client));
        post_fault(state, epoll, pending.client.0, Fault::on(id.id, id.interface.name, reason));
        return;
    }
    if let Some(id) = pending.destroy {
        if client.lookup(&id).is_ok_and(|o| o.alive) {
            destroy(state, &id);
            queued(state, epoll, id.owner);
        }
    }
}

/// The next entry of a disconnected client to report, or its
/// disconnection once all are. `None` when no client is being torn down,
/// or when this round reported its [`TEARDOWN_BATCH`]: the display's
/// descriptor is left readable, and the next round goes on.
fn next_teardown(state: &mut State) -> Option<Incoming> {
    loop {
        let Some(dying) = state.dying.front_mut() else {
            state.teardown_left = TEARDOWN_BATCH;
            return None;
        };
        if state.teardown_left == 0 {
            state.teardown_left = TEARDOWN_BATCH;
            wake(state);
            return None;
        }
        state.teardown_left -= 1;
        match dying.client.map.pop() {
            Some((object_id, object)) => {
                if let Some(Slot::User { data, handler }) = object.data {
                    let client = dying.client.id;
                    let object = ObjectId::new(object_id, object.serial, client.0, object.interface);
                    return Some(Incoming::Destroyed { client, object, data, handler });
                }
            }
            None => {
                let Dying { client, reason } = state.dying.pop_front()?;
                return Some(Incoming::Disconnected { client: client.id, client_data: client.data, reason });
            }
        }
    }
}
