//! One client's protocol state: its object map, the bytes and descriptors
//! it sent and those waiting for it, where it is in its life, and the
//! decoding of its requests. Nothing here owns a socket or reads the clock:
//! the driver hands in what was read, the outcome of each send and the
//! time, and carries out what the state says to do with the connection.

use std::any::Any;
use std::io;
use std::os::unix::io::OwnedFd;
use std::sync::Arc;
use std::time::Instant;

use smallvec::SmallVec;

use crate::args::{self, ArgError, NewIds, NewObject, ObjectArgs, Rules};
use crate::client::ProtocolError;
use crate::core::{display, WL_DISPLAY_INTERFACE};
use crate::log::{self, Kind, Named, Side};
use crate::map::{Object, ObjectMap};
use crate::protocol::{Argument, Message, MessageDesc, ANONYMOUS_INTERFACE, INLINE_ARGS};
use crate::buffer::{InBuffer, OutBuffer};
use crate::wire::{self, Header, HEADER_SIZE};
use crate::{InvalidId, ObjectId, DISPLAY_ID};

use super::error::{ArgProblem, Fault, FaultReason, Refusal};
use super::globals::{untyped_new_id, Global};
use super::{ClientData, ClientId, DisconnectReason, DispatchTable, Incoming, Limits, CLOSING_GRACE, FLUSH_AT, MAX_ERROR_TEXT};

/// What an entry of a client's object map holds.
pub(super) enum Slot {
    /// The client's display: served by the library.
    Display,
    /// A registry: served by the library.
    Registry,
    /// A callback of `wl_display.sync`: it has no requests.
    Callback,
    /// An object of the program: its data and handler.
    User { data: Arc<dyn Any + Send + Sync>, handler: DispatchTable },
}

/// Where a client is in its life.
#[derive(Debug)]
pub(super) enum Life {
    /// Its requests are read and decoded, events are queued and sent.
    Open,
    /// The peer closed its sending side: what it sent is still decoded and
    /// answered, then the client is disconnected.
    HungUp,
    /// A protocol error was queued at `since`: nothing more is read or
    /// queued. The client is disconnected once the error is sent, or when it
    /// has not taken it within [`CLOSING_GRACE`].
    Closing { error: ProtocolError, since: Instant },
    /// Disconnected after its error went out: its socket, closed for
    /// writing, is read and what comes is dropped until the peer closes or
    /// [`CLOSING_GRACE`] after `since`, so that a client writing after the
    /// error still gets to read it instead of a broken pipe.
    Lingering { since: Instant },
}

impl Life {
    /// Whether nothing more is read, decoded or queued.
    pub(super) fn is_closing(&self) -> bool {
        matches!(self, Life::Closing { .. } | Life::Lingering { .. })
    }

    /// Whether a lingering socket is done with at `now`: its peer closed,
    /// or the grace is over.
    pub(super) fn linger_over(since: Instant, now: Instant, peer_closed: bool) -> bool {
        peer_closed || past_grace(since, now)
    }
}

fn past_grace(since: Instant, now: Instant) -> bool {
    now.saturating_duration_since(since) > CLOSING_GRACE
}

/// What the connection should be watched for.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub(super) struct Interest {
    /// For requests (or, lingering, for whatever the peer still sends).
    pub(super) read: bool,
    /// For room to send what waits.
    pub(super) write: bool,
}

/// What to do after a send of the client's output.
#[derive(Debug, PartialEq, Eq)]
pub(super) enum Flushed {
    /// Everything went.
    Done,
    /// The socket is full: wait until it takes more.
    Blocked,
    /// The client goes.
    Disconnect(DisconnectReason),
}

/// What the display needs to decode a request: its limits, its globals
/// (for new ids without interface of their own, and binds) and its serial
/// counter (for `wl_callback.done`).
pub(super) struct Context<'a> {
    pub(super) limits: Limits,
    pub(super) globals: &'a [Option<Global>],
    pub(super) serial: &'a mut u32,
}

/// Finishing work of the request last handed out.
pub(super) struct Pending {
    pub(super) client: ClientId,
    pub(super) created: SmallVec<[ObjectId; 1]>,
    pub(super) destroy: Option<ObjectId>,
}

/// What decoding one message gave. Short-lived, moved once: not boxed.
#[allow(clippy::large_enum_variant)]
pub(super) enum Decoded {
    /// Nothing complete to decode (or the client is closing).
    Partial,
    /// Handled inside (a request the library serves, a message for a dead
    /// object).
    Done,
    /// For the program, with what to check once it has handled it.
    Out(Incoming, Pending),
    /// The client sent something wrong.
    Fault(Fault),
}

/// One client: its objects, its buffers and its life.
pub(super) struct Client {
    pub(super) id: ClientId,
    pub(super) map: ObjectMap<Slot>,
    pub(super) input: InBuffer,
    pub(super) output: OutBuffer,
    pub(super) data: Arc<dyn ClientData>,
    pub(super) life: Life,
    /// Descriptors queued since the output was last empty: an upper bound
    /// of those waiting.
    pub(super) out_fds: usize,
    /// Ids of the client's registries, which announcements go to.
    pub(super) registries: Vec<u32>,
}

impl Client {
    /// A client with its display and nothing else.
    pub(super) fn new(id: ClientId, data: Arc<dyn ClientData>) -> Client {
        let mut map = ObjectMap::with_owner(id.0);
        let display = map.insert_at(DISPLAY_ID, &WL_DISPLAY_INTERFACE, 1, Some(Slot::Display));
        debug_assert!(display.is_ok(), "an empty map takes the display");
        Client {
            id,
            map,
            input: InBuffer::new(),
            output: OutBuffer::new(),
            data,
            life: Life::Open,
            out_fds: 0,
            registries: Vec::new(),
        }
    }

    /// What stays of a client whose socket lingers: who it was, at `since`.
    pub(super) fn lingering(client: &Client, since: Instant) -> Client {
        Client {
            id: client.id,
            map: ObjectMap::with_owner(client.id.0),
            input: InBuffer::new(),
            output: OutBuffer::new(),
            data: client.data.clone(),
            life: Life::Lingering { since },
            out_fds: 0,
            registries: Vec::new(),
        }
    }

    /// The entry `id` names in this client's map: id, serial and interface
    /// must match.
    pub(super) fn lookup(&self, id: &ObjectId) -> Result<&Object<Slot>, InvalidId> {
        self.map.lookup(id)
    }

    /// Queues an event of the library's own (display, registry, callback).
    pub(super) fn push_core(&mut self, sender: u32, interface: &'static crate::protocol::Interface, opcode: u16, args: &[Argument<u32, OwnedFd>]) {
        let desc = &interface.events[usize::from(opcode)];
        let pushed = self.output.push(sender, opcode, desc.signature, args);
        if pushed.is_ok() && log::protocol_log(Side::Server) {
            log::protocol_message(Side::Server, Kind::Sent, interface.name, sender, desc, args, |id| named_in(&self.map, *id));
        }
    }

    /// Queues `wl_display.error` for `fault` and starts closing at `now`.
    /// False when the client was closing already (nothing is queued).
    pub(super) fn post_fault(&mut self, fault: Fault, now: Instant) -> bool {
        if self.life.is_closing() {
            return false;
        }
        // A text too long for one message is cut (the disconnection reason
        // keeps all of it): the error must go out whatever it says.
        let error = fault.to_protocol_error();
        let text = std::ffi::CString::new(cut_text(&error.message, MAX_ERROR_TEXT).replace('\0', " ")).unwrap_or_default();
        let args: [Argument<u32, OwnedFd>; 3] =
            [Argument::Object(fault.object), Argument::Uint(fault.code), Argument::Str(Some(Box::new(text)))];
        self.push_core(DISPLAY_ID, &WL_DISPLAY_INTERFACE, display::EVT_ERROR, &args);
        self.life = Life::Closing { error, since: now };
        true
    }

    /// What the connection should be watched for, `blocked` telling
    /// whether the last send found the socket full. `None`: the socket is
    /// out of the watch (its peer hung up).
    pub(super) fn interest(&self, blocked: bool) -> Option<Interest> {
        match self.life {
            Life::Open => Some(Interest { read: true, write: blocked }),
            Life::HungUp => None,
            Life::Closing { .. } => Some(Interest { read: false, write: blocked }),
            Life::Lingering { .. } => Some(Interest { read: true, write: false }),
        }
    }

    /// Whether enough is queued that it should be sent at once.
    pub(super) fn should_flush(&self, limits: &Limits) -> bool {
        self.output.len() >= FLUSH_AT.min(limits.output_bytes) || self.out_fds > limits.output_fds
    }

    /// The bytes and descriptors waiting, when they are past the limits.
    pub(super) fn over_limits(&self, limits: &Limits) -> Option<(usize, usize)> {
        let (pending, fds) = (self.output.len(), self.out_fds);
        (!self.life.is_closing() && (pending > limits.output_bytes || fds > limits.output_fds)).then_some((pending, fds))
    }

    /// What a send of the output that gave `sent` at `now` means for the
    /// client. A closing client goes once its error is out, or when the
    /// socket stays full past the grace.
    pub(super) fn flushed(&mut self, sent: io::Result<()>, now: Instant) -> Flushed {
        match sent {
            Ok(()) => {
                self.out_fds = 0;
                match &self.life {
                    Life::Closing { error, .. } => Flushed::Disconnect(DisconnectReason::ProtocolError(error.clone())),
                    _ => Flushed::Done,
                }
            }
            Err(e) if e.kind() == io::ErrorKind::WouldBlock => match &self.life {
                Life::Closing { error, since } if past_grace(*since, now) => {
                    Flushed::Disconnect(DisconnectReason::ProtocolError(error.clone()))
                }
                _ => Flushed::Blocked,
            },
            Err(e) => Flushed::Disconnect(match &self.life {
                Life::Closing { error, .. } => DisconnectReason::ProtocolError(error.clone()),
                _ if matches!(e.kind(), io::ErrorKind::BrokenPipe | io::ErrorKind::ConnectionReset) => {
                    DisconnectReason::ConnectionClosed
                }
                _ => DisconnectReason::Io(Arc::new(e)),
            }),
        }
    }

    /// Whether, disconnected for `reason`, the socket should linger: the
    /// client's error went out whole.
    pub(super) fn lingers(&self, reason: &DisconnectReason) -> bool {
        matches!(reason, DisconnectReason::ProtocolError(_)) && self.output.is_empty()
    }

    /// What a client that read nothing more has to do: `Some` fault when
    /// it sent more descriptors ahead than the limits allow.
    pub(super) fn fds_over(&mut self, limits: &Limits) -> Option<Fault> {
        (self.input.fds().len() > limits.input_fds).then(|| Fault::display(FaultReason::TooManyFds))
    }

    /// Decodes the next complete message.
    pub(super) fn decode_next(&mut self, ctx: &mut Context<'_>) -> Decoded {
        if self.life.is_closing() {
            return Decoded::Partial;
        }
        // The hot path returns what it decoded as it is (no wrapping in a
        // `Result` or `Option`: the record is a few hundred bytes).
        let header = match wire::read_header(self.input.bytes()) {
            Ok(Some(header)) => header,
            Ok(None) => return Decoded::Partial,
            Err(e) => return Decoded::Fault(Fault::display(FaultReason::Malformed(e))),
        };
        if header.size > ctx.limits.message_size {
            return Decoded::Fault(Fault::display(FaultReason::TooLong { size: header.size, limit: ctx.limits.message_size }));
        }
        let Some(target) = self.map.get(header.object) else {
            return Decoded::Fault(Fault::display(FaultReason::UnknownObject(header.object)));
        };
        let (interface, version, alive, serial) = (target.interface, target.version, target.alive, target.serial);
        let handler = match &target.data {
            Some(Slot::User { handler, .. }) if alive => Some(*handler),
            _ => None,
        };
        let Some(desc) = interface.requests.get(usize::from(header.opcode)) else {
            if !alive {
                return self.discard_unread(&header);
            }
            let reason = FaultReason::UnknownOpcode { opcode: header.opcode, interface: interface.name, object: header.object };
            return Decoded::Fault(Fault::on(header.object, interface.name, reason));
        };
        let sender = ObjectId::new(header.object, serial, self.map.owner(), interface);
        if let Some(handler) = handler.filter(|_| desc.since <= version) {
            // A plain request (numbers and objects of the expected
            // interfaces only) to a live object of the program, decoded in
            // one pass; anything else, errors included, takes the general
            // path, which reports them.
            let body = &self.input.bytes()[HEADER_SIZE..header.size];
            let mut args = ObjectArgs::new();
            if args::decode_plain(&self.map, desc, body, Rules::SERVER, &mut args) {
                if log::protocol_log(Side::Server) {
                    log::protocol_words(Side::Server, Kind::Received, interface.name, header.object, desc, body, |id| named_in(&self.map, id));
                }
                self.input.consume(header.size);
                return self.request(desc, sender, header.opcode, args, SmallVec::new(), handler);
            }
        }
        self.decode_general(ctx, &header, desc, sender, alive).unwrap_or_else(Decoded::Fault)
    }

    /// The general path: arguments of every type decoded, the version
    /// checked, then the request served or mapped for the program.
    fn decode_general(&mut self, ctx: &mut Context<'_>, header: &Header, desc: &'static MessageDesc, sender: ObjectId, alive: bool) -> Result<Decoded, Fault> {
        let args = self.decode_args(header, desc)?;
        if !alive {
            // In flight when the object died: its descriptors close here.
            return Ok(Decoded::Done);
        }
        let version = self.map.get(header.object).map_or(0, |o| o.version);
        if desc.since > version {
            let reason = FaultReason::AboveVersion {
                opcode: header.opcode,
                version,
                since: desc.since,
                interface: sender.interface.name,
                object: header.object,
            };
            return Err(Fault::on(header.object, sender.interface.name, reason));
        }
        self.route(ctx, desc, sender, version, header.opcode, args)
    }

    /// Hands a decoded request on: to the library for its own objects,
    /// else to the program with its objects mapped.
    fn route(
        &mut self,
        ctx: &mut Context<'_>,
        desc: &'static MessageDesc,
        sender: ObjectId,
        version: u32,
        opcode: u16,
        args: SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>,
    ) -> Result<Decoded, Fault> {
        let bad = |problem| {
            Fault::display(FaultReason::BadArguments { interface: sender.interface.name, object: sender.id, request: desc.name, problem })
        };
        let handler = match self.map.get(sender.id).and_then(|o| o.data.as_ref()) {
            Some(Slot::Display) => return self.serve_display(ctx, opcode, args),
            Some(Slot::Registry) => return self.serve_registry(ctx, &sender, args),
            // A callback has no requests: nothing gets here.
            Some(Slot::Callback) => return Ok(Decoded::Done),
            Some(Slot::User { handler, .. }) => *handler,
            // Alive and not the library's, so initialised: objects without
            // data end their client before any request reaches them.
            None => return Err(bad(ArgProblem::NoHandler)),
        };
        let mut new_ids = ServerNewIds { globals: ctx.globals, limits: ctx.limits, version, created: false };
        let mapped = args::map_args(&mut self.map, desc, args, Rules::SERVER, &mut new_ids).map_err(|e| match e {
            ArgError::Refused { reason: Refusal::Full, .. } => too_many_objects(ctx.limits.objects),
            e => bad(ArgProblem::Ids(e)),
        })?;
        Ok(self.request(desc, sender, opcode, mapped.args, mapped.created, handler))
    }

    /// The request for the program, and what to check after it. Built in
    /// place of the caller's result (inlined), not moved there.
    #[inline(always)]
    fn request(
        &self,
        desc: &MessageDesc,
        sender: ObjectId,
        opcode: u16,
        args: ObjectArgs,
        created: SmallVec<[ObjectId; 1]>,
        handler: DispatchTable,
    ) -> Decoded {
        let destroy = desc.is_destructor.then(|| sender.clone());
        // Most requests create nothing: no copy of an empty list.
        let pending_created = if created.is_empty() { SmallVec::new() } else { created.clone() };
        let pending = Pending { client: self.id, created: pending_created, destroy };
        let incoming = Incoming::Request {
            client: self.id,
            client_data: self.data.clone(),
            msg: Message { sender_id: sender, opcode, args },
            handler,
            created,
        };
        Decoded::Out(incoming, pending)
    }

    /// A message for a dead object with an opcode its interface lacks:
    /// dropped unread.
    fn discard_unread(&mut self, header: &Header) -> Decoded {
        if log::protocol_log(Side::Server) {
            let interface = self.map.get(header.object).map_or("", |o| o.interface.name);
            log::protocol_header(Side::Server, Kind::Discarded, interface, header.object, None, header.opcode);
        }
        self.input.consume(header.size);
        Decoded::Done
    }

    /// The arguments of a request, decoded and logged (its bytes and
    /// descriptors consumed).
    fn decode_args(&mut self, header: &Header, desc: &'static MessageDesc) -> Result<SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>, Fault> {
        let (interface, alive) = self.map.get(header.object).map_or((&ANONYMOUS_INTERFACE, false), |o| (o.interface, o.alive));
        let (bytes, fds) = self.input.parts();
        let args = wire::decode_args(&bytes[HEADER_SIZE..header.size], desc.signature, fds).map_err(|e| {
            Fault::display(FaultReason::BadArguments {
                interface: interface.name,
                object: header.object,
                request: desc.name,
                problem: ArgProblem::Wire(e),
            })
        })?;
        self.input.consume(header.size);
        if log::protocol_log(Side::Server) {
            let kind = if alive { Kind::Received } else { Kind::Discarded };
            log::protocol_message(Side::Server, kind, interface.name, header.object, desc, &args, |id| named_in(&self.map, *id));
        }
        Ok(args)
    }

    /// Whether a new object at `id` would pass [`Limits::objects`].
    pub(super) fn is_full(&self, limits: &Limits, id: u32) -> bool {
        is_full(&self.map, limits, id)
    }
}

/// The fault of a request that would pass [`Limits::objects`].
pub(super) fn too_many_objects(limit: usize) -> Fault {
    Fault::display(FaultReason::TooManyObjects { limit })
}

/// An object argument by protocol id, named as the client's map knows it.
pub(super) fn named_in(map: &ObjectMap<Slot>, id: u32) -> Named {
    Named { id, interface: map.get(id).map(|o| o.interface.name) }
}

/// The longest start of `text` of at most `max` bytes that ends at a
/// character boundary.
fn cut_text(text: &str, max: usize) -> &str {
    let mut end = text.len().min(max);
    while !text.is_char_boundary(end) {
        end -= 1;
    }
    &text[..end]
}

/// What the server allows for the new ids of a request: typed ones at the
/// sender's version, untyped ones of an interface the globals lead to, one
/// per request, within the object limit.
struct ServerNewIds<'a> {
    globals: &'a [Option<Global>],
    limits: Limits,
    /// The sender's version.
    version: u32,
    /// Whether the request made an object already.
    created: bool,
}

impl NewIds<Slot> for ServerNewIds<'_> {
    type Refusal = Refusal;

    fn new_object(
        &mut self,
        desc: &'static MessageDesc,
        index: usize,
        _id: u32,
        before: &[Argument<ObjectId, OwnedFd>],
    ) -> Result<NewObject<Slot>, Refusal> {
        let (interface, version) = match desc.child_interface {
            Some(child) => (child, self.version),
            None => untyped_new_id(self.globals.iter().flatten().map(|g| g.interface), before, index).map_err(Refusal::Untyped)?,
        };
        if std::mem::replace(&mut self.created, true) {
            return Err(Refusal::SecondNewId);
        }
        Ok(NewObject { interface, version, data: None })
    }

    fn admit(&mut self, map: &ObjectMap<Slot>, id: u32) -> Result<(), Refusal> {
        if is_full(map, &self.limits, id) {
            return Err(Refusal::Full);
        }
        Ok(())
    }
}

/// Whether a new object at `id` would pass [`Limits::objects`]: the map
/// holds that many besides the display.
fn is_full(map: &ObjectMap<Slot>, limits: &Limits, id: u32) -> bool {
    map.get(id).is_none() && map.len().saturating_sub(1) >= limits.objects
}
