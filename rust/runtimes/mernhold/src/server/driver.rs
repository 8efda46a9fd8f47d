//! The driver: the epoll set over the client sockets, the wake-up eventfd,
//! reading and sending on the sockets, closing them, and the clock. The
//! per-client state (`client.rs`) decides; this carries it out.

use std::collections::{BTreeMap, VecDeque};
use std::io;
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, FromRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

use crate::log::{self, Side};
use crate::socket;
use crate::weak::Shared;

use super::client::{Client, Flushed, Interest, Life, Pending};
use super::error::{Fault, FaultReason};
use super::globals::Global;
use super::handle::Handle;
use super::{DisconnectReason, Incoming, Limits, EPOLL_BATCH, ROUND_INPUT, TEARDOWN_BATCH};

/// One client connection: its socket, what epoll watches it for, and the
/// client's protocol state.
pub(super) struct Conn {
    pub(super) socket: UnixStream,
    /// The epoll events the socket is registered for; `None` once it left
    /// the set (its peer hung up).
    pub(super) watched: Option<u32>,
    pub(super) client: Client,
}

/// A disconnected client whose objects are still to be reported destroyed.
pub(super) struct Dying {
    pub(super) client: Client,
    pub(super) reason: DisconnectReason,
}

pub(super) struct State {
    /// An eventfd in the epoll set, written when destructions or
    /// disconnections wait to be reported, so that the display's
    /// descriptor turns readable for them too.
    pub(super) wake: OwnedFd,
    /// The connections by key, lingering ones included.
    pub(super) conns: BTreeMap<u32, Conn>,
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
    /// What the epoll wait of [`Handle::wait`] reported (data, events), for
    /// the next [`Handle::read_clients`] to work on without asking again.
    pub(super) waited: Vec<(u64, u32)>,
}

impl State {
    /// The connected client `key` (not one that lingers).
    pub(super) fn client(&self, key: u32) -> Option<&Client> {
        self.conns.get(&key).map(|c| &c.client).filter(|c| !matches!(c.life, Life::Lingering { .. }))
    }

    /// The connected client `key` (not one that lingers), to change.
    pub(super) fn client_mut(&mut self, key: u32) -> Option<&mut Client> {
        self.conns.get_mut(&key).map(|c| &mut c.client).filter(|c| !matches!(c.life, Life::Lingering { .. }))
    }

    /// The connected clients.
    pub(super) fn clients(&self) -> impl Iterator<Item = &Client> {
        self.conns.values().map(|c| &c.client).filter(|c| !matches!(c.life, Life::Lingering { .. }))
    }
}

/// What a [`Handle`] and its weak handles share: the epoll set and the
/// state behind its lock. (Public in this private module: the weak handle
/// names it as its state.)
pub struct Inner {
    pub(super) epoll: OwnedFd,
    pub(super) state: Mutex<State>,
}

/// The epoll key of the wake-up descriptor (client keys start at 1).
const WAKE_KEY: u32 = 0;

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
            conns: BTreeMap::new(),
            next_client: 1,
            globals: Vec::new(),
            ready: VecDeque::new(),
            queue: VecDeque::new(),
            pending: None,
            serial: 0,
            limits: Limits::default(),
            dying: VecDeque::new(),
            teardown_left: TEARDOWN_BATCH,
            waited: Vec::new(),
        };
        Ok(<Handle as Shared>::from_state(Arc::new(Inner { epoll, state: Mutex::new(state) })))
    }

    /// Adds a connected client. The stream is made non-blocking.
    pub fn insert_client(&self, stream: UnixStream, data: Arc<dyn super::ClientData>) -> io::Result<super::ClientId> {
        stream.set_nonblocking(true)?;
        let id = {
            let mut state = self.lock();
            let key = state.next_client;
            let id = super::ClientId(key);
            epoll_ctl(self.epoll(), libc::EPOLL_CTL_ADD, stream.as_fd(), key, libc::EPOLLIN as u32)?;
            state.next_client = key.checked_add(1).ok_or_else(|| io::Error::other("out of client keys"))?;
            let conn = Conn { socket: stream, watched: Some(libc::EPOLLIN as u32), client: Client::new(id, data.clone()) };
            state.conns.insert(key, conn);
            id
        };
        data.initialized(id);
        Ok(id)
    }

    /// Reads what the clients have sent (without blocking; at most 64 KiB
    /// of each, the rest keeping the display's descriptor readable), and
    /// sends what waits for clients that can take it again. Then call
    /// [`Handle::next_incoming`] until it gives `None`.
    pub fn read_clients(&self) -> io::Result<()> {
        let mut state = self.lock();
        // What a wait just reported, or else what is ready now.
        let mut events = std::mem::take(&mut state.waited);
        if events.is_empty() {
            match epoll_ready(self.epoll(), 0, &mut events) {
                Err(e) if e.kind() == io::ErrorKind::Interrupted => {}
                other => other?,
            }
        }
        let now = Instant::now();
        for &(data, flags) in &events {
            let key = data as u32;
            if key == WAKE_KEY {
                let mut count = [0u8; 8];
                // SAFETY: reads 8 bytes into a buffer of 8; non-blocking.
                let _ = unsafe { libc::read(state.wake.as_raw_fd(), count.as_mut_ptr().cast(), 8) };
                continue;
            }
            read_client(&mut state, self.epoll(), key, flags, now);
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
            match epoll_ready(self.epoll(), timeout_ms, &mut events) {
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
    /// descriptor turns readable when they can take more. Sockets left
    /// lingering past their grace are closed.
    pub fn flush_clients(&self) {
        let mut state = self.lock();
        let now = Instant::now();
        let keys: Vec<u32> = state.conns.keys().copied().collect();
        for key in keys {
            match state.conns.get(&key).map(|c| &c.client.life) {
                Some(Life::Lingering { since }) if Life::linger_over(*since, now, false) => {
                    close(&mut state, self.epoll(), key);
                }
                Some(Life::Lingering { .. }) | None => {}
                Some(_) => flush_client(&mut state, self.epoll(), key, now),
            }
        }
    }
}

/// Works on what epoll reported for client `key`.
fn read_client(state: &mut State, epoll: &OwnedFd, key: u32, flags: u32, now: Instant) {
    if let Some(Life::Lingering { since }) = state.conns.get(&key).map(|c| &c.client.life) {
        let since = *since;
        drain_lingering(state, epoll, key, since, now);
        return;
    }
    if flags & libc::EPOLLOUT as u32 != 0 {
        flush_client(state, epoll, key, now);
    }
    let Some(conn) = state.conns.get_mut(&key) else { return };
    match conn.client.life {
        Life::Closing { .. } => {
            if flags & (libc::EPOLLHUP | libc::EPOLLERR) as u32 != 0 {
                disconnect(state, epoll, key, DisconnectReason::ConnectionClosed);
            }
            return;
        }
        Life::HungUp | Life::Lingering { .. } => return,
        Life::Open => {}
    }
    if flags & (libc::EPOLLIN | libc::EPOLLHUP | libc::EPOLLERR) as u32 == 0 {
        return;
    }
    match socket::fill_up_to(conn.socket.as_fd(), &mut conn.client.input, ROUND_INPUT) {
        Ok(closed) => {
            if closed {
                conn.client.life = Life::HungUp;
                // No more input events: the rest is decoding.
                let _ = epoll_ctl(epoll, libc::EPOLL_CTL_DEL, conn.socket.as_fd(), key, 0);
                conn.watched = None;
            }
            if !state.ready.contains(&key) {
                state.ready.push_back(key);
            }
        }
        // Descriptors lost on the way: the client's fault, told.
        Err(e) if e.kind() == io::ErrorKind::InvalidData => post_fault(state, epoll, key, Fault::display(FaultReason::LostFds(e))),
        Err(e) => {
            // A peer that closes with our events unread resets.
            let reason = if e.kind() == io::ErrorKind::ConnectionReset {
                DisconnectReason::ConnectionClosed
            } else {
                DisconnectReason::Io(Arc::new(e))
            };
            disconnect(state, epoll, key, reason);
        }
    }
}

/// Appends what the epoll set reports ready (data, events) to `out`,
/// waiting up to `timeout_ms` (-1: no limit) for something to be.
fn epoll_ready(epoll: &OwnedFd, timeout_ms: i32, out: &mut Vec<(u64, u32)>) -> io::Result<()> {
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

fn epoll_ctl(epoll: &OwnedFd, op: i32, fd: BorrowedFd<'_>, key: u32, events: u32) -> io::Result<()> {
    let mut event = libc::epoll_event { events, u64: u64::from(key) };
    // SAFETY: both descriptors are valid for the call; `event` outlives it.
    if unsafe { libc::epoll_ctl(epoll.as_raw_fd(), op, fd.as_raw_fd(), &mut event) } < 0 {
        return Err(io::Error::last_os_error());
    }
    Ok(())
}

/// Registers the socket for what `interest` says, unless it is already
/// (or has left the set).
fn watch(conn: &mut Conn, epoll: &OwnedFd, key: u32, interest: Interest) -> io::Result<()> {
    let Some(watched) = conn.watched else { return Ok(()) };
    let events = if interest.read { libc::EPOLLIN as u32 } else { 0 } | if interest.write { libc::EPOLLOUT as u32 } else { 0 };
    if watched != events {
        epoll_ctl(epoll, libc::EPOLL_CTL_MOD, conn.socket.as_fd(), key, events)?;
        conn.watched = Some(events);
    }
    Ok(())
}

/// Whether the last send to the socket found it full (it is watched for
/// writing since).
fn blocked(conn: &Conn) -> bool {
    conn.watched.is_some_and(|events| events & libc::EPOLLOUT as u32 != 0)
}

/// After something was queued for client `key`: sends at once when much
/// waits, and disconnects the client when its queue stays past its bounds.
pub(super) fn queued(state: &mut State, epoll: &OwnedFd, key: u32) {
    let limits = state.limits;
    if !state.client(key).is_some_and(|c| c.should_flush(&limits)) {
        return;
    }
    let Some(conn) = state.conns.get(&key) else { return };
    // A socket known to be full is left alone until epoll says it can take
    // more: trying again at every message would cost a system call each.
    if !blocked(conn) {
        flush_client(state, epoll, key, Instant::now());
    }
    let Some((pending, fds)) = state.client(key).and_then(|c| c.over_limits(&limits)) else { return };
    log::message(
        Side::Server,
        format_args!(
            "disconnecting client {key}: it does not read its events \
             ({pending} bytes and up to {fds} file descriptors waiting)"
        ),
    );
    disconnect(state, epoll, key, DisconnectReason::NotReading { pending });
}

/// Sends `wl_display.error` and marks the client closing: nothing more is
/// read from it.
pub(super) fn post_fault(state: &mut State, epoll: &OwnedFd, key: u32, fault: Fault) {
    let Some(conn) = state.conns.get_mut(&key) else { return };
    if !conn.client.post_fault(fault, Instant::now()) {
        return;
    }
    if let Some(interest) = conn.client.interest(false) {
        let _ = watch(conn, epoll, key, interest);
    }
    state.ready.retain(|&k| k != key);
    flush_client(state, epoll, key, Instant::now());
}

/// Sends what the socket takes; watches it for writing while output waits.
/// A closing client whose output is all sent is disconnected.
fn flush_client(state: &mut State, epoll: &OwnedFd, key: u32, now: Instant) {
    let Some(conn) = state.conns.get_mut(&key) else { return };
    if matches!(conn.client.life, Life::Lingering { .. }) {
        return;
    }
    let sent = socket::flush(conn.socket.as_fd(), &mut conn.client.output);
    let blocked = match conn.client.flushed(sent, now) {
        Flushed::Done => false,
        Flushed::Blocked => true,
        Flushed::Disconnect(reason) => return disconnect(state, epoll, key, reason),
    };
    if let Some(interest) = conn.client.interest(blocked) {
        let _ = watch(conn, epoll, key, interest);
    }
}

/// Removes a client: its socket closes (after a protocol error that went
/// out, it lingers closed for writing, see [`Life::Lingering`]), each of its
/// program's objects is reported destroyed, then the client disconnected.
pub(super) fn disconnect(state: &mut State, epoll: &OwnedFd, key: u32, reason: DisconnectReason) {
    let Some(conn) = state.conns.get_mut(&key) else { return };
    if matches!(conn.client.life, Life::Lingering { .. }) {
        return;
    }
    let lingers = conn.client.lingers(&reason)
        && conn.watched.is_some()
        && conn.socket.shutdown(std::net::Shutdown::Write).is_ok()
        && watch(conn, epoll, key, Interest { read: true, write: false }).is_ok();
    let client = if lingers {
        let lingering = Client::lingering(&conn.client, Instant::now());
        std::mem::replace(&mut conn.client, lingering)
    } else {
        let Some(client) = close(state, epoll, key) else { return };
        client
    };
    state.ready.retain(|&k| k != key);
    if state.pending.as_ref().is_some_and(|p| p.client.0 == key) {
        state.pending = None;
    }
    // Its objects are reported destroyed a batch at a time, then the
    // disconnection (see `next_teardown`).
    state.dying.push_back(Dying { client, reason });
    wake(state);
}

/// A client that hung up and whose requests are all handled: what was
/// answered goes out as far as the socket takes it, then the client goes.
pub(super) fn hang_up(state: &mut State, epoll: &OwnedFd, key: u32) {
    if let Some(conn) = state.conns.get_mut(&key) {
        let _ = socket::flush(conn.socket.as_fd(), &mut conn.client.output);
    }
    disconnect(state, epoll, key, DisconnectReason::ConnectionClosed);
}

/// Closes the socket of `key` and forgets the connection.
fn close(state: &mut State, epoll: &OwnedFd, key: u32) -> Option<Client> {
    let conn = state.conns.remove(&key)?;
    if conn.watched.is_some() {
        let _ = epoll_ctl(epoll, libc::EPOLL_CTL_DEL, conn.socket.as_fd(), key, 0);
    }
    Some(conn.client)
}

/// Reads and drops what a lingering socket has; closes it once the peer
/// did, or the grace time is over.
fn drain_lingering(state: &mut State, epoll: &OwnedFd, key: u32, since: Instant, now: Instant) {
    let Some(conn) = state.conns.get(&key) else { return };
    let mut buf = [0u8; 4096];
    let mut fds = VecDeque::new();
    let peer_closed = loop {
        match socket::recv_with_fds(conn.socket.as_fd(), &mut buf, &mut fds) {
            Ok(0) => break true,
            Ok(_) => fds.clear(),
            Err(e) if e.kind() == io::ErrorKind::WouldBlock => break false,
            Err(_) => break true,
        }
    };
    if Life::linger_over(since, now, peer_closed) {
        close(state, epoll, key);
    }
}

/// Makes the display's descriptor readable: something waits to be reported.
pub(super) fn wake(state: &State) {
    let one = 1u64.to_ne_bytes();
    // SAFETY: writes 8 bytes from a buffer of 8; non-blocking (a full
    // counter means it is readable already).
    let _ = unsafe { libc::write(state.wake.as_raw_fd(), one.as_ptr().cast(), 8) };
}
