//! The client side of one connection: the socket, the object map and the
//! reading of events into the objects' data.
//!
//! One [`Backend`] is shared by every thread of a client. Its state (object
//! map, input buffer, errors) sits behind one lock and its output buffer
//! behind another, taken in that order. Reading follows a prepare / read
//! protocol so that several threads can wait on the socket: each prepares,
//! waits for the socket however it likes, and reads; the last of the
//! prepared readers does the reading while the others wait for it.

use std::fmt;
use std::io;
use std::os::unix::io::{AsFd, BorrowedFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::sync::{Arc, Condvar, Mutex, MutexGuard};
use std::time::Duration;

use smallvec::SmallVec;

use crate::core::{display, WL_DISPLAY_INTERFACE};
use crate::map::{ObjectMap, SERVER_ID_START};
use crate::protocol::{AllowNull, Argument, ArgumentType, Interface, Message, MessageDesc, INLINE_ARGS};
use crate::socket::{self, InBuffer, OutBuffer};
use crate::wire::{self, WireError};
use crate::log::{self, Kind, Named, Side};
use crate::{lock, InvalidId, ObjectData, ObjectId, ObjectInfo};

/// Unsent bytes at which sending a request tries to flush.
const FLUSH_AT: usize = 16 * 1024;
/// Unsent bytes at which sending a request waits for the socket.
const BLOCK_AT: usize = 256 * 1024;

/// The id of the display object.
pub const DISPLAY_ID: u32 = 1;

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

type Data = Arc<dyn ObjectData>;

struct State {
    map: ObjectMap<Data>,
    input: InBuffer,
    /// The error that ended the connection.
    fatal: Option<Error>,
    /// The first request since the last dispatch that could not be sent.
    dropped_request: Option<Error>,
    /// Threads between `prepare_read` and `read`.
    readers: usize,
    /// Counts finished reads, so that waiting readers see one happen.
    read_serial: u64,
    /// Threads waiting in `read` for another thread's read.
    waiting: usize,
}

struct Inner {
    socket: UnixStream,
    state: Mutex<State>,
    out: Mutex<OutBuffer>,
    read_done: Condvar,
}

/// The client side of a connection. Cloning gives another handle to the same
/// connection.
#[derive(Clone)]
pub struct Backend {
    inner: Arc<Inner>,
}

/// A weak handle to a [`Backend`], as proxies hold it.
#[derive(Clone, Default)]
pub struct WeakBackend {
    inner: std::sync::Weak<Inner>,
}

impl fmt::Debug for Backend {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "Backend {{ at: {:p} }}", Arc::as_ptr(&self.inner))
    }
}

impl fmt::Debug for WeakBackend {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "WeakBackend {{ at: {:p} }}", self.inner.as_ptr())
    }
}

impl WeakBackend {
    /// A handle that never upgrades.
    pub fn new() -> Self {
        WeakBackend::default()
    }

    /// The connection, while a strong handle keeps it.
    pub fn upgrade(&self) -> Option<Backend> {
        self.inner.upgrade().map(|inner| Backend { inner })
    }
}

impl PartialEq for Backend {
    fn eq(&self, other: &Backend) -> bool {
        Arc::ptr_eq(&self.inner, &other.inner)
    }
}

impl AsFd for Backend {
    fn as_fd(&self) -> BorrowedFd<'_> {
        self.inner.socket.as_fd()
    }
}


fn describe(id: u32, interface: &Interface) -> String {
    format!("{}@{id}", interface.name)
}

impl Backend {
    /// Takes over a connected socket; the display object is id 1.
    pub fn connect(socket: UnixStream) -> io::Result<Backend> {
        socket.set_nonblocking(true)?;
        log::init_from_env();
        let mut map = ObjectMap::new();
        // never fails: id 1 is the next unused id of an empty map.
        map.insert_at(DISPLAY_ID, &WL_DISPLAY_INTERFACE, 1, None).expect("an empty map takes id 1");
        let state = State {
            map,
            input: InBuffer::new(),
            fatal: None,
            dropped_request: None,
            readers: 0,
            read_serial: 0,
            waiting: 0,
        };
        let inner = Inner { socket, state: Mutex::new(state), out: Mutex::new(OutBuffer::new()), read_done: Condvar::new() };
        Ok(Backend { inner: Arc::new(inner) })
    }

    /// A weak handle to the connection.
    pub fn downgrade(&self) -> WeakBackend {
        WeakBackend { inner: Arc::downgrade(&self.inner) }
    }

    fn state(&self) -> MutexGuard<'_, State> {
        lock(&self.inner.state)
    }

    /// The display object.
    pub fn display_id(&self) -> ObjectId {
        let state = self.state();
        let serial = state.map.get(DISPLAY_ID).map_or(0, |o| o.serial);
        ObjectId::new(DISPLAY_ID, serial, 0, &WL_DISPLAY_INTERFACE)
    }

    /// The error that ended the connection, if it has ended.
    pub fn fatal_error(&self) -> Option<Error> {
        self.state().fatal.clone()
    }

    /// The protocol error the server reported, if it did.
    pub fn protocol_error(&self) -> Option<ProtocolError> {
        match &self.state().fatal {
            Some(Error::Protocol(e)) => Some(e.clone()),
            _ => None,
        }
    }

    /// The error that ended the connection, or else (once) the first request
    /// dropped since the last call.
    pub fn take_error(&self) -> Option<Error> {
        let mut state = self.state();
        match &state.fatal {
            Some(e) => Some(e.clone()),
            None => state.dropped_request.take(),
        }
    }


    fn set_fatal(state: &mut State, error: Error) -> Error {
        state.fatal.get_or_insert(error).clone()
    }

    /// What the connection knows of an object (also of a destroyed one whose id is not yet freed).
    pub fn object_info(&self, id: &ObjectId) -> Result<ObjectInfo, InvalidId> {
        let state = self.state();
        let object = lookup(&state.map, id)?;
        Ok(ObjectInfo { id: id.id, interface: object.interface, version: object.version, alive: object.alive })
    }

    /// What [`Backend::object_info`] and [`Backend::get_data`] give, under
    /// one lock: the info, and the data if the object has any.
    pub fn object_snapshot(&self, id: &ObjectId) -> Result<(ObjectInfo, Option<Data>), InvalidId> {
        let state = self.state();
        let object = lookup(&state.map, id)?;
        let info = ObjectInfo { id: id.id, interface: object.interface, version: object.version, alive: object.alive };
        Ok((info, object.data.clone()))
    }

    /// The object's data; `InvalidId` also when it has none.
    pub fn get_data(&self, id: &ObjectId) -> Result<Data, InvalidId> {
        let state = self.state();
        lookup(&state.map, id)?.data.clone().ok_or(InvalidId)
    }

    /// Gives an object its data (where its events go).
    pub fn set_data(&self, id: &ObjectId, data: Data) -> Result<(), InvalidId> {
        let mut state = self.state();
        lookup(&state.map, id)?;
        state.map.get_mut(id.id).ok_or(InvalidId)?.data = Some(data);
        Ok(())
    }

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
        if state.fatal.is_some() {
            return Err(InvalidId);
        }
        match self.encode_request(&mut state, &mut msg, data, child) {
            Ok(id) => {
                drop(state);
                self.after_send();
                Ok(id)
            }
            Err(reason) => {
                let object = if msg.sender_id.is_null() { "an inert proxy".to_owned() } else { msg.sender_id.to_string() };
                state.dropped_request.get_or_insert(Error::Request { object, reason });
                Err(InvalidId)
            }
        }
    }

    /// Records a request that could not even be encoded (its proxy is dead
    /// or inert); the next [`Backend::take_error`] reports it.
    pub fn record_dropped_request(&self, object: String, reason: String) {
        let mut state = self.state();
        if state.fatal.is_none() {
            state.dropped_request.get_or_insert(Error::Request { object, reason });
        }
    }

    fn encode_request(
        &self,
        state: &mut State,
        msg: &mut Message<ObjectId, BorrowedFd<'_>>,
        data: Option<Data>,
        child: Option<(&'static Interface, u32)>,
    ) -> Result<ObjectId, String> {
        let sender = &msg.sender_id;
        if sender.is_null() {
            return Err("the proxy refers to no object".into());
        }
        let object = lookup(&state.map, sender).map_err(|_| "the object does not exist".to_owned())?;
        if !object.alive {
            return Err("the object was destroyed".into());
        }
        let (interface, version) = (object.interface, object.version);
        let desc: &MessageDesc = interface
            .requests
            .get(usize::from(msg.opcode))
            .ok_or_else(|| format!("{} has no request with opcode {}", interface.name, msg.opcode))?;
        if desc.since > version {
            return Err(format!("{} needs version {}, the object has version {version}", desc.name, desc.since));
        }
        for (index, arg) in msg.args.iter().enumerate() {
            if let Argument::Object(id) = arg {
                if !id.is_null() && !lookup(&state.map, id).is_ok_and(|o| o.alive) {
                    return Err(format!("{}: argument {index} ({id}) is not a live object", desc.name));
                }
            }
        }
        let mut new_id = ObjectId::null();
        if let Some((child_interface, child_version)) = child {
            let slot = msg
                .args
                .iter_mut()
                .find_map(|arg| match arg {
                    Argument::NewId(id) if id.is_null() => Some(id),
                    _ => None,
                })
                .ok_or_else(|| format!("{} creates no object", desc.name))?;
            let (id, serial) = state.map.allocate(false, child_interface, child_version, data);
            new_id = ObjectId::new(id, serial, 0, child_interface);
            *slot = new_id.clone();
        }
        let pushed = lock(&self.inner.out).push(msg.sender_id.id, msg.opcode, desc.signature, &msg.args);
        if let Err(e) = pushed {
            if !new_id.is_null() {
                state.map.remove(new_id.id);
            }
            return Err(format!("{}: {e}", desc.name));
        }
        if log::protocol_log(Side::Client) {
            log::protocol_message(Side::Client, Kind::Sent, interface.name, msg.sender_id.id, desc, &msg.args, named);
        }
        if desc.is_destructor {
            state.map.kill(msg.sender_id.id);
        }
        Ok(new_id)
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
            match out.flush(self.inner.socket.as_fd()) {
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
        if state.fatal.is_none() {
            let _ = self.read_events(&mut state);
        }
        Self::set_fatal(&mut state, e.into())
    }

    /// Sends what is buffered, as far as the socket takes it now:
    /// `Err(Error::Io(WouldBlock))` when it is full (the connection lives on).
    pub fn flush(&self) -> Result<(), Error> {
        if let Some(e) = self.fatal_error() {
            return Err(e);
        }
        let result = lock(&self.inner.out).flush(self.inner.socket.as_fd());
        match result {
            Ok(()) => Ok(()),
            Err(e) if e.kind() == io::ErrorKind::WouldBlock => Err(e.into()),
            Err(e) => Err(self.fail_io(e)),
        }
    }

    /// Sends everything buffered, waiting for the socket as long as needed.
    pub fn flush_blocking(&self) -> Result<(), Error> {
        loop {
            match self.flush() {
                Err(Error::Io(e)) if e.kind() == io::ErrorKind::WouldBlock => {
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
        if let Some(e) = &state.fatal {
            return Err(e.clone());
        }
        state.readers += 1;
        Ok(ReadEventsGuard { backend: self.clone(), done: false })
    }

    /// Reads what the socket has and hands each event to its object's data.
    fn read_events(&self, state: &mut State) -> Result<usize, Error> {
        if let Some(e) = &state.fatal {
            return Err(e.clone());
        }
        let closed = match state.input.fill(self.inner.socket.as_fd()) {
            Ok(closed) => closed,
            Err(e) => return Err(Self::set_fatal(state, e.into())),
        };
        let mut count = 0;
        loop {
            let State { map, input, .. } = &mut *state;
            if let Some(size) = route_plain(input.bytes(), map) {
                input.consume(size);
                count += 1;
                continue;
            }
            let mut target: Option<(&'static Interface, u32, u32, bool, &'static MessageDesc)> = None;
            let (bytes, fds) = input.parts();
            let decoded = wire::decode_message(bytes, fds, |id, opcode| {
                let object = map.get(id).ok_or(WireError::UnknownObject { id })?;
                let desc = object
                    .interface
                    .events
                    .get(usize::from(opcode))
                    .ok_or(WireError::UnknownOpcode { interface: object.interface.name, opcode })?;
                target = Some((object.interface, object.version, object.serial, object.alive, desc));
                Ok(desc.signature)
            });
            let (header, args) = match decoded {
                Ok(Some(message)) => message,
                Ok(None) => break,
                Err(e) => {
                    let object = bytes_target(input.bytes(), map);
                    return Err(Self::set_fatal(state, Error::Malformed { object, reason: e.to_string() }));
                }
            };
            input.consume(header.size);
            count += 1;
            // never fails: decode_message gives a message only after its
            // lookup succeeded, which set `target`.
            let (interface, version, serial, alive, desc) = target.expect("the lookup ran for a decoded message");
            if log::protocol_log(Side::Client) {
                let kind = if alive { Kind::Received } else { Kind::Discarded };
                log::protocol_message(Side::Client, kind, interface.name, header.object, desc, &args, |id| named_in(map, *id));
            }
            if !alive {
                // In flight when the object was destroyed: parsed, so that
                // its descriptors were taken, and dropped.
                continue;
            }
            let sender = ObjectId::new(header.object, serial, 0, interface);
            if desc.since > version {
                let reason = format!("event {} needs version {}, the object has version {version}", desc.name, desc.since);
                return Err(Self::set_fatal(state, Error::Malformed { object: sender.to_string(), reason }));
            }
            if header.object == DISPLAY_ID {
                self.display_event(state, header.opcode, args);
                continue;
            }
            if let Err(e) = self.route_event(state, sender, version, header.opcode, desc, args) {
                return Err(Self::set_fatal(state, e));
            }
        }
        if let Some(e) = &state.fatal {
            return Err(e.clone());
        }
        if closed {
            // What arrived before the end is still handed on; the next call
            // reports the end.
            let e = io::Error::new(io::ErrorKind::ConnectionReset, "the server closed the connection");
            let e = Self::set_fatal(state, e.into());
            if count == 0 {
                return Err(e);
            }
        }
        Ok(count)
    }

    fn display_event(&self, state: &mut State, opcode: u16, args: SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>) {
        match (opcode, &args[..]) {
            (display::EVT_ERROR, [Argument::Object(id), Argument::Uint(code), Argument::Str(message)]) => {
                let object_interface = state.map.get(*id).map_or("unknown", |o| o.interface.name).to_owned();
                let message = message.as_ref().map(|m| m.to_string_lossy().into_owned()).unwrap_or_default();
                let error = ProtocolError { object_interface, object_id: *id, code: *code, message };
                Self::set_fatal(state, Error::Protocol(error));
            }
            // Only ids the client allocated are deleted this way.
            (display::EVT_DELETE_ID, [Argument::Uint(id)]) if *id != DISPLAY_ID && *id < SERVER_ID_START => {
                if let Some(object) = state.map.remove(*id) {
                    if let Some(data) = object.data {
                        data.destroyed(ObjectId::new(*id, object.serial, 0, object.interface));
                    }
                }
            }
            _ => {}
        }
    }

    fn route_event(
        &self,
        state: &mut State,
        sender: ObjectId,
        version: u32,
        opcode: u16,
        desc: &'static MessageDesc,
        args: SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>,
    ) -> Result<(), Error> {
        let data = state.map.get(sender.id).and_then(|o| o.data.clone()).ok_or_else(|| Error::MissingData {
            object: sender.to_string(),
            reason: format!("event {} arrived for an object without user data", desc.name),
        })?;
        let mut mapped: SmallVec<[Argument<ObjectId, OwnedFd>; INLINE_ARGS]> = SmallVec::with_capacity(args.len());
        for (index, arg) in args.into_iter().enumerate() {
            mapped.push(match arg {
                Argument::Int(v) => Argument::Int(v),
                Argument::Uint(v) => Argument::Uint(v),
                Argument::Fixed(v) => Argument::Fixed(v),
                Argument::Str(s) => Argument::Str(s),
                Argument::Array(a) => Argument::Array(a),
                Argument::Fd(fd) => Argument::Fd(fd),
                Argument::Object(0) => Argument::Object(ObjectId::null()),
                Argument::Object(id) => match state.map.get(id) {
                    Some(o) if o.alive => Argument::Object(ObjectId::new(id, o.serial, 0, o.interface)),
                    // A destroyed object reads as null, as it no longer
                    // exists for this client.
                    Some(_) => Argument::Object(ObjectId::null()),
                    None => {
                        let reason = format!("{}: argument {index} names unknown object {id}", desc.name);
                        return Err(Error::Malformed { object: sender.to_string(), reason });
                    }
                },
                Argument::NewId(id) => {
                    let child = desc.child_interface.ok_or_else(|| Error::Malformed {
                        object: sender.to_string(),
                        reason: format!("{}: new object of unknown interface", desc.name),
                    })?;
                    let child_data = data.child_data(opcode, child).ok_or_else(|| Error::MissingData {
                        object: describe(id, child),
                        reason: format!(
                            "created by event {} of {sender}, which gives it no user data (the Dispatch implementation of {} has no event_created_child)",
                            desc.name, sender.interface.name
                        ),
                    })?;
                    if id < SERVER_ID_START {
                        let reason = format!("{}: new id {id} is not in the server's range", desc.name);
                        return Err(Error::Malformed { object: sender.to_string(), reason });
                    }
                    let serial = state
                        .map
                        .insert_at(id, child, version, Some(child_data))
                        .map_err(|e| Error::Malformed { object: sender.to_string(), reason: format!("{}: {e}", desc.name) })?;
                    Argument::NewId(ObjectId::new(id, serial, 0, child))
                }
            });
        }
        if desc.is_destructor {
            state.map.kill(sender.id);
        }
        data.event(Message { sender_id: sender, opcode, args: mapped });
        Ok(())
    }
}

/// Hands on the event at the start of `bytes` when it is a plain one, and
/// gives its size: complete, for a live object with data other than the
/// display, of the object's version, not a destructor, and with arguments
/// that are numbers and objects the map knows. Such an event is decoded in
/// one pass straight into its record. Anything else (including every
/// error) is `None`, for the general path to handle.
fn route_plain(bytes: &[u8], map: &ObjectMap<Data>) -> Option<usize> {
    let header = wire::read_header(bytes).ok()??;
    if header.object == DISPLAY_ID {
        return None;
    }
    let object = map.get(header.object)?;
    let desc = object.interface.events.get(usize::from(header.opcode))?;
    let data = object.data.as_ref()?;
    if !object.alive || desc.since > object.version || desc.is_destructor {
        return None;
    }
    let body = bytes.get(wire::HEADER_SIZE..header.size)?;
    if body.len() != 4 * desc.signature.len() {
        return None;
    }
    let mut args: SmallVec<[Argument<ObjectId, OwnedFd>; INLINE_ARGS]> = SmallVec::new();
    for (ty, word) in desc.signature.iter().zip(body.chunks_exact(4)) {
        let word = u32::from_ne_bytes([word[0], word[1], word[2], word[3]]);
        args.push(match *ty {
            ArgumentType::Int => Argument::Int(word as i32),
            ArgumentType::Uint => Argument::Uint(word),
            ArgumentType::Fixed => Argument::Fixed(word as i32),
            ArgumentType::Object(AllowNull::Yes) if word == 0 => Argument::Object(ObjectId::null()),
            ArgumentType::Object(_) if word != 0 => match map.get(word)? {
                o if o.alive => Argument::Object(ObjectId::new(word, o.serial, 0, o.interface)),
                // A destroyed object reads as null, as on the general path.
                _ => Argument::Object(ObjectId::null()),
            },
            _ => return None,
        });
    }
    if log::protocol_log(Side::Client) {
        log::protocol_words(Side::Client, Kind::Received, object.interface.name, header.object, desc, body, |id| named_in(map, id));
    }
    let sender_id = ObjectId::new(header.object, object.serial, 0, object.interface);
    data.clone().event(Message { sender_id, opcode: header.opcode, args });
    Some(header.size)
}

/// An object argument of a message as the log names it.
fn named(id: &ObjectId) -> Named {
    Named { id: id.id, interface: Some(id.interface.name) }
}

/// An object argument by protocol id, named as the map knows it.
fn named_in(map: &ObjectMap<Data>, id: u32) -> Named {
    Named { id, interface: map.get(id).map(|o| o.interface.name) }
}

/// The object a malformed message at the start of `bytes` is for, as far as
/// can be told.
fn bytes_target(bytes: &[u8], map: &ObjectMap<Data>) -> String {
    let Some(word) = bytes.get(..4) else { return "the connection".into() };
    let id = u32::from_ne_bytes([word[0], word[1], word[2], word[3]]);
    match map.get(id) {
        Some(o) => describe(id, o.interface),
        None => format!("unknown object {id}"),
    }
}

/// The entry of `id`, refusing the null id, unknown ids, and ids of another
/// object (serial) or interface than the entry's.
fn lookup<'m>(map: &'m ObjectMap<Data>, id: &ObjectId) -> Result<&'m crate::map::Object<Data>, InvalidId> {
    let object = map.get(id.id).ok_or(InvalidId)?;
    if id.is_null() || object.serial != id.serial || !crate::protocol::same_interface(object.interface, id.interface) {
        return Err(InvalidId);
    }
    Ok(object)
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
            state = inner.read_done.wait(state).unwrap_or_else(|poisoned| poisoned.into_inner());
        }
        state.waiting -= 1;
        match &state.fatal {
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
