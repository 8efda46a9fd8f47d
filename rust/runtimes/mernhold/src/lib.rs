//! In-memory backend shared by the client library `quorlin` and the server
//! library `tavisk`.
//!
//! Each side of a connection is a [`Peer`]: an object map (protocol id ->
//! interface, version, object data, alive flag) and a queue of outgoing
//! messages. Sending encodes a message through the generated code and queues
//! it, with file descriptors duplicated; [`Peer::receive`] hands a message
//! from the other side's queue to this side: it checks the message against
//! the interface descriptors, maps object ids into this side's map and
//! creates the objects that new_id arguments announce. There is no socket
//! and no wire format: the sides exchange message records directly.

use std::any::Any;
use std::collections::{HashMap, VecDeque};
use std::fmt;
use std::hash::{Hash, Hasher};
use std::marker::PhantomData;
use std::os::unix::io::{BorrowedFd, OwnedFd};
use std::sync::{Arc, Mutex, MutexGuard};

pub use smallvec;

pub mod protocol;
pub mod wire;

use protocol::{same_interface, AllowNull, Argument, ArgumentType, Interface, Message, MessageDesc};

/// Identity of a protocol object on one side: its protocol id and the
/// interface that side knows it by. Id 0 is the null object.
#[derive(Clone)]
pub struct ObjectId {
    protocol_id: u32,
    interface: &'static Interface,
}

impl ObjectId {
    pub fn null() -> ObjectId {
        ObjectId { protocol_id: 0, interface: &protocol::ANONYMOUS_INTERFACE }
    }

    /// An id made up by hand, for tests that craft messages themselves.
    pub fn from_raw(protocol_id: u32, interface: &'static Interface) -> ObjectId {
        ObjectId { protocol_id, interface }
    }

    pub fn is_null(&self) -> bool {
        self.protocol_id == 0
    }

    pub fn interface(&self) -> &'static Interface {
        self.interface
    }

    pub fn protocol_id(&self) -> u32 {
        self.protocol_id
    }
}

impl PartialEq for ObjectId {
    fn eq(&self, other: &ObjectId) -> bool {
        self.protocol_id == other.protocol_id && same_interface(self.interface, other.interface)
    }
}

impl Eq for ObjectId {}

impl Hash for ObjectId {
    fn hash<H: Hasher>(&self, state: &mut H) {
        self.protocol_id.hash(state)
    }
}

impl fmt::Display for ObjectId {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        if self.is_null() {
            write!(f, "null")
        } else {
            write!(f, "{}@{}", self.interface.name, self.protocol_id)
        }
    }
}

impl fmt::Debug for ObjectId {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "ObjectId({self})")
    }
}

/// The id does not name a live object of the expected interface, or the
/// other side is gone.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub struct InvalidId;

impl fmt::Display for InvalidId {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("invalid object id")
    }
}

impl std::error::Error for InvalidId {}

/// Per-object data of the client side.
pub trait ObjectData: Send + Sync + 'static {
    /// The user data, for downcasting.
    fn data_as_any(&self) -> &dyn Any;
}

impl fmt::Debug for dyn ObjectData {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("ObjectData { .. }")
    }
}

/// What a side knows about one object.
#[derive(Clone, Debug)]
pub struct ObjectInfo {
    pub id: u32,
    pub interface: &'static Interface,
    pub version: u32,
    /// False once a destructor was sent or received for the object. A dead
    /// object keeps its entry (info and data) but can send and receive
    /// nothing more.
    pub alive: bool,
}

/// A generated decoder could not make sense of a message.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum DispatchError {
    BadMessage { sender_id: ObjectId, interface: &'static str, opcode: u16 },
}

impl fmt::Display for DispatchError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            DispatchError::BadMessage { sender_id, interface, opcode } => {
                write!(f, "bad message for {sender_id} (interface {interface}, opcode {opcode})")
            }
        }
    }
}

impl std::error::Error for DispatchError {}

/// A message handed to [`Peer::receive`] does not fit the receiving side's
/// object map or the interface descriptors.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum ProtocolError {
    /// The message is addressed to, or names, an id this side does not know.
    UnknownObject { id: u32 },
    /// The message is addressed to an object that was destroyed.
    DeadObject { id: u32 },
    /// The interface has no message with this opcode in this direction.
    BadOpcode { interface: &'static str, opcode: u16 },
    /// The message needs a higher version than the object has.
    VersionTooLow { interface: &'static str, message: &'static str, since: u32, version: u32 },
    /// Fewer or more arguments than the signature has.
    ArgumentCount { interface: &'static str, message: &'static str, expected: usize, found: usize },
    /// The argument at `index` is not of the signature's kind.
    ArgumentKind { interface: &'static str, message: &'static str, index: usize, expected: ArgumentType },
    /// A null string, object or new id where the signature allows none.
    NullArgument { interface: &'static str, message: &'static str, index: usize },
    /// An object argument of another interface than the descriptor names.
    WrongInterface { interface: &'static str, message: &'static str, index: usize, expected: &'static str, found: &'static str },
    /// A new_id argument announces an id that is already in use.
    IdInUse { id: u32 },
    /// An untyped new_id names an interface that was not registered.
    UnknownInterface { name: String },
    /// A new_id argument whose interface can be told neither from the
    /// descriptor nor from a preceding interface name and version.
    UntypedNewId { interface: &'static str, message: &'static str, index: usize },
}

impl fmt::Display for ProtocolError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            ProtocolError::UnknownObject { id } => write!(f, "unknown object {id}"),
            ProtocolError::DeadObject { id } => write!(f, "object {id} was destroyed"),
            ProtocolError::BadOpcode { interface, opcode } => {
                write!(f, "{interface} has no message with opcode {opcode}")
            }
            ProtocolError::VersionTooLow { interface, message, since, version } => {
                write!(f, "{interface}.{message} needs version {since}, object has {version}")
            }
            ProtocolError::ArgumentCount { interface, message, expected, found } => {
                write!(f, "{interface}.{message}: {found} arguments, signature has {expected}")
            }
            ProtocolError::ArgumentKind { interface, message, index, expected } => {
                write!(f, "{interface}.{message}: argument {index} is not {expected:?}")
            }
            ProtocolError::NullArgument { interface, message, index } => {
                write!(f, "{interface}.{message}: argument {index} must not be null")
            }
            ProtocolError::WrongInterface { interface, message, index, expected, found } => write!(
                f,
                "{interface}.{message}: argument {index} is a {found}, expected a {expected}"
            ),
            ProtocolError::IdInUse { id } => write!(f, "new id {id} is already in use"),
            ProtocolError::UnknownInterface { name } => write!(f, "unknown interface {name:?}"),
            ProtocolError::UntypedNewId { interface, message, index } => {
                write!(f, "{interface}.{message}: cannot tell the interface of new id {index}")
            }
        }
    }
}

impl std::error::Error for ProtocolError {}

/// Which side of a connection a [`Peer`] is.
pub trait Role: Send + Sync + 'static {
    /// The object data this side keeps per object.
    type Data: Clone + Send + Sync + 'static;
    /// The name used in debug output.
    const NAME: &'static str;
    /// The first protocol id this side hands out for objects it creates.
    const FIRST_ID: u32;
    /// The messages this side sends on an interface.
    fn sent(interface: &'static Interface) -> &'static [MessageDesc];
    /// The messages this side receives on an interface.
    fn received(interface: &'static Interface) -> &'static [MessageDesc];
}

/// The client side: sends requests, receives events.
#[derive(Debug)]
pub enum ClientRole {}

/// The server side: sends events, receives requests.
#[derive(Debug)]
pub enum ServerRole {}

impl Role for ClientRole {
    type Data = Arc<dyn ObjectData>;
    const NAME: &'static str = "Backend";
    const FIRST_ID: u32 = 2;
    fn sent(interface: &'static Interface) -> &'static [MessageDesc] {
        interface.requests
    }
    fn received(interface: &'static Interface) -> &'static [MessageDesc] {
        interface.events
    }
}

impl Role for ServerRole {
    type Data = Arc<dyn Any + Send + Sync>;
    const NAME: &'static str = "Handle";
    const FIRST_ID: u32 = 0xff00_0000;
    fn sent(interface: &'static Interface) -> &'static [MessageDesc] {
        interface.events
    }
    fn received(interface: &'static Interface) -> &'static [MessageDesc] {
        interface.requests
    }
}

struct Entry<D> {
    interface: &'static Interface,
    version: u32,
    data: Option<D>,
    alive: bool,
}

struct State<D> {
    objects: HashMap<u32, Entry<D>>,
    next_id: u32,
    outgoing: VecDeque<Message<ObjectId, OwnedFd>>,
    known: Vec<&'static Interface>,
}

/// One side of an in-memory connection. Cloning gives another strong
/// reference to the same side.
pub struct Peer<R: Role> {
    state: Arc<Mutex<State<R::Data>>>,
    _role: PhantomData<R>,
}

/// A weak reference to a [`Peer`].
pub struct WeakPeer<R: Role> {
    state: std::sync::Weak<Mutex<State<R::Data>>>,
    _role: PhantomData<R>,
}

/// The client side's backend.
pub type Backend = Peer<ClientRole>;
/// A weak reference to the client side's backend.
pub type WeakBackend = WeakPeer<ClientRole>;
/// The server side's backend handle.
pub type Handle = Peer<ServerRole>;
/// A weak reference to the server side's backend handle.
pub type WeakHandle = WeakPeer<ServerRole>;

/// Id of the display object, which both sides have from the start.
pub const DISPLAY_ID: u32 = 1;

impl<R: Role> Clone for Peer<R> {
    fn clone(&self) -> Self {
        Peer { state: self.state.clone(), _role: PhantomData }
    }
}

impl<R: Role> Clone for WeakPeer<R> {
    fn clone(&self) -> Self {
        WeakPeer { state: self.state.clone(), _role: PhantomData }
    }
}

impl<R: Role> fmt::Debug for Peer<R> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{} {{ at: {:p} }}", R::NAME, Arc::as_ptr(&self.state))
    }
}

impl<R: Role> fmt::Debug for WeakPeer<R> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "Weak{} {{ at: {:p} }}", R::NAME, self.state.as_ptr())
    }
}

impl<R: Role> Default for WeakPeer<R> {
    fn default() -> Self {
        WeakPeer::new()
    }
}

impl<R: Role> WeakPeer<R> {
    /// A weak reference that never upgrades (as an inert object holds).
    pub fn new() -> Self {
        WeakPeer { state: std::sync::Weak::new(), _role: PhantomData }
    }

    pub fn upgrade(&self) -> Option<Peer<R>> {
        self.state.upgrade().map(|state| Peer { state, _role: PhantomData })
    }
}

impl<R: Role> Peer<R> {
    /// A fresh side whose object map holds the display object (id 1, of the
    /// given interface at its version).
    pub fn new(display: &'static Interface) -> Self {
        let mut objects = HashMap::new();
        objects.insert(
            DISPLAY_ID,
            Entry { interface: display, version: display.version, data: None, alive: true },
        );
        let state = State { objects, next_id: R::FIRST_ID, outgoing: VecDeque::new(), known: Vec::new() };
        Peer { state: Arc::new(Mutex::new(state)), _role: PhantomData }
    }

    pub fn downgrade(&self) -> WeakPeer<R> {
        WeakPeer { state: Arc::downgrade(&self.state), _role: PhantomData }
    }

    fn lock(&self) -> MutexGuard<'_, State<R::Data>> {
        self.state.lock().unwrap_or_else(|poisoned| poisoned.into_inner())
    }

    pub fn display_id(&self) -> ObjectId {
        let state = self.lock();
        ObjectId { protocol_id: DISPLAY_ID, interface: state.objects[&DISPLAY_ID].interface }
    }

    /// Makes interfaces known by name, for new_id arguments that carry no
    /// interface of their own (the interface name travels in the message).
    pub fn register_interfaces(&self, interfaces: &[&'static Interface]) {
        let mut state = self.lock();
        for &interface in interfaces {
            if !state.known.iter().any(|k| same_interface(k, interface)) {
                state.known.push(interface);
            }
        }
    }

    pub fn object_info(&self, id: &ObjectId) -> Result<ObjectInfo, InvalidId> {
        let state = self.lock();
        let entry = lookup(&state, id)?;
        Ok(ObjectInfo {
            id: id.protocol_id,
            interface: entry.interface,
            version: entry.version,
            alive: entry.alive,
        })
    }

    /// The object's data; `InvalidId` also when the object has none.
    pub fn get_data(&self, id: &ObjectId) -> Result<R::Data, InvalidId> {
        let state = self.lock();
        lookup(&state, id)?.data.clone().ok_or(InvalidId)
    }

    pub fn set_data(&self, id: &ObjectId, data: R::Data) -> Result<(), InvalidId> {
        let mut state = self.lock();
        lookup(&state, id)?;
        state.objects.get_mut(&id.protocol_id).ok_or(InvalidId)?.data = Some(data);
        Ok(())
    }

    /// Creates an object of this side's own (protocol ids from
    /// [`Role::FIRST_ID`] up), as a server does for objects that an event
    /// announces.
    pub fn create_object(&self, interface: &'static Interface, version: u32, data: Option<R::Data>) -> ObjectId {
        let mut state = self.lock();
        let protocol_id = state.next_id;
        state.next_id += 1;
        state.objects.insert(protocol_id, Entry { interface, version, data, alive: true });
        ObjectId { protocol_id, interface }
    }

    /// Queues a message encoded by generated code. With `child` (interface,
    /// version and data of an object the message creates), a new object is
    /// made and takes the place of the first null new_id argument; its id is
    /// returned, the null id otherwise. The sender must be alive and know the
    /// message at its version; a destructor marks it dead.
    pub fn send(
        &self,
        msg: Message<ObjectId, BorrowedFd<'_>>,
        child: Option<(&'static Interface, u32, Option<R::Data>)>,
    ) -> Result<ObjectId, InvalidId> {
        let mut msg = msg.duplicate_fds().map_err(|_| InvalidId)?;
        let mut state = self.lock();
        let sender = lookup(&state, &msg.sender_id)?;
        if !sender.alive {
            return Err(InvalidId);
        }
        let desc = R::sent(sender.interface).get(usize::from(msg.opcode)).ok_or(InvalidId)?;
        if desc.since > sender.version {
            return Err(InvalidId);
        }
        let mut new_id = ObjectId::null();
        if let Some((interface, version, data)) = child {
            let slot = msg
                .args
                .iter_mut()
                .find_map(|arg| match arg {
                    Argument::NewId(id) if id.is_null() => Some(id),
                    _ => None,
                })
                .ok_or(InvalidId)?;
            let protocol_id = state.next_id;
            new_id = ObjectId { protocol_id, interface };
            *slot = new_id.clone();
            state.next_id += 1;
            state.objects.insert(protocol_id, Entry { interface, version, data, alive: true });
        }
        if desc.is_destructor {
            if let Some(entry) = state.objects.get_mut(&msg.sender_id.protocol_id) {
                entry.alive = false;
            }
        }
        state.outgoing.push_back(msg);
        Ok(new_id)
    }

    /// Takes every queued outgoing message, oldest first.
    pub fn take_outgoing(&self) -> Vec<Message<ObjectId, OwnedFd>> {
        self.lock().outgoing.drain(..).collect()
    }

    /// Accepts a message that the other side sent: checks it against the
    /// receiving object's descriptor, maps its object ids into this side's
    /// map and creates the objects its new_id arguments announce. The result
    /// is ready for the generated decoder (`parse_event` / `parse_request`).
    pub fn receive(&self, msg: Message<ObjectId, OwnedFd>) -> Result<Message<ObjectId, OwnedFd>, ProtocolError> {
        let mut state = self.lock();
        let sender_pid = msg.sender_id.protocol_id;
        let target = state.objects.get(&sender_pid).ok_or(ProtocolError::UnknownObject { id: sender_pid })?;
        if !target.alive {
            return Err(ProtocolError::DeadObject { id: sender_pid });
        }
        let (iface, version) = (target.interface, target.version);
        let desc = R::received(iface)
            .get(usize::from(msg.opcode))
            .ok_or(ProtocolError::BadOpcode { interface: iface.name, opcode: msg.opcode })?;
        let (in_name, msg_name) = (iface.name, desc.name);
        if desc.since > version {
            return Err(ProtocolError::VersionTooLow { interface: in_name, message: msg_name, since: desc.since, version });
        }
        if msg.args.len() != desc.signature.len() {
            return Err(ProtocolError::ArgumentCount {
                interface: in_name,
                message: msg_name,
                expected: desc.signature.len(),
                found: msg.args.len(),
            });
        }

        let mut args = smallvec::SmallVec::with_capacity(msg.args.len());
        let mut created: Vec<(u32, &'static Interface, u32)> = Vec::new();
        let mut object_index = 0;
        for (index, (ty, arg)) in desc.signature.iter().zip(msg.args).enumerate() {
            let null = ProtocolError::NullArgument { interface: in_name, message: msg_name, index };
            let mapped = match (ty, arg) {
                (ArgumentType::Int, Argument::Int(v)) => Argument::Int(v),
                (ArgumentType::Uint, Argument::Uint(v)) => Argument::Uint(v),
                (ArgumentType::Fixed, Argument::Fixed(v)) => Argument::Fixed(v),
                (ArgumentType::Array, Argument::Array(a)) => Argument::Array(a),
                (ArgumentType::Fd, Argument::Fd(fd)) => Argument::Fd(fd),
                (ArgumentType::Str(allow), Argument::Str(s)) => {
                    if s.is_none() && *allow == AllowNull::No {
                        return Err(null);
                    }
                    Argument::Str(s)
                }
                (ArgumentType::Object(allow), Argument::Object(id)) => {
                    let expected = desc.arg_interfaces.get(object_index).copied();
                    object_index += 1;
                    if id.is_null() {
                        if *allow == AllowNull::No {
                            return Err(null);
                        }
                        Argument::Object(ObjectId::null())
                    } else {
                        let entry = state
                            .objects
                            .get(&id.protocol_id)
                            .ok_or(ProtocolError::UnknownObject { id: id.protocol_id })?;
                        if let Some(expected) = expected {
                            if !same_interface(expected, &protocol::ANONYMOUS_INTERFACE)
                                && !same_interface(expected, entry.interface)
                            {
                                return Err(ProtocolError::WrongInterface {
                                    interface: in_name,
                                    message: msg_name,
                                    index,
                                    expected: expected.name,
                                    found: entry.interface.name,
                                });
                            }
                        }
                        Argument::Object(ObjectId { protocol_id: id.protocol_id, interface: entry.interface })
                    }
                }
                (ArgumentType::NewId, Argument::NewId(id)) => {
                    if id.is_null() {
                        return Err(null);
                    }
                    let pid = id.protocol_id;
                    if state.objects.get(&pid).is_some_and(|e| e.alive) || created.iter().any(|c| c.0 == pid) {
                        return Err(ProtocolError::IdInUse { id: pid });
                    }
                    let (child, child_version) = match desc.child_interface {
                        Some(child) if created.is_empty() => (child, version),
                        _ => untyped_new_id(&state.known, &args, desc.signature, index)
                            .unwrap_or_else(|| Err(ProtocolError::UntypedNewId { interface: in_name, message: msg_name, index }))?,
                    };
                    created.push((pid, child, child_version));
                    Argument::NewId(ObjectId { protocol_id: pid, interface: child })
                }
                (expected, _) => {
                    return Err(ProtocolError::ArgumentKind { interface: in_name, message: msg_name, index, expected: *expected })
                }
            };
            args.push(mapped);
        }

        for (pid, interface, version) in created {
            state.objects.insert(pid, Entry { interface, version, data: None, alive: true });
        }
        if desc.is_destructor {
            if let Some(entry) = state.objects.get_mut(&sender_pid) {
                entry.alive = false;
            }
        }
        Ok(Message { sender_id: ObjectId { protocol_id: sender_pid, interface: iface }, opcode: msg.opcode, args })
    }

    /// Accepts the messages in order, as [`Peer::receive`] does; stops at the
    /// first one that does not fit.
    pub fn receive_all(
        &self,
        msgs: Vec<Message<ObjectId, OwnedFd>>,
    ) -> Result<Vec<Message<ObjectId, OwnedFd>>, ProtocolError> {
        msgs.into_iter().map(|msg| self.receive(msg)).collect()
    }
}

/// The interface and version of a new_id argument that carries no interface
/// of its own: the signature then has the interface name (a string) and the
/// version (a uint) right before it. `None` when the signature has not.
fn untyped_new_id(
    known: &[&'static Interface],
    args: &[Argument<ObjectId, OwnedFd>],
    signature: &[ArgumentType],
    index: usize,
) -> Option<Result<(&'static Interface, u32), ProtocolError>> {
    if index < 2
        || !matches!(signature[index - 2], ArgumentType::Str(_))
        || signature[index - 1] != ArgumentType::Uint
    {
        return None;
    }
    let (Argument::Str(Some(name)), Argument::Uint(version)) = (&args[index - 2], &args[index - 1]) else {
        return None;
    };
    let name = name.to_string_lossy();
    Some(match known.iter().find(|k| k.name == name) {
        Some(interface) => Ok((interface, *version)),
        None => Err(ProtocolError::UnknownInterface { name: name.into_owned() }),
    })
}

/// The live or dead entry of `id`, refusing the null id, unknown ids and ids
/// of another interface than the entry's.
fn lookup<'s, D>(state: &'s State<D>, id: &ObjectId) -> Result<&'s Entry<D>, InvalidId> {
    let entry = state.objects.get(&id.protocol_id).ok_or(InvalidId)?;
    if id.is_null() || !same_interface(entry.interface, id.interface) {
        return Err(InvalidId);
    }
    Ok(entry)
}
