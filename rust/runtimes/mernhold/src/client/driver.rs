//! The driver of a client connection: the socket, the locks, the flushes
//! and the waits around its [`ConnectionState`].
//!
//! One [`Backend`] is shared by every thread of a client. Its state (object
//! map, input buffer, errors) sits behind one lock and its output buffer
//! behind another, taken in that order. Reading follows a prepare / read
//! protocol so that several threads can wait on the socket: each prepares,
//! waits for the socket however it likes, and reads; the last of the
//! prepared readers does the reading while the others wait for it.

use std::io;
use std::os::unix::io::{AsFd, BorrowedFd};
use std::os::unix::net::UnixStream;
use std::sync::{Arc, Condvar, Mutex, MutexGuard};
use std::time::Duration;

use super::state::{ConnectionState, Data, Received};
use super::{Error, ProtocolError, RequestError};
use crate::log;
use crate::protocol::{Interface, Message};
use crate::buffer::{InBuffer, OutBuffer};
use crate::socket;
use crate::sync;
use crate::weak::shared_handle;
use crate::sync::lock;
use crate::{InvalidId, ObjectId};

/// Unsent bytes at which sending a request tries to flush.
const FLUSH_AT: usize = 16 * 1024;
/// Unsent bytes at which sending a request waits for the socket.
const BLOCK_AT: usize = 256 * 1024;

struct State {
    conn: ConnectionState,
    input: InBuffer,
    /// Threads between `prepare_read` and `read`.
    readers: usize,
    /// Counts finished reads, so that waiting readers see one happen.
    read_serial: u64,
    /// Threads waiting in `read` for another thread's read.
    waiting: usize,
}

use shared_state::Inner;

/// The state behind every handle of one connection (a public type in a
/// private module, so that the handles' `Shared::State` may name it).
mod shared_state {
    use super::*;

    pub struct Inner {
        pub(super) socket: UnixStream,
        pub(super) state: Mutex<State>,
        pub(super) out: Mutex<OutBuffer>,
        pub(super) read_done: Condvar,
    }
}

shared_handle! {
    /// The client side of a connection. Cloning gives another handle to the
    /// same connection.
    pub struct Backend(Inner);
    /// A weak handle to a [`Backend`], as proxies hold it.
    pub type WeakBackend;
}

impl AsFd for Backend {
    fn as_fd(&self) -> BorrowedFd<'_> {
        self.inner.socket.as_fd()
    }
}


impl Backend {
    /// Takes over a socket that is already connected to a compositor; the
    /// display object is id 1.
    pub fn from_stream(socket: UnixStream) -> io::Result<Backend> {
        socket.set_nonblocking(true)?;
        log::init_from_env();
        let state = State { conn: ConnectionState::new(), input: InBuffer::new(), readers: 0, read_serial: 0, waiting: 0 };
        let inner = Inner { socket, state: Mutex::new(state), out: Mutex::new(OutBuffer::new()), read_done: Condvar::new() };
        Ok(Backend { inner: Arc::new(inner) })
    }

    fn state(&self) -> MutexGuard<'_, State> {
        lock(&self.inner.state)
    }

    /// The display object.
    pub fn display_id(&self) -> ObjectId {
        self.state().conn.display_id()
    }

    /// The error that ended the connection, if it has ended.
    pub fn fatal_error(&self) -> Option<Error> {
        self.state().conn.fatal().cloned()
    }

    /// The protocol error the server reported, if it did.
    pub fn protocol_error(&self) -> Option<ProtocolError> {
        self.state().conn.fatal().and_then(Error::protocol_error).cloned()
    }

    /// The error that ended the connection, or else (once) the first request
    /// dropped since the last call.
    pub fn take_error(&self) -> Option<Error> {
        self.state().conn.take_error()
    }

    crate::objects::object_accessors!(Data, state => state.conn);

    /// Encodes a request into the output buffer. With `child` (interface and
    /// version of the object the request creates) the object is made with
    /// `data` and takes the place of the request's null new_id argument; its
    /// id is returned, the null id otherwise. A request that cannot be sent
    /// gives `InvalidId` and is recorded for the next [`Backend::take_error`].
    pub fn send_request(
        &self,
        mut msg: Message<ObjectId, BorrowedFd<'_>>,
        data: Option<Data>,
        child: Option<(&'static Interface, u32)>,
    ) -> Result<ObjectId, InvalidId> {
        let mut state = self.state();
        if state.conn.fatal().is_some() {
            return Err(InvalidId);
        }
        let encoded = state.conn.encode_request(&mut lock(&self.inner.out), &mut msg, data, child);
        match encoded {
            Ok(id) => {
                drop(state);
                self.after_send();
                Ok(id)
            }
            Err(reason) => {
                let object = if msg.sender_id.is_null() { "an inert proxy".to_owned() } else { msg.sender_id.to_string() };
                state.conn.record_dropped(Error::Request { object, reason });
                Err(InvalidId)
            }
        }
    }

    /// Records a request that could not even be encoded (its proxy is dead
    /// or inert); the next [`Backend::take_error`] reports it.
    pub fn record_dropped_request(&self, object: String, reason: RequestError) {
        self.state().conn.record_dropped(Error::Request { object, reason });
    }

    /// Keeps the output buffer in bounds: flushes once it is large, and
    /// waits for the socket once it is very large, so that a client that
    /// sends faster than the server reads neither loses requests nor spins.
    fn after_send(&self) {
        let mut out = lock(&self.inner.out);
        if out.len() < FLUSH_AT {
            return;
        }
        let result = loop {
            match socket::flush(self.inner.socket.as_fd(), &mut out) {
                Ok(()) => break Ok(()),
                Err(e) if e.kind() == io::ErrorKind::WouldBlock => {
                    if out.len() < BLOCK_AT {
                        break Ok(());
                    }
                    if let Err(e) = socket::wait(self.inner.socket.as_fd(), false, true, None) {
                        break Err(e);
                    }
                }
                Err(e) => break Err(e),
            }
        };
        drop(out);
        if let Err(e) = result {
            self.fail_io(e);
        }
    }

    /// Ends the connection for a failed send. A server that reported a
    /// protocol error closes its end, so the send fails first: what it sent
    /// before closing is read, so that its error is the one reported.
    fn fail_io(&self, e: io::Error) -> Error {
        let mut state = self.state();
        if state.conn.fatal().is_none() {
            let _ = self.read_events(&mut state);
        }
        state.conn.fail(e.into())
    }

    /// Sends what is buffered, as far as the socket takes it now:
    /// [`Error::WouldBlock`] when it is full (the connection lives on).
    pub fn flush(&self) -> Result<(), Error> {
        if let Some(e) = self.fatal_error() {
            return Err(e);
        }
        let result = socket::flush(self.inner.socket.as_fd(), &mut lock(&self.inner.out));
        match result {
            Ok(()) => Ok(()),
            Err(e) if e.kind() == io::ErrorKind::WouldBlock => Err(Error::WouldBlock),
            Err(e) => Err(self.fail_io(e)),
        }
    }

    /// Sends everything buffered, waiting for the socket as long as needed.
    pub fn flush_blocking(&self) -> Result<(), Error> {
        loop {
            match self.flush() {
                Err(Error::WouldBlock) => {
                    socket::wait(self.inner.socket.as_fd(), false, true, None)
                        .map_err(|e| self.fail_io(e))?;
                }
                other => return other,
            }
        }
    }

    /// Announces that this thread is about to wait for the socket and read.
    pub fn prepare_read(&self) -> Result<ReadEventsGuard, Error> {
        let mut state = self.state();
        if let Some(e) = state.conn.fatal() {
            return Err(e.clone());
        }
        state.readers += 1;
        Ok(ReadEventsGuard { backend: self.clone(), done: false })
    }

    /// Reads what the socket has and hands each event to its object's data.
    fn read_events(&self, state: &mut State) -> Result<usize, Error> {
        if let Some(e) = state.conn.fatal() {
            return Err(e.clone());
        }
        let closed = match socket::fill(self.inner.socket.as_fd(), &mut state.input) {
            Ok(closed) => closed,
            Err(e) => return Err(state.conn.fail(e.into())),
        };
        let State { conn, input, .. } = state;
        let (bytes, fds) = input.parts();
        let Received { consumed, result } = conn.receive(bytes, fds);
        input.consume(consumed);
        let count = result?;
        if closed {
            // What arrived before the end is still handed on; the next call
            // reports the end.
            let e = conn.peer_closed();
            if count == 0 {
                return Err(e);
            }
        }
        Ok(count)
    }
}

/// A thread's announced read (see [`Backend::prepare_read`]). Dropping it
/// without reading cancels.
pub struct ReadEventsGuard {
    backend: Backend,
    done: bool,
}

impl ReadEventsGuard {
    /// The socket to wait on before reading.
    pub fn connection_fd(&self) -> BorrowedFd<'_> {
        self.backend.inner.socket.as_fd()
    }

    /// Waits until the socket is readable or `timeout` passes; `Ok(false)`
    /// on timeout.
    pub fn wait(&self, timeout: Option<Duration>) -> io::Result<bool> {
        socket::wait(self.connection_fd(), true, false, timeout)
    }

    /// Reads what the socket has and hands each event to its object's data
    /// (the event queues). When other threads are prepared too, the last
    /// one to call `read` reads and the others wait for it. Gives the number
    /// of messages read (0 for a thread that waited).
    pub fn read(mut self) -> Result<usize, Error> {
        self.done = true;
        let inner = &self.backend.inner;
        let mut state = lock(&inner.state);
        state.readers -= 1;
        if state.readers == 0 {
            let result = self.backend.read_events(&mut state);
            state.read_serial += 1;
            // Waking costs a system call: only when someone waits.
            if state.waiting > 0 {
                inner.read_done.notify_all();
            }
            return result;
        }
        let serial = state.read_serial;
        state.waiting += 1;
        while state.read_serial == serial {
            state = sync::wait(&inner.read_done, state);
        }
        state.waiting -= 1;
        match state.conn.fatal() {
            Some(e) => Err(e.clone()),
            None => Ok(0),
        }
    }
}

impl Drop for ReadEventsGuard {
    fn drop(&mut self) {
        if self.done {
            return;
        }
        let inner = &self.backend.inner;
        let mut state = lock(&inner.state);
        state.readers -= 1;
        if state.readers == 0 {
            // Whoever waits for this thread's read tries again.
            state.read_serial += 1;
            if state.waiting > 0 {
                inner.read_done.notify_all();
            }
        }
    }
}
