//! One client's protocol state: its object map, the bytes and descriptors
//! it sent and those waiting for it, and the decoding of its requests.

use std::any::Any;
use std::os::unix::io::OwnedFd;
use std::os::unix::net::UnixStream;
use std::sync::Arc;
use std::time::Instant;

use smallvec::SmallVec;

use crate::client::ProtocolError;
use crate::core::{display, WL_DISPLAY_INTERFACE};
use crate::log::{self, Kind, Named, Side};
use crate::map::{ObjectMap, SERVER_ID_START};
use crate::protocol::{same_interface, AllowNull, Argument, ArgumentType, Interface, Message, MessageDesc, ANONYMOUS_INTERFACE, INLINE_ARGS};
use crate::socket::{InBuffer, OutBuffer};
use crate::wire::{self, HEADER_SIZE};
use crate::{InvalidId, ObjectId};

use super::driver::State;
use super::globals::untyped_new_id;
use super::served::core_request;
use super::{ClientData, ClientId, DISPLAY_ID, DisconnectReason, Handler, Incoming};

/// What an entry of a client's object map holds.
pub(super) enum Slot {
    /// The display, the registries and callbacks: served by the handle.
    Core,
    /// An object of the program: its data and handler.
    User { data: Arc<dyn Any + Send + Sync>, handler: Handler },
}

pub(super) struct Client {
    pub(super) id: ClientId,
    pub(super) socket: UnixStream,
    pub(super) map: ObjectMap<Slot>,
    pub(super) input: InBuffer,
    pub(super) output: OutBuffer,
    pub(super) data: Arc<dyn ClientData>,
    /// Set once an error was posted: nothing more is read, the client is
    /// closed once its output is flushed.
    pub(super) closing: Option<ProtocolError>,
    /// When the error was posted: a client that does not take it within
    /// [`CLOSING_GRACE`](super::CLOSING_GRACE) is cut off without it.
    pub(super) closing_since: Option<Instant>,
    /// The peer closed its end: what it sent is still decoded.
    pub(super) hung_up: bool,
    /// Whether epoll watches the socket for writing.
    pub(super) watching_out: bool,
    /// Descriptors queued since the output was last empty: an upper bound
    /// of those waiting.
    pub(super) out_fds: usize,
    /// Ids of the client's registries, which announcements go to.
    pub(super) registries: Vec<u32>,
}

/// A disconnected client whose objects are still to be reported destroyed.
pub(super) struct Dying {
    pub(super) id: ClientId,
    pub(super) map: ObjectMap<Slot>,
    pub(super) data: Arc<dyn ClientData>,
    pub(super) reason: DisconnectReason,
}

/// Finishing work of the request last handed out.
pub(super) struct Pending {
    pub(super) client: ClientId,
    pub(super) created: SmallVec<[ObjectId; 1]>,
    pub(super) destroy: Option<ObjectId>,
}

/// A protocol error to post: object id, interface name, code, message.
pub(super) struct Fault {
    pub(super) object: u32,
    pub(super) interface: &'static str,
    pub(super) code: u32,
    pub(super) message: String,
}

impl Fault {
    pub(super) fn display(code: u32, message: String) -> Fault {
        Fault { object: DISPLAY_ID, interface: WL_DISPLAY_INTERFACE.name, code, message }
    }
}

/// What decoding one message gave. Short-lived, moved once: not boxed.
#[allow(clippy::large_enum_variant)]
pub(super) enum Decoded {
    /// Nothing complete to decode.
    Partial,
    /// Handled inside (core request, message for a dead object).
    Done,
    /// For the program.
    Out(Incoming),
    /// The client sent something wrong.
    Fault(Fault),
}

pub(super) fn client_fds(state: &mut State, key: u32) -> usize {
    state.clients.get_mut(&key).map_or(0, |c| c.input.fds().len())
}

/// The map entry `id` names: its client, id, serial and interface must match.
pub(super) fn lookup<'s>(state: &'s State, id: &ObjectId) -> Result<&'s crate::map::Object<Slot>, InvalidId> {
    lookup_in(&state.clients.get(&id.owner).ok_or(InvalidId)?.map, id)
}

/// The entry `id` names in the map of its client (`id.owner`'s).
pub(super) fn lookup_in<'m>(map: &'m ObjectMap<Slot>, id: &ObjectId) -> Result<&'m crate::map::Object<Slot>, InvalidId> {
    if id.is_null() {
        return Err(InvalidId);
    }
    let object = map.get(id.id).ok_or(InvalidId)?;
    if object.serial != id.serial || !same_interface(object.interface, id.interface) {
        return Err(InvalidId);
    }
    Ok(object)
}

/// Queues a core event on a client's output.
pub(super) fn push_core(client: &mut Client, sender: u32, interface: &'static Interface, opcode: u16, args: &[Argument<u32, OwnedFd>]) {
    let desc = &interface.events[usize::from(opcode)];
    let pushed = client.output.push(sender, opcode, desc.signature, args);
    if pushed.is_ok() && log::protocol_log(Side::Server) {
        log::protocol_message(Side::Server, Kind::Sent, interface.name, sender, desc, args, |id| named_in(&client.map, *id));
    }
}

/// An object argument by protocol id, named as the client's map knows it.
pub(super) fn named_in(map: &ObjectMap<Slot>, id: u32) -> Named {
    Named { id, interface: map.get(id).map(|o| o.interface.name) }
}

/// The longest start of `text` of at most `max` bytes that ends at a
/// character boundary.
pub(super) fn cut_text(text: &str, max: usize) -> &str {
    let mut end = text.len().min(max);
    while !text.is_char_boundary(end) {
        end -= 1;
    }
    &text[..end]
}

pub(super) fn closing_reason(client: &Client) -> DisconnectReason {
    match &client.closing {
        Some(error) => DisconnectReason::ProtocolError(error.clone()),
        None => DisconnectReason::Killed,
    }
}

/// Decodes the next complete message of client `key`.
pub(super) fn decode_one(state: &mut State, key: u32) -> Decoded {
    let limits = state.limits;
    let globals = &state.globals;
    let Some(client) = state.clients.get_mut(&key) else { return Decoded::Partial };
    if client.closing.is_some() {
        return Decoded::Partial;
    }
    let header = match wire::read_header(client.input.bytes()) {
        Ok(Some(header)) => header,
        Ok(None) => return Decoded::Partial,
        Err(e) => return Decoded::Fault(Fault::display(display::ERROR_INVALID_METHOD, format!("malformed message: {e}"))),
    };
    if header.size > limits.message_size {
        return Decoded::Fault(Fault::display(
            display::ERROR_INVALID_METHOD,
            format!("message of {} bytes exceeds the limit of {}", header.size, limits.message_size),
        ));
    }
    let Some(target) = client.map.get(header.object) else {
        return Decoded::Fault(Fault::display(display::ERROR_INVALID_OBJECT, format!("invalid object {}", header.object)));
    };
    let (interface, version, alive, serial) = (target.interface, target.version, target.alive, target.serial);
    let core = matches!(target.data, Some(Slot::Core));
    let fault = |code, message| Fault { object: header.object, interface: interface.name, code, message };
    let Some(desc) = interface.requests.get(usize::from(header.opcode)) else {
        if !alive {
            // A dead object's messages are dropped unread.
            if log::protocol_log(Side::Server) {
                log::protocol_header(Side::Server, Kind::Discarded, interface.name, header.object, None, header.opcode);
            }
            client.input.consume(header.size);
            return Decoded::Done;
        }
        return Decoded::Fault(fault(
            display::ERROR_INVALID_METHOD,
            format!("invalid method {}, object {}@{}", header.opcode, interface.name, header.object),
        ));
    };
    if alive && !core && desc.since <= version {
        if let Some((args, handler)) = decode_plain(&client.input.bytes()[HEADER_SIZE..header.size], header.object, desc, target, &client.map, key) {
            client.input.consume(header.size);
            let sender = ObjectId::new(header.object, serial, key, interface);
            let destroy = desc.is_destructor.then(|| sender.clone());
            let client_data = client.data.clone();
            state.pending = Some(Pending { client: ClientId(key), created: SmallVec::new(), destroy });
            return Decoded::Out(Incoming::Request {
                client: ClientId(key),
                client_data,
                msg: Message { sender_id: sender, opcode: header.opcode, args },
                handler,
                created: SmallVec::new(),
            });
        }
    }
    let (bytes, fds) = client.input.parts();
    let args = match wire::decode_args(&bytes[HEADER_SIZE..header.size], desc.signature, fds) {
        Ok(args) => args,
        Err(e) => {
            return Decoded::Fault(Fault::display(
                display::ERROR_INVALID_METHOD,
                format!("invalid arguments for {}@{}.{}: {e}", interface.name, header.object, desc.name),
            ))
        }
    };
    client.input.consume(header.size);
    if log::protocol_log(Side::Server) {
        let kind = if alive { Kind::Received } else { Kind::Discarded };
        log::protocol_message(Side::Server, kind, interface.name, header.object, desc, &args, |id| named_in(&client.map, *id));
    }
    if !alive {
        // In flight when the object died: its descriptors close here.
        return Decoded::Done;
    }
    if desc.since > version {
        return Decoded::Fault(fault(
            display::ERROR_INVALID_METHOD,
            format!("invalid method {} (since {} < {}), object {}@{}", header.opcode, version, desc.since, interface.name, header.object),
        ));
    }
    let sender = ObjectId::new(header.object, serial, key, interface);
    if core {
        return core_request(state, key, &sender, header.opcode, args);
    }
    let full = |map: &ObjectMap<Slot>, id: u32| map.get(id).is_none() && holds(map) >= limits.objects;

    // Objects named by the request, and the objects it creates.
    let invalid = |why: String| {
        Decoded::Fault(Fault::display(
            display::ERROR_INVALID_METHOD,
            format!("invalid arguments for {}@{}.{}: {why}", interface.name, header.object, desc.name),
        ))
    };
    let mut out: SmallVec<[Argument<ObjectId, OwnedFd>; INLINE_ARGS]> = SmallVec::with_capacity(args.len());
    let mut created: SmallVec<[ObjectId; 1]> = SmallVec::new();
    let mut object_index = 0;
    let mut failure = None;
    let mut over_limit = false;
    for (index, arg) in args.into_iter().enumerate() {
        let converted = match arg {
            Argument::Int(v) => Argument::Int(v),
            Argument::Uint(v) => Argument::Uint(v),
            Argument::Fixed(v) => Argument::Fixed(v),
            Argument::Str(s) => Argument::Str(s),
            Argument::Array(a) => Argument::Array(a),
            Argument::Fd(fd) => Argument::Fd(fd),
            Argument::Object(0) => {
                object_index += 1;
                Argument::Object(ObjectId::null())
            }
            Argument::Object(id) => {
                let expected = desc.arg_interfaces.get(object_index).copied().unwrap_or(&ANONYMOUS_INTERFACE);
                object_index += 1;
                match client.map.get(id) {
                    Some(o) if std::ptr::eq(expected, &ANONYMOUS_INTERFACE) || same_interface(expected, o.interface) => {
                        Argument::Object(ObjectId::new(id, o.serial, key, o.interface))
                    }
                    Some(o) => {
                        failure = Some(format!("argument {index} is a {}, not a {}", o.interface.name, expected.name));
                        break;
                    }
                    None => {
                        failure = Some(format!("unknown object {id} in argument {index}"));
                        break;
                    }
                }
            }
            Argument::NewId(id) => {
                // Typed, or spelled out before the id as interface name and
                // version (an interface the globals lead to).
                let (child, child_version) = match desc.child_interface {
                    Some(child) => (child, version),
                    None => match untyped_new_id(globals, &out, index) {
                        Ok(found) => found,
                        Err(why) => {
                            failure = Some(format!("new id {id}: {why}"));
                            break;
                        }
                    },
                };
                if !created.is_empty() {
                    failure = Some("a second new id".into());
                    break;
                }
                if id >= SERVER_ID_START {
                    failure = Some(format!("invalid new id {id}"));
                    break;
                }
                if full(&client.map, id) {
                    over_limit = true;
                    break;
                }
                match client.map.insert_at(id, child, child_version, None) {
                    Ok(serial) => {
                        let new = ObjectId::new(id, serial, key, child);
                        created.push(new.clone());
                        Argument::NewId(new)
                    }
                    Err(e) => {
                        failure = Some(e.to_string());
                        break;
                    }
                }
            }
        };
        out.push(converted);
    }
    if failure.is_some() || over_limit {
        for id in created {
            client.map.remove(id.id);
        }
        return match failure {
            Some(why) => invalid(why),
            None => Decoded::Fault(too_many_objects(limits.objects)),
        };
    }
    let Some(Slot::User { handler, .. }) = client.map.get(header.object).and_then(|o| o.data.as_ref()) else {
        // Alive and not core, so initialised: objects without data end
        // their client before any request reaches them.
        return invalid("object has no handler".into());
    };
    let handler = *handler;
    let client_data = client.data.clone();
    let destroy = desc.is_destructor.then(|| sender.clone());
    state.pending = Some(Pending { client: ClientId(key), created: created.clone(), destroy });
    Decoded::Out(Incoming::Request {
        client: ClientId(key),
        client_data,
        msg: Message { sender_id: sender, opcode: header.opcode, args: out },
        handler,
        created,
    })
}

/// The arguments of a request as the program gets them.
pub(super) type Args = SmallVec<[Argument<ObjectId, OwnedFd>; INLINE_ARGS]>;

/// The arguments of a plain request to object `id`, decoded in one pass
/// straight into their final form, with the object's handler (and logged): every
/// argument a number or an object of the expected interface that the map
/// has, and the body exactly that long. Anything else (every error
/// included) is `None`, for the general path to decode and report.
pub(super) fn decode_plain(
    body: &[u8],
    id: u32,
    desc: &MessageDesc,
    target: &crate::map::Object<Slot>,
    map: &ObjectMap<Slot>,
    key: u32,
) -> Option<(Args, Handler)> {
    let Some(Slot::User { handler, .. }) = &target.data else { return None };
    if body.len() != 4 * desc.signature.len() {
        return None;
    }
    let mut args = SmallVec::new();
    let mut object_index = 0;
    for (ty, word) in desc.signature.iter().zip(body.chunks_exact(4)) {
        let word = u32::from_ne_bytes([word[0], word[1], word[2], word[3]]);
        args.push(match *ty {
            ArgumentType::Int => Argument::Int(word as i32),
            ArgumentType::Uint => Argument::Uint(word),
            ArgumentType::Fixed => Argument::Fixed(word as i32),
            ArgumentType::Object(allow) => {
                let expected = desc.arg_interfaces.get(object_index).copied().unwrap_or(&ANONYMOUS_INTERFACE);
                object_index += 1;
                if word == 0 {
                    if allow == AllowNull::No {
                        return None;
                    }
                    Argument::Object(ObjectId::null())
                } else {
                    let o = map.get(word)?;
                    if !std::ptr::eq(expected, &ANONYMOUS_INTERFACE) && !same_interface(expected, o.interface) {
                        return None;
                    }
                    Argument::Object(ObjectId::new(word, o.serial, key, o.interface))
                }
            }
            _ => return None,
        });
    }
    if log::protocol_log(Side::Server) {
        log::protocol_words(Side::Server, Kind::Received, target.interface.name, id, desc, body, |id| named_in(map, id));
    }
    Some((args, *handler))
}

/// Objects a client holds besides its display (see [`Limits::objects`](super::Limits::objects)).
pub(super) fn holds(map: &ObjectMap<Slot>) -> usize {
    map.len().saturating_sub(1)
}

/// The error of a request that would pass [`Limits::objects`](super::Limits::objects).
pub(super) fn too_many_objects(limit: usize) -> Fault {
    Fault::display(
        display::ERROR_NO_MEMORY,
        format!("too many objects: a client may hold {limit} (the server's object limit)"),
    )
}
