//! The driver: the epoll set over the client sockets, the wake-up
//! eventfd, reading and flushing the sockets, disconnections and the
//! sockets left lingering after a protocol error.


use std::collections::{BTreeMap, VecDeque};
use std::io;
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, FromRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

use crate::ObjectId;
use crate::client::ProtocolError;
use crate::core::{display, WL_DISPLAY_INTERFACE};
use crate::log::{self, Side};
use crate::map::SERVER_ID_START;
use crate::protocol::Argument;
use crate::socket;

use super::client::{Client, Dying, Fault, Pending, Slot, closing_reason, cut_text, lookup, push_core};
use super::globals::Global;
use super::handle::Handle;
use super::{CLOSING_GRACE, ClientId, DISPLAY_ID, DisconnectReason, EPOLL_BATCH, FLUSH_AT, Incoming, Limits, MAX_ERROR_TEXT, ROUND_INPUT, TEARDOWN_BATCH};

pub(super) struct State {
    /// An eventfd in the epoll set, written when destructions or
    /// disconnections wait to be reported, so that the display's
    /// descriptor turns readable for them too.
    pub(super) wake: OwnedFd,
    pub(super) clients: BTreeMap<u32, Client>,
    pub(super) next_client: u32,
    /// Index = name - 1; None once removed.
    pub(super) globals: Vec<Option<Global>>,
    /// Clients that may have complete messages to decode, in turn.
    pub(super) ready: VecDeque<u32>,
    /// Destructions and disconnections to report.
    pub(super) queue: VecDeque<Incoming>,
    pub(super) pending: Option<Pending>,
    pub(super) serial: u32,
    pub(super) limits: Limits,
    /// Disconnected clients being torn down, oldest first.
    pub(super) dying: VecDeque<Dying>,
    /// Entries of dying clients the current round may still report.
    pub(super) teardown_left: usize,
    /// Sockets of clients ended by a protocol error, whose error was sent:
    /// closed for writing, what the peer still sends is read and dropped
    /// until it closes or [`CLOSING_GRACE`] passes. A client writing after
    /// the error thus still gets to read it, instead of a broken pipe.
    pub(super) lingering: Vec<(u32, UnixStream, Instant)>,
    /// What the epoll wait of [`Handle::wait`] reported (data, events), for
    /// the next [`Handle::read_clients`] to work on without asking again.
    pub(super) waited: Vec<(u64, u32)>,
}

pub(super) struct Inner {
    pub(super) epoll: OwnedFd,
    pub(super) state: Mutex<State>,
}

/// The epoll key of the wake-up descriptor (client keys start at 1).
pub(super) const WAKE_KEY: u32 = 0;

/// Marks the epoll data of a lingering socket (above the 32 key bits).
pub(super) const LINGER_BIT: u64 = 1 << 32;
impl Handle {
    /// A display without clients or globals.
    pub fn new() -> io::Result<Handle> {
        log::init_from_env();
        // SAFETY: plain system call; the result is checked.
        let fd = unsafe { libc::epoll_create1(libc::EPOLL_CLOEXEC) };
        if fd < 0 {
            return Err(io::Error::last_os_error());
        }
        // SAFETY: `fd` is a fresh descriptor that nothing else owns.
        let epoll = unsafe { OwnedFd::from_raw_fd(fd) };
        // SAFETY: plain system call; the result is checked.
        let fd = unsafe { libc::eventfd(0, libc::EFD_CLOEXEC | libc::EFD_NONBLOCK) };
        if fd < 0 {
            return Err(io::Error::last_os_error());
        }
        // SAFETY: `fd` is a fresh descriptor that nothing else owns.
        let wake = unsafe { OwnedFd::from_raw_fd(fd) };
        epoll_ctl(&epoll, libc::EPOLL_CTL_ADD, wake.as_fd(), WAKE_KEY, libc::EPOLLIN as u32)?;
        let state = State {
            wake,
            clients: BTreeMap::new(),
            next_client: 1,
            globals: Vec::new(),
            ready: VecDeque::new(),
            queue: VecDeque::new(),
            pending: None,
            serial: 0,
            limits: Limits::default(),
            dying: VecDeque::new(),
            teardown_left: TEARDOWN_BATCH,
            lingering: Vec::new(),
            waited: Vec::new(),
        };
        Ok(Handle { inner: Arc::new(Inner { epoll, state: Mutex::new(state) }) })
    }
    // ----- I/O -----

    /// Reads what the clients have sent (without blocking; at most 64 KiB
    /// of each, the rest keeping the display's descriptor readable), and
    /// sends what waits for clients that can take it again. Then call
    /// [`Handle::next_incoming`] until it gives `None`.
    pub fn read_clients(&self) -> io::Result<()> {
        let mut state = self.lock();
        // What a wait just reported, or else what is ready now.
        let mut events = std::mem::take(&mut state.waited);
        if events.is_empty() {
            match epoll_ready(&self.inner.epoll, 0, &mut events) {
                Err(e) if e.kind() == io::ErrorKind::Interrupted => {}
                other => other?,
            }
        }
        for &(data, flags) in &events {
            let key = data as u32;
            if data & LINGER_BIT != 0 {
                drain_lingering(&mut state, &self.inner.epoll, key);
                continue;
            }
            if key == WAKE_KEY {
                let mut count = [0u8; 8];
                // SAFETY: reads 8 bytes into a buffer of 8; non-blocking.
                let _ = unsafe { libc::read(state.wake.as_raw_fd(), count.as_mut_ptr().cast(), 8) };
                continue;
            }
            if flags & libc::EPOLLOUT as u32 != 0 {
                flush_client(&mut state, &self.inner.epoll, key);
            }
            let Some(client) = state.clients.get_mut(&key) else { continue };
            if client.closing.is_some() {
                if flags & (libc::EPOLLHUP | libc::EPOLLERR) as u32 != 0 {
                    disconnect(&mut state, &self.inner.epoll, key, DisconnectReason::ConnectionClosed);
                }
                continue;
            }
            if flags & (libc::EPOLLIN | libc::EPOLLHUP | libc::EPOLLERR) as u32 == 0 || client.hung_up {
                continue;
            }
            match client.input.fill_up_to(client.socket.as_fd(), ROUND_INPUT) {
                Ok(closed) => {
                    if closed {
                        client.hung_up = true;
                        // No more input events: the rest is decoding.
                        let _ = epoll_ctl(&self.inner.epoll, libc::EPOLL_CTL_DEL, client.socket.as_fd(), key, 0);
                    }
                    if !state.ready.contains(&key) {
                        state.ready.push_back(key);
                    }
                }
                Err(e) if e.kind() == io::ErrorKind::InvalidData => {
                    // Descriptors lost on the way: the client's fault, told.
                    let fault = Fault::display(display::ERROR_INVALID_METHOD, e.to_string());
                    post_fault(&mut state, &self.inner.epoll, key, fault);
                }
                Err(e) => {
                    // A peer that closes with our events unread resets.
                    let reason = if e.kind() == io::ErrorKind::ConnectionReset {
                        DisconnectReason::ConnectionClosed
                    } else {
                        DisconnectReason::Io(e.to_string())
                    };
                    disconnect(&mut state, &self.inner.epoll, key, reason);
                }
            }
        }
        // The storage goes back, for the next wait.
        events.clear();
        state.waited = events;
        Ok(())
    }

    /// Waits until the display's descriptor is readable, or `timeout`. What
    /// was found ready is kept for the next [`Handle::read_clients`], which
    /// then needs no system call to find it again.
    pub fn wait(&self, timeout: Option<Duration>) -> io::Result<bool> {
        let timeout_ms = match timeout {
            None => -1,
            Some(t) => t.as_millis().min(i32::MAX as u128) as i32,
        };
        let mut events = std::mem::take(&mut self.lock().waited);
        events.clear();
        let result = loop {
            match epoll_ready(&self.inner.epoll, timeout_ms, &mut events) {
                Err(e) if e.kind() == io::ErrorKind::Interrupted => continue,
                other => break other,
            }
        };
        let ready = !events.is_empty();
        self.lock().waited = events;
        result.map(|()| ready)
    }

    /// Sends what waits for each client, as far as the sockets take it.
    /// Clients whose socket is full are watched for writing: the display's
    /// descriptor turns readable when they can take more.
    pub fn flush_clients(&self) {
        let mut state = self.lock();
        let keys: Vec<u32> = state.clients.keys().copied().collect();
        for key in keys {
            flush_client(&mut state, &self.inner.epoll, key);
        }
        let epoll = &self.inner.epoll;
        state.lingering.retain(|(key, socket, since)| {
            let keep = since.elapsed() <= CLOSING_GRACE;
            if !keep {
                let _ = epoll_ctl(epoll, libc::EPOLL_CTL_DEL, socket.as_fd(), *key, 0);
            }
            keep
        });
    }

}

/// Appends what the epoll set reports ready (data, events) to `out`,
/// waiting up to `timeout_ms` (-1: no limit) for something to be.
pub(super) fn epoll_ready(epoll: &OwnedFd, timeout_ms: i32, out: &mut Vec<(u64, u32)>) -> io::Result<()> {
    // SAFETY: an all-zero epoll_event is a valid value.
    let mut events: [libc::epoll_event; EPOLL_BATCH] = unsafe { std::mem::zeroed() };
    // SAFETY: the buffer holds EPOLL_BATCH events.
    let n = unsafe { libc::epoll_wait(epoll.as_raw_fd(), events.as_mut_ptr(), EPOLL_BATCH as i32, timeout_ms) };
    if n < 0 {
        return Err(io::Error::last_os_error());
    }
    out.extend(events[..n as usize].iter().map(|event| (event.u64, event.events)));
    Ok(())
}

pub(super) fn epoll_ctl(epoll: &OwnedFd, op: i32, fd: BorrowedFd<'_>, key: u32, events: u32) -> io::Result<()> {
    epoll_ctl_data(epoll, op, fd, u64::from(key), events)
}

pub(super) fn epoll_ctl_data(epoll: &OwnedFd, op: i32, fd: BorrowedFd<'_>, data: u64, events: u32) -> io::Result<()> {
    let mut event = libc::epoll_event { events, u64: data };
    // SAFETY: both descriptors are valid for the call; `event` outlives it.
    if unsafe { libc::epoll_ctl(epoll.as_raw_fd(), op, fd.as_raw_fd(), &mut event) } < 0 {
        return Err(io::Error::last_os_error());
    }
    Ok(())
}

/// After something was queued for client `key`: sends at once when much
/// waits, and disconnects the client when its queue stays past its bounds.
pub(super) fn queued(state: &mut State, epoll: &OwnedFd, key: u32) {
    let limits = state.limits;
    let Some(client) = state.clients.get(&key) else { return };
    if client.output.len() < FLUSH_AT.min(limits.output_bytes) && client.out_fds <= limits.output_fds {
        return;
    }
    // A socket known to be full is left alone until epoll says it can take
    // more: trying again at every message would cost a system call each.
    if !client.watching_out {
        flush_client(state, epoll, key);
    }
    let Some(client) = state.clients.get(&key) else { return };
    let (pending, fds) = (client.output.len(), client.out_fds);
    if client.closing.is_none() && (pending > limits.output_bytes || fds > limits.output_fds) {
        log::message(
            Side::Server,
            format_args!(
                "disconnecting client {key}: it does not read its events \
                 ({pending} bytes and up to {fds} file descriptors waiting)"
            ),
        );
        disconnect(state, epoll, key, DisconnectReason::NotReading { pending });
    }
}

/// Sends `wl_display.error` and marks the client closing.
pub(super) fn post_fault(state: &mut State, epoll: &OwnedFd, key: u32, fault: Fault) {
    let Some(client) = state.clients.get_mut(&key) else { return };
    if client.closing.is_some() {
        return;
    }
    // A text too long for one message is cut (the disconnection reason
    // keeps all of it): the error must go out whatever it says.
    let text = std::ffi::CString::new(cut_text(&fault.message, MAX_ERROR_TEXT).replace('\0', " ")).unwrap_or_default();
    let args: [Argument<u32, OwnedFd>; 3] =
        [Argument::Object(fault.object), Argument::Uint(fault.code), Argument::Str(Some(Box::new(text)))];
    push_core(client, DISPLAY_ID, &WL_DISPLAY_INTERFACE, display::EVT_ERROR, &args);
    client.closing_since = Some(Instant::now());
    client.closing = Some(ProtocolError {
        object_interface: fault.interface.to_string(),
        object_id: fault.object,
        code: fault.code,
        message: fault.message,
    });
    // Nothing more is read from it.
    let _ = epoll_ctl(epoll, libc::EPOLL_CTL_MOD, client.socket.as_fd(), key, 0);
    client.watching_out = false;
    state.ready.retain(|&k| k != key);
    flush_client(state, epoll, key);
}

/// Sends what the socket takes; watches it for writing while output waits.
/// A closing client whose output is all sent is disconnected.
pub(super) fn flush_client(state: &mut State, epoll: &OwnedFd, key: u32) {
    let Some(client) = state.clients.get_mut(&key) else { return };
    let result = client.output.flush(client.socket.as_fd());
    match result {
        Ok(()) => {
            client.out_fds = 0;
            if client.closing.is_some() {
                let reason = closing_reason(client);
                disconnect(state, epoll, key, reason);
            } else if client.watching_out {
                client.watching_out = false;
                let events = if client.hung_up { 0 } else { libc::EPOLLIN as u32 };
                if !client.hung_up {
                    let _ = epoll_ctl(epoll, libc::EPOLL_CTL_MOD, client.socket.as_fd(), key, events);
                }
            }
        }
        Err(e) if e.kind() == io::ErrorKind::WouldBlock => {
            if client.closing_since.is_some_and(|since| since.elapsed() > CLOSING_GRACE) {
                let reason = closing_reason(client);
                disconnect(state, epoll, key, reason);
                return;
            }
            if !client.watching_out && !client.hung_up {
                client.watching_out = true;
                let read = if client.closing.is_some() { 0 } else { libc::EPOLLIN as u32 };
                let _ = epoll_ctl(epoll, libc::EPOLL_CTL_MOD, client.socket.as_fd(), key, read | libc::EPOLLOUT as u32);
            }
        }
        Err(e) => {
            let reason = match client.closing.clone() {
                Some(error) => DisconnectReason::ProtocolError(error),
                None if e.kind() == io::ErrorKind::BrokenPipe || e.kind() == io::ErrorKind::ConnectionReset => {
                    DisconnectReason::ConnectionClosed
                }
                None => DisconnectReason::Io(e.to_string()),
            };
            disconnect(state, epoll, key, reason);
        }
    }
}

/// Removes a client: its socket closes (after a protocol error that went
/// out, it lingers closed for writing, see `State::lingering`), each of its
/// program's objects is reported destroyed, then the client disconnected.
pub(super) fn disconnect(state: &mut State, epoll: &OwnedFd, key: u32, reason: DisconnectReason) {
    let Some(client) = state.clients.remove(&key) else { return };
    let Client { id, socket, map, data, output, hung_up, .. } = client;
    let error_sent = matches!(reason, DisconnectReason::ProtocolError(_)) && output.is_empty();
    let lingers = error_sent
        && !hung_up
        && socket.shutdown(std::net::Shutdown::Write).is_ok()
        && epoll_ctl_data(epoll, libc::EPOLL_CTL_MOD, socket.as_fd(), LINGER_BIT | u64::from(key), libc::EPOLLIN as u32).is_ok();
    if lingers {
        state.lingering.push((key, socket, Instant::now()));
    } else {
        let _ = epoll_ctl(epoll, libc::EPOLL_CTL_DEL, socket.as_fd(), key, 0);
    }
    state.ready.retain(|&k| k != key);
    if state.pending.as_ref().is_some_and(|p| p.client.0 == key) {
        state.pending = None;
    }
    // Its objects are reported destroyed a batch at a time, then the
    // disconnection (see `next_teardown`).
    state.dying.push_back(Dying { id, map, data, reason });
    wake(state);
}

/// Reads and drops what a lingering socket has; closes it once the peer
/// did, or the grace time is over.
pub(super) fn drain_lingering(state: &mut State, epoll: &OwnedFd, key: u32) {
    let Some(at) = state.lingering.iter().position(|l| l.0 == key) else { return };
    let mut buf = [0u8; 4096];
    let mut fds = VecDeque::new();
    let done = loop {
        match socket::recv_with_fds(state.lingering[at].1.as_fd(), &mut buf, &mut fds) {
            Ok(0) => break true,
            Ok(_) => fds.clear(),
            Err(e) if e.kind() == io::ErrorKind::WouldBlock => break false,
            Err(_) => break true,
        }
    };
    if done || state.lingering[at].2.elapsed() > CLOSING_GRACE {
        let (_, socket, _) = state.lingering.swap_remove(at);
        let _ = epoll_ctl(epoll, libc::EPOLL_CTL_DEL, socket.as_fd(), key, 0);
    }
}

/// Makes the display's descriptor readable: something waits to be reported.
pub(super) fn wake(state: &State) {
    let one = 1u64.to_ne_bytes();
    // SAFETY: writes 8 bytes from a buffer of 8; non-blocking (a full
    // counter means it is readable already).
    let _ = unsafe { libc::write(state.wake.as_raw_fd(), one.as_ptr().cast(), 8) };
}

/// Destroys a live object: a client-allocated id stays as dead until the
/// client reuses it and gets `delete_id`; a server-allocated one is freed.
pub(super) fn destroy(state: &mut State, id: &ObjectId) {
    let Some(client) = state.clients.get_mut(&id.owner) else { return };
    let taken = if id.id >= SERVER_ID_START {
        client.map.remove(id.id).and_then(|o| o.data)
    } else {
        client.map.kill(id.id);
        push_core(client, DISPLAY_ID, &WL_DISPLAY_INTERFACE, display::EVT_DELETE_ID, &[Argument::Uint(id.id)]);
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
pub(super) fn finish_pending(state: &mut State, epoll: &OwnedFd) {
    let Some(pending) = state.pending.take() else { return };
    if state.clients.get(&pending.client.0).is_none_or(|c| c.closing.is_some()) {
        // An error ended the client already: nothing more to report.
        return;
    }
    for id in &pending.created {
        let uninit = lookup(state, id).is_ok_and(|o| o.alive && o.data.is_none());
        if uninit {
            let message = format!("{id} was created but the server did not initialise it");
            log::message(Side::Server, format_args!("{}: {message}", pending.client));
            let fault = Fault { object: id.id, interface: id.interface.name, code: display::ERROR_IMPLEMENTATION, message };
            post_fault(state, epoll, pending.client.0, fault);
            return;
        }
    }
    if let Some(id) = pending.destroy {
        if lookup(state, &id).is_ok_and(|o| o.alive) {
            destroy(state, &id);
            queued(state, epoll, id.owner);
        }
    }
}

/// The next entry of a disconnected client to report, or its
/// disconnection once all are. `None` when no client is being torn down,
/// or when this round reported its [`TEARDOWN_BATCH`]: the display's
/// descriptor is left readable, and the next round goes on.
pub(super) fn next_teardown(state: &mut State) -> Option<Incoming> {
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
        match dying.map.pop() {
            Some((object_id, object)) => {
                if let Some(Slot::User { data, handler }) = object.data {
                    let object = ObjectId::new(object_id, object.serial, dying.id.0, object.interface);
                    return Some(Incoming::Destroyed { client: dying.id, object, data, handler });
                }
            }
            None => {
                let Dying { id, data, reason, .. } = state.dying.pop_front()?;
                return Some(Incoming::Disconnected { client: id, client_data: data, reason });
            }
        }
    }
}
