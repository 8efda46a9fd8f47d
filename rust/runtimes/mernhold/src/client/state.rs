//! The protocol state of one client connection, without the socket and
//! without the clock: received bytes and descriptors go in, events come out
//! to the objects' data, requests are encoded into an output buffer, and the
//! error that ended the connection is kept. [`super::Backend`] wraps it with
//! the socket, the locks and the waits.

use std::collections::VecDeque;
use std::io;
use std::os::unix::io::{BorrowedFd, OwnedFd};
use std::sync::Arc;

use smallvec::SmallVec;

use super::{Error, MalformedReason, ProtocolError, RequestError};
use crate::core::{display, WL_DISPLAY_INTERFACE};
use crate::log::{self, Kind, Named, Side};
use crate::args::{self, ArgError, NewIds, NewObject, ObjectArgs, Rules};
use crate::buffer::OutBuffer;
use crate::map::{ObjectMap, SERVER_ID_START};
use crate::objects::{check_request, no_child_data, ObjectTable};
use crate::protocol::{Argument, Interface, Message, MessageDesc, INLINE_ARGS};
use crate::wire::{self, WireError};
use crate::{InvalidId, ObjectData, ObjectId, ObjectInfo, DISPLAY_ID};

pub(crate) type Data = Arc<dyn ObjectData>;

/// What one connection knows: its objects, and how it failed.
pub(crate) struct ConnectionState {
    map: ObjectMap<Data>,
    /// The error that ended the connection.
    fatal: Option<Error>,
    /// The first request since the last [`ConnectionState::take_error`] that
    /// could not be sent.
    dropped_request: Option<Error>,
}

/// What [`ConnectionState::receive`] did with the bytes it was given.
#[derive(Debug)]
pub(crate) struct Received {
    /// Bytes of whole messages taken; the rest is an incomplete message.
    pub consumed: usize,
    /// Messages handed on (or dropped for a destroyed object), or the error
    /// that ended the connection.
    pub result: Result<usize, Error>,
}

impl ConnectionState {
    /// A new connection: only the display object exists, at id 1.
    pub(crate) fn new() -> ConnectionState {
        let mut map = ObjectMap::new();
        // never fails: id 1 is the next unused id of an empty map.
        map.insert_at(DISPLAY_ID, &WL_DISPLAY_INTERFACE, 1, None).expect("an empty map takes id 1");
        ConnectionState { map, fatal: None, dropped_request: None }
    }

    /// The display object.
    pub(crate) fn display_id(&self) -> ObjectId {
        let serial = self.map.get(DISPLAY_ID).map_or(0, |o| o.serial);
        ObjectId::new(DISPLAY_ID, serial, 0, &WL_DISPLAY_INTERFACE)
    }

    /// The error that ended the connection, if it has ended.
    pub(crate) fn fatal(&self) -> Option<&Error> {
        self.fatal.as_ref()
    }

    /// Ends the connection with `error`, unless it already ended; gives the
    /// error that ended it.
    pub(crate) fn fail(&mut self, error: Error) -> Error {
        self.fatal.get_or_insert(error).clone()
    }

    /// Ends the connection because the server closed its end.
    pub(crate) fn peer_closed(&mut self) -> Error {
        self.fail(io::Error::new(io::ErrorKind::ConnectionReset, "the server closed the connection").into())
    }

    /// The error that ended the connection, or else (once) the first request
    /// dropped since the last call.
    pub(crate) fn take_error(&mut self) -> Option<Error> {
        match &self.fatal {
            Some(e) => Some(e.clone()),
            None => self.dropped_request.take(),
        }
    }

    /// Keeps `error` (a request not sent) for the next
    /// [`ConnectionState::take_error`], unless an earlier one waits or the
    /// connection has ended.
    pub(crate) fn record_dropped(&mut self, error: Error) {
        if self.fatal.is_none() {
            self.dropped_request.get_or_insert(error);
        }
    }

    /// Encodes a request into `out`. With `child` (interface and version of
    /// the object the request creates) the object is made with `data` and
    /// takes the place of the request's null new_id argument; its id is
    /// returned, the null id otherwise. A request that cannot be sent adds
    /// nothing to `out` and gives why.
    pub(crate) fn encode_request(
        &mut self,
        out: &mut OutBuffer,
        msg: &mut Message<ObjectId, BorrowedFd<'_>>,
        data: Option<Data>,
        child: Option<(&'static Interface, u32)>,
    ) -> Result<ObjectId, RequestError> {
        let sender = &msg.sender_id;
        let (object, desc) = check_request(sender, self.map.lookup(sender), |o| (o.interface, o.version, o.alive), msg.opcode)?;
        let interface = object.interface;
        for (index, arg) in msg.args.iter().enumerate() {
            if let Argument::Object(id) = arg {
                if !id.is_null() && self.map.lookup_live(id).is_err() {
                    return Err(RequestError::DeadArgument { request: desc.name, index, object: id.to_string() });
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
                .ok_or(RequestError::CreatesNothing { request: desc.name })?;
            let (id, serial) = self.map.allocate(false, child_interface, child_version, data);
            new_id = ObjectId::new(id, serial, 0, child_interface);
            *slot = new_id.clone();
        }
        if let Err(e) = out.push(msg.sender_id.id, msg.opcode, desc.signature, &msg.args) {
            if !new_id.is_null() {
                self.map.remove(new_id.id);
            }
            return Err(RequestError::Encode { request: desc.name, cause: e });
        }
        if log::protocol_log(Side::Client) {
            log::protocol_message(Side::Client, Kind::Sent, interface.name, msg.sender_id.id, desc, &msg.args, named);
        }
        if desc.is_destructor {
            self.map.kill(msg.sender_id.id);
        }
        Ok(new_id)
    }

    /// Decodes the whole messages at the start of `bytes`, taking their
    /// descriptors from the front of `fds`, and hands each event to its
    /// object's data; the display's events are handled here. An error ends
    /// the connection (the error is kept; later calls give it at once).
    pub(crate) fn receive(&mut self, bytes: &[u8], fds: &mut VecDeque<OwnedFd>) -> Received {
        let mut consumed = 0;
        let result = self.receive_messages(bytes, fds, &mut consumed);
        Received { consumed, result }
    }

    fn receive_messages(&mut self, bytes: &[u8], fds: &mut VecDeque<OwnedFd>, consumed: &mut usize) -> Result<usize, Error> {
        if let Some(e) = &self.fatal {
            return Err(e.clone());
        }
        let mut count = 0;
        loop {
            let rest = &bytes[*consumed..];
            if let Some(size) = route_plain(rest, &self.map) {
                *consumed += size;
                count += 1;
                continue;
            }
            let map = &self.map;
            let mut target: Option<(&'static Interface, u32, u32, bool, &'static MessageDesc)> = None;
            let decoded = wire::decode_message(rest, fds, |id, opcode| {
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
                    let object = bytes_target(rest, map);
                    return Err(self.fail(Error::Malformed { object, reason: e.into() }));
                }
            };
            *consumed += header.size;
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
                let reason = MalformedReason::AboveVersion { event: desc.name, since: desc.since, version };
                return Err(self.fail(Error::Malformed { object: sender.to_string(), reason }));
            }
            if header.object == DISPLAY_ID {
                self.display_event(header.opcode, args);
                continue;
            }
            if let Err(e) = self.route_event(sender, version, header.opcode, desc, args) {
                return Err(self.fail(e));
            }
        }
        match &self.fatal {
            Some(e) => Err(e.clone()),
            None => Ok(count),
        }
    }

    fn display_event(&mut self, opcode: u16, args: SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>) {
        match (opcode, &args[..]) {
            (display::EVT_ERROR, [Argument::Object(id), Argument::Uint(code), Argument::Str(message)]) => {
                let object_interface = self.map.get(*id).map_or("unknown", |o| o.interface.name).to_owned();
                let message = message.as_ref().map(|m| m.to_string_lossy().into_owned()).unwrap_or_default();
                let error = ProtocolError { object_interface, object_id: *id, code: *code, message };
                self.fail(Error::Protocol(error));
            }
            // Only ids the client allocated are deleted this way.
            (display::EVT_DELETE_ID, [Argument::Uint(id)]) if *id != DISPLAY_ID && *id < SERVER_ID_START => {
                if let Some(object) = self.map.remove(*id) {
                    if let Some(data) = object.data {
                        data.destroyed(ObjectId::new(*id, object.serial, 0, object.interface));
                    }
                }
            }
            _ => {}
        }
    }

    fn route_event(
        &mut self,
        sender: ObjectId,
        version: u32,
        opcode: u16,
        desc: &'static MessageDesc,
        args: SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>,
    ) -> Result<(), Error> {
        let data = self.map.get(sender.id).and_then(|o| o.data.clone()).ok_or_else(|| Error::MissingData {
            object: sender.to_string(),
            reason: format!("event {} arrived for an object without user data", desc.name),
        })?;
        let mut children = ChildData { parent: &data, opcode, version };
        let mapped = args::map_args(&mut self.map, desc, args, Rules::CLIENT, &mut children).map_err(|e| {
            let event = desc.name;
            let reason = match e {
                ArgError::UnknownObject { index, id } => MalformedReason::UnknownObject { event, index, id },
                // Never: the client's rules check no interfaces.
                ArgError::WrongInterface { index, id, .. } => MalformedReason::UnknownObject { event, index, id },
                ArgError::NewIdOutOfRange { id, .. } => MalformedReason::NewIdOutOfRange { event, id },
                ArgError::NewIdTaken { cause, .. } => MalformedReason::NewIdTaken { event, cause },
                ArgError::Refused { reason: Refusal::UnknownInterface, .. } => MalformedReason::UntypedNewId { event },
                ArgError::Refused { id, reason: Refusal::NoData(child), .. } => return no_child_data(describe(id, child), &sender, desc.name),
            };
            Error::Malformed { object: sender.to_string(), reason }
        })?;
        if desc.is_destructor {
            self.map.kill(sender.id);
        }
        data.event(Message { sender_id: sender, opcode, args: mapped.args });
        Ok(())
    }
}

impl ObjectTable for ConnectionState {
    type Data = Data;

    fn snapshot(&self, id: &ObjectId) -> Result<(ObjectInfo, Option<&Data>), InvalidId> {
        let object = self.map.lookup(id)?;
        let info = ObjectInfo { id: id.id, interface: object.interface, version: object.version, alive: object.alive };
        Ok((info, object.data.as_ref()))
    }

    fn set_data(&mut self, id: &ObjectId, data: Data) -> Result<(), InvalidId> {
        self.map.lookup_mut(id)?.data = Some(data);
        Ok(())
    }
}

/// Why a client refuses an object that an event creates.
#[derive(Debug)]
enum Refusal {
    /// The event does not say the object's interface.
    UnknownInterface,
    /// The sender's data gives the object, of this interface, no data.
    NoData(&'static Interface),
}

/// The objects an event creates: of the interface the event declares, at
/// the version of its sender, with the data the sender's data gives them.
struct ChildData<'a> {
    parent: &'a Data,
    opcode: u16,
    version: u32,
}

impl NewIds<Data> for ChildData<'_> {
    type Refusal = Refusal;

    fn new_object(
        &mut self,
        desc: &'static MessageDesc,
        _index: usize,
        _id: u32,
        _before: &[Argument<ObjectId, OwnedFd>],
    ) -> Result<NewObject<Data>, Refusal> {
        let child = desc.child_interface.ok_or(Refusal::UnknownInterface)?;
        let data = self.parent.child_data(self.opcode, child).ok_or(Refusal::NoData(child))?;
        Ok(NewObject { interface: child, version: self.version, data: Some(data) })
    }
}

fn describe(id: u32, interface: &Interface) -> String {
    format!("{}@{id}", interface.name)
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
    let mut args = ObjectArgs::new();
    if !args::decode_plain(map, desc, body, Rules::CLIENT, &mut args) {
        return None;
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

#[cfg(test)]
mod tests {
    //! The state fed with byte tables: what each input hands on, what it
    //! takes, and how it ends the connection; and what encoding a request
    //! refuses. No socket is involved.

    use super::*;
    use crate::protocol::{AllowNull, ArgumentType as T};
    use std::ffi::CString;
    use std::sync::Mutex;

    static ITEM: Interface = Interface {
        name: "test_item",
        version: 2,
        requests: &[
            MessageDesc { name: "destroy", signature: &[], since: 1, is_destructor: true, child_interface: None, arg_interfaces: &[] },
            MessageDesc { name: "late_req", signature: &[], since: 2, is_destructor: false, child_interface: None, arg_interfaces: &[] },
            MessageDesc {
                name: "attach",
                signature: &[T::Object(AllowNull::Yes)],
                since: 1,
                is_destructor: false,
                child_interface: None,
                arg_interfaces: &[&ITEM],
            },
            MessageDesc { name: "make", signature: &[T::NewId, T::Str(AllowNull::No)], since: 1, is_destructor: false, child_interface: Some(&ITEM), arg_interfaces: &[] },
        ],
        events: &[
            MessageDesc { name: "poke", signature: &[T::Uint, T::Object(AllowNull::Yes)], since: 1, is_destructor: false, child_interface: None, arg_interfaces: &[&ITEM] },
            MessageDesc { name: "named", signature: &[T::Str(AllowNull::No)], since: 1, is_destructor: false, child_interface: None, arg_interfaces: &[] },
            MessageDesc { name: "child", signature: &[T::NewId], since: 1, is_destructor: false, child_interface: Some(&ITEM), arg_interfaces: &[] },
            MessageDesc { name: "late", signature: &[], since: 2, is_destructor: false, child_interface: None, arg_interfaces: &[] },
            MessageDesc { name: "gone", signature: &[], since: 1, is_destructor: true, child_interface: None, arg_interfaces: &[] },
            MessageDesc { name: "with_fd", signature: &[T::Fd], since: 1, is_destructor: false, child_interface: None, arg_interfaces: &[] },
        ],
        c_ptr: None,
    };

    /// Records what reaches an object, as text: `id.opcode args`, and
    /// `destroyed id`. Gives the children of its events data of its own
    /// when `children` is set.
    struct Recorder {
        log: Arc<Mutex<Vec<String>>>,
        children: bool,
    }

    impl ObjectData for Recorder {
        fn data_as_any(&self) -> &dyn std::any::Any {
            self
        }

        fn event(self: Arc<Self>, msg: Message<ObjectId, OwnedFd>) {
            let args: Vec<String> = msg
                .args
                .iter()
                .map(|arg| match arg {
                    Argument::Uint(v) => v.to_string(),
                    Argument::Object(id) | Argument::NewId(id) => id.to_string(),
                    Argument::Str(s) => format!("{:?}", s.as_deref().map(|s| s.to_string_lossy())),
                    Argument::Fd(_) => "fd".into(),
                    other => format!("{other:?}"),
                })
                .collect();
            self.log.lock().unwrap().push(format!("{}.{} {}", msg.sender_id.id, msg.opcode, args.join(" ")).trim_end().to_owned());
        }

        fn child_data(&self, _opcode: u16, _child: &'static Interface) -> Option<Data> {
            self.children.then(|| Arc::new(Recorder { log: self.log.clone(), children: false }) as Data)
        }

        fn destroyed(&self, id: ObjectId) {
            self.log.lock().unwrap().push(format!("destroyed {}", id.id));
        }
    }

    /// A message as the server sends it: header, then the words of `body`.
    fn msg(object: u32, opcode: u16, body: &[u32]) -> Vec<u8> {
        let size = (8 + 4 * body.len()) as u32;
        let mut bytes = Vec::new();
        for word in [object, size << 16 | u32::from(opcode)].iter().chain(body) {
            bytes.extend_from_slice(&word.to_ne_bytes());
        }
        bytes
    }

    /// The words of a string argument: length with the NUL, text, padding.
    fn string(text: &str) -> Vec<u32> {
        let mut bytes = text.as_bytes().to_vec();
        bytes.push(0);
        let len = bytes.len() as u32;
        bytes.resize(bytes.len().div_ceil(4) * 4, 0);
        std::iter::once(len).chain(bytes.chunks(4).map(|w| u32::from_ne_bytes([w[0], w[1], w[2], w[3]]))).collect()
    }

    fn request(sender: ObjectId, opcode: u16, args: &[Argument<ObjectId, BorrowedFd<'static>>]) -> Message<ObjectId, BorrowedFd<'static>> {
        Message { sender_id: sender, opcode, args: args.iter().cloned().collect() }
    }

    /// A state with `test_item@2` (data that gives children data) and
    /// `test_item@3` (no data), both version 1, made the way a sync makes
    /// its callback; and the log of what reached them.
    fn set_up() -> (ConnectionState, OutBuffer, Arc<Mutex<Vec<String>>>) {
        let mut state = ConnectionState::new();
        let mut out = OutBuffer::new();
        let log = Arc::new(Mutex::new(Vec::new()));
        let data: Data = Arc::new(Recorder { log: log.clone(), children: true });
        for data in [Some(data), None] {
            let mut sync = request(state.display_id(), display::REQ_SYNC, &[Argument::NewId(ObjectId::null())]);
            state.encode_request(&mut out, &mut sync, data, Some((&ITEM, 1))).unwrap();
        }
        assert_eq!(out.len(), 2 * 12);
        (state, out, log)
    }

    fn item(state: &ConnectionState, id: u32) -> ObjectId {
        let object = state.map.get(id).unwrap();
        ObjectId::new(id, object.serial, 0, object.interface)
    }

    #[test]
    fn received_bytes_become_events_or_end_the_connection() {
        let poke = msg(2, 0, &[5, 2]);
        let gone = msg(2, 4, &[]);
        let named = [msg(2, 1, &string("hi")), msg(2, 0, &[6, 0])].concat();
        let server_id = 0xff00_0000;
        // Whole messages only are taken; what follows stays for later.
        let partial = [poke.clone(), poke[..10].to_vec()].concat();
        let error = msg(1, display::EVT_ERROR, &[&[3, 4][..], &string("bad thing")].concat());
        type Case = (&'static str, Vec<u8>, usize, Result<usize, &'static str>, &'static [&'static str]);
        let cases: Vec<Case> = vec![
            ("a plain event", poke.clone(), 16, Ok(1), &["2.0 5 test_item@2"]),
            ("a null object", msg(2, 0, &[5, 0]), 16, Ok(1), &["2.0 5 null"]),
            ("a string, then a plain one", named.clone(), named.len(), Ok(2), &["2.1 Some(\"hi\")", "2.0 6 null"]),
            ("an incomplete message", poke[..10].to_vec(), 0, Ok(0), &[]),
            ("one and a part", partial, 16, Ok(1), &["2.0 5 test_item@2"]),
            ("a header alone", poke[..8].to_vec(), 0, Ok(0), &[]),
            (
                "a new object, then its event",
                [msg(2, 2, &[server_id]), msg(server_id, 0, &[1, server_id])].concat(),
                28,
                Ok(2),
                &["2.2 test_item@4278190080", "4278190080.0 1 test_item@4278190080"],
            ),
            ("after a destructor event the object hears nothing", [gone.clone(), poke.clone()].concat(), 24, Ok(2), &["2.4"]),
            ("the display deletes an id", msg(1, display::EVT_DELETE_ID, &[2]), 12, Ok(1), &["destroyed 2"]),
            ("the display deletes no id of the server's", msg(1, display::EVT_DELETE_ID, &[server_id]), 12, Ok(1), &[]),
            ("an unknown object", msg(9, 0, &[]), 0, Err("malformed message for unknown object 9: unknown object 9"), &[]),
            ("an unknown opcode", msg(2, 9, &[]), 0, Err("malformed message for test_item@2: test_item has no message with opcode 9"), &[]),
            ("a size below the header", [2, 4 << 16].iter().flat_map(|w: &u32| w.to_ne_bytes()).collect(), 0, Err("bad message size 4"), &[]),
            ("an unknown object argument", msg(2, 0, &[5, 9]), 16, Err("malformed message for test_item@2: poke: argument 1 names unknown object 9"), &[]),
            ("a new id of the client's", msg(2, 2, &[7]), 12, Err("malformed message for test_item@2: child: new id 7 is not in the server's range"), &[]),
            (
                "a new id in use",
                [msg(2, 2, &[server_id]), msg(2, 2, &[server_id])].concat(),
                24,
                Err("malformed message for test_item@2: child: new id 4278190080 is already in use"),
                &["2.2 test_item@4278190080"],
            ),
            ("an event above the version", msg(2, 3, &[]), 8, Err("malformed message for test_item@2: event late needs version 2, the object has version 1"), &[]),
            ("a missing descriptor", msg(2, 5, &[]), 0, Err("malformed message for test_item@2: message needs 1 file descriptors, 0 available"), &[]),
            ("an object without data", msg(3, 0, &[5, 0]), 16, Err("test_item@3: event poke arrived for an object without user data"), &[]),
            ("a protocol error", error, 32, Err("protocol error on test_item@3: error 4: bad thing"), &[]),
        ];
        for (what, bytes, consumed, expected, events) in cases {
            let (mut state, _, log) = set_up();
            let received = state.receive(&bytes, &mut VecDeque::new());
            assert_eq!(received.consumed, consumed, "{what}");
            match (&received.result, expected) {
                (Ok(n), Ok(want)) => assert_eq!(*n, want, "{what}"),
                (Err(e), Err(want)) => {
                    assert!(e.to_string().contains(want), "{what}: {e}");
                    assert!(e.is_fatal(), "{what}");
                    // The connection has ended: nothing more is taken.
                    let again = state.receive(&poke, &mut VecDeque::new());
                    assert_eq!((again.consumed, again.result.unwrap_err().to_string()), (0, e.to_string()), "{what}");
                    assert_eq!(state.fatal().map(ToString::to_string), Some(e.to_string()), "{what}");
                }
                (got, want) => panic!("{what}: {got:?}, expected {want:?}"),
            }
            assert_eq!(*log.lock().unwrap(), events, "{what}");
        }
    }

    #[test]
    fn descriptors_are_taken_by_their_messages() {
        let (mut state, _, log) = set_up();
        let (a, b) = std::os::unix::net::UnixStream::pair().unwrap();
        let mut fds: VecDeque<OwnedFd> = [OwnedFd::from(a), OwnedFd::from(b)].into();
        let bytes = [msg(2, 5, &[]), msg(2, 0, &[1, 0])].concat();
        let received = state.receive(&bytes, &mut fds);
        assert_eq!((received.consumed, received.result.unwrap()), (24, 2));
        assert_eq!(fds.len(), 1, "one descriptor is left for a later message");
        assert_eq!(*log.lock().unwrap(), ["2.5 fd", "2.0 1 null"]);
    }

    #[test]
    fn the_peer_closing_ends_the_connection_once() {
        let (mut state, _, _) = set_up();
        let first = state.peer_closed().to_string();
        assert_eq!(first, "connection: the server closed the connection");
        assert_eq!(state.fail(Error::Timeout { waited_for: "x", after: Default::default() }).to_string(), first, "the first error stays");
        assert_eq!(state.take_error().map(|e| e.to_string()), Some(first));
    }

    #[test]
    fn requests_that_cannot_be_sent_leave_nothing_behind() {
        let (mut state, mut out, _) = set_up();
        let two = item(&state, 2);
        let three = item(&state, 3);
        let mut destroy = request(three.clone(), 0, &[]);
        state.encode_request(&mut out, &mut destroy, None, None).unwrap();
        let sent = out.len();
        // The two syncs that made 2 and 3, then 3's destructor, as they go out.
        let bytes = [msg(1, display::REQ_SYNC, &[2]), msg(1, display::REQ_SYNC, &[3]), msg(3, 0, &[])].concat();
        assert_eq!(out.next_send().map(|(b, fds)| (b.to_vec(), fds.len())), Some((bytes.clone(), 0)));
        assert!(!state.snapshot(&three).unwrap().0.alive, "a destructor kills its object");
        let objects = state.map.len();
        let text = CString::new("x").unwrap();
        type Case = (&'static str, Message<ObjectId, BorrowedFd<'static>>, bool, &'static str);
        let cases: Vec<Case> = vec![
            ("no object", request(ObjectId::null(), 0, &[]), false, "the proxy refers to no object"),
            ("another object of the id", request(ObjectId::new(2, 99, 0, &ITEM), 0, &[]), false, "the object does not exist"),
            ("a destroyed object", request(three.clone(), 2, &[]), false, "the object was destroyed"),
            ("an unknown opcode", request(two.clone(), 7, &[]), false, "test_item has no request with opcode 7"),
            ("above the version", request(two.clone(), 1, &[]), false, "late_req needs version 2, the object has version 1"),
            ("a dead argument", request(two.clone(), 2, &[Argument::Object(three.clone())]), false, "attach: argument 0 (test_item@3) is not a live object"),
            ("nothing to create", request(two.clone(), 2, &[Argument::Object(ObjectId::null())]), true, "attach creates no object"),
            (
                "an argument of the wrong kind",
                request(two.clone(), 3, &[Argument::NewId(ObjectId::null()), Argument::Uint(1)]),
                true,
                "make: argument 1 ",
            ),
            (
                "a message above the size limit",
                request(two.clone(), 3, &[Argument::NewId(ObjectId::null()), Argument::Str(Some(Box::new(CString::new(vec![b'a'; 5000]).unwrap())))]),
                true,
                "make: message of",
            ),
        ];
        for (what, mut msg, creates, reason) in cases {
            let child = creates.then_some((&ITEM, 1));
            let err = state.encode_request(&mut out, &mut msg, None, child).unwrap_err();
            assert!(err.to_string().contains(reason), "{what}: {err}");
            assert_eq!((out.len(), state.map.len()), (sent, objects), "{what}: nothing was added");
        }
        let mut make = request(two.clone(), 3, &[Argument::NewId(ObjectId::null()), Argument::Str(Some(Box::new(text)))]);
        let made = state.encode_request(&mut out, &mut make, None, Some((&ITEM, 1))).unwrap();
        assert_eq!((made.protocol_id(), made.interface().name), (4, "test_item"), "the lowest free id");
        let make = msg(2, 3, &[&[4][..], &string("x")].concat());
        assert_eq!(out.next_send().map(|(b, _)| b.to_vec()), Some([bytes, make].concat()));
    }

    #[test]
    fn errors_keep_the_cause_from_the_layer_below() {
        use std::error::Error as _;
        let (mut state, mut out, _) = set_up();
        let e = state.receive(&msg(2, 9, &[]), &mut VecDeque::new()).result.unwrap_err();
        let cause = e.source().and_then(|c| c.downcast_ref::<MalformedReason>());
        assert_eq!(cause, Some(&MalformedReason::Wire(WireError::UnknownOpcode { interface: "test_item", opcode: 9 })), "{e:?}");
        assert!(e.source().and_then(|c| c.source()).is_some_and(|c| c.is::<WireError>()), "down to the codec's error");

        let (mut state2, _, _) = set_up();
        let server_id = 0xff00_0000;
        let twice = [msg(2, 2, &[server_id]), msg(2, 2, &[server_id])].concat();
        let e = state2.receive(&twice, &mut VecDeque::new()).result.unwrap_err();
        assert!(
            matches!(&e, Error::Malformed { reason: MalformedReason::NewIdTaken { event: "child", cause: crate::map::MapError::IdInUse { id } }, .. } if *id == server_id),
            "{e:?}"
        );

        let two = item(&state, 2);
        let mut make = request(two, 3, &[Argument::NewId(ObjectId::null()), Argument::Uint(1)]);
        let refused = state.encode_request(&mut out, &mut make, None, Some((&ITEM, 1))).unwrap_err();
        assert!(matches!(&refused, RequestError::Encode { request: "make", cause: WireError::ArgumentKind { index: 1 } }), "{refused:?}");
        let e = Error::Request { object: "test_item@2".into(), reason: refused };
        assert!(!e.is_fatal());
        assert!(e.source().is_some_and(|c| c.source().is_some_and(|c| c.is::<WireError>())));
        assert!(!Error::WouldBlock.is_fatal(), "a full socket leaves the connection alive");
        assert!(Error::from(io::Error::from(io::ErrorKind::WouldBlock)).is_fatal(), "an I/O error is always the end");
    }

    #[test]
    fn dropped_requests_are_reported_once_and_not_after_the_end() {
        let (mut state, _, _) = set_up();
        let dropped = |reason: &str| Error::Request { object: "test_item@2".into(), reason: reason.into() };
        state.record_dropped(dropped("first"));
        state.record_dropped(dropped("second"));
        assert_eq!(state.take_error().map(|e| e.to_string()), Some("request on test_item@2 not sent: first".into()));
        assert!(state.take_error().is_none());
        state.peer_closed();
        state.record_dropped(dropped("third"));
        assert!(state.take_error().unwrap().is_fatal());
    }
}
