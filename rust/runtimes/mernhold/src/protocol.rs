//! Protocol descriptors, the C-layout tables behind them, and the generic
//! message record that generated code encodes to and decodes from.

use std::ffi::CString;
use std::fmt;
use std::io;
use std::os::raw::{c_char, c_int};
use std::os::unix::io::{BorrowedFd, OwnedFd};

use smallvec::SmallVec;

/// Whether a string or object argument may be null.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
pub enum AllowNull {
    /// Null is allowed (`allow-null="true"`).
    Yes,
    /// Null is refused.
    No,
}

/// The wire type of one argument of a message signature.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
pub enum ArgumentType {
    /// `int`: a signed 32-bit number.
    Int,
    /// `uint`: an unsigned 32-bit number (enums and bitfields too).
    Uint,
    /// `fixed`: a signed 24.8 fixed-point number.
    Fixed,
    /// `string`: NUL-terminated UTF-8, with its length.
    Str(AllowNull),
    /// `object`: the id of an existing object.
    Object(AllowNull),
    /// `new_id`: the id of an object the message creates.
    NewId,
    /// `array`: bytes, with their length.
    Array,
    /// `fd`: a file descriptor, passed beside the bytes.
    Fd,
}

/// Static description of one interface. Generated code builds these in
/// `pub static` initializers.
pub struct Interface {
    /// The interface's name in its protocol file (`wl_surface`).
    pub name: &'static str,
    /// The highest version the protocol file gives.
    pub version: u32,
    /// Its requests, by opcode.
    pub requests: &'static [MessageDesc],
    /// Its events, by opcode.
    pub events: &'static [MessageDesc],
    /// The same interface as the C libraries' table, where generated code made one.
    pub c_ptr: Option<&'static wl_interface>,
}

/// Static description of one request or event.
pub struct MessageDesc {
    /// The message's name (`attach`).
    pub name: &'static str,
    /// Its arguments' wire types, in order.
    pub signature: &'static [ArgumentType],
    /// The interface version that brought it.
    pub since: u32,
    /// Whether sending it destroys the object.
    pub is_destructor: bool,
    /// The interface of the object its `new_id` argument creates, where it names one.
    pub child_interface: Option<&'static Interface>,
    /// The interface of each `object` argument, in order ([`ANONYMOUS_INTERFACE`] where it names none).
    pub arg_interfaces: &'static [&'static Interface],
}

// Interfaces refer to each other (an interface may even name itself in an
// argument), so the debug forms print referenced interfaces by name only.
impl fmt::Debug for Interface {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Interface")
            .field("name", &self.name)
            .field("version", &self.version)
            .field("requests", &self.requests)
            .field("events", &self.events)
            .field("c_ptr", &self.c_ptr.map(|p| p as *const wl_interface))
            .finish()
    }
}

impl fmt::Debug for MessageDesc {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let arg_names: Vec<&str> = self.arg_interfaces.iter().map(|i| i.name).collect();
        f.debug_struct("MessageDesc")
            .field("name", &self.name)
            .field("signature", &self.signature)
            .field("since", &self.since)
            .field("is_destructor", &self.is_destructor)
            .field("child_interface", &self.child_interface.map(|i| i.name))
            .field("arg_interfaces", &arg_names)
            .finish()
    }
}

/// Stands for an object argument that names no interface.
pub static ANONYMOUS_INTERFACE: Interface = Interface {
    name: "<anonymous>",
    version: 0,
    requests: &[],
    events: &[],
    c_ptr: None,
};

/// Whether two descriptors describe the same interface. Descriptors are
/// compared by name, so two statics generated from the same protocol file in
/// different places still count as one interface.
pub fn same_interface(a: &Interface, b: &Interface) -> bool {
    std::ptr::eq(a, b) || a.name == b.name
}

/// The C library's `struct wl_interface`, field for field.
#[allow(non_camel_case_types)]
#[repr(C)]
#[derive(Debug)]
pub struct wl_interface {
    /// `name`: the interface name, NUL-terminated.
    pub name: *const c_char,
    /// `version`.
    pub version: c_int,
    /// `method_count`: how many requests.
    pub request_count: c_int,
    /// `methods`: the requests.
    pub requests: *const wl_message,
    /// `event_count`.
    pub event_count: c_int,
    /// `events`.
    pub events: *const wl_message,
}

/// The C library's `struct wl_message`, field for field.
#[allow(non_camel_case_types)]
#[repr(C)]
#[derive(Debug)]
pub struct wl_message {
    /// `name`: the message name, NUL-terminated.
    pub name: *const c_char,
    /// `signature`: the since version and the argument types in the C libraries' letters (`2uo?`).
    pub signature: *const c_char,
    /// `types`: per argument, the interface of an object or new id, else null.
    pub types: *const *const wl_interface,
}

// The tables are immutable static data; the pointers only ever point at other
// statics, so sharing them between threads is sound.
unsafe impl Sync for wl_interface {}
unsafe impl Send for wl_interface {}
unsafe impl Sync for wl_message {}
unsafe impl Send for wl_message {}

/// A value of an enum-typed argument: a known value, or the raw number when
/// the enum does not define it.
#[derive(Clone, Copy, Debug, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub enum WEnum<T> {
    /// A value the enum defines.
    Value(T),
    /// A number the enum does not define.
    Unknown(u32),
}

impl<T> WEnum<T> {
    /// The known value, or the raw number as the error.
    pub fn into_result(self) -> Result<T, u32> {
        match self {
            WEnum::Value(v) => Ok(v),
            WEnum::Unknown(raw) => Err(raw),
        }
    }
}

impl<T: TryFrom<u32>> From<u32> for WEnum<T> {
    fn from(raw: u32) -> WEnum<T> {
        match T::try_from(raw) {
            Ok(v) => WEnum::Value(v),
            Err(_) => WEnum::Unknown(raw),
        }
    }
}

impl<T: Into<u32>> From<WEnum<T>> for u32 {
    fn from(value: WEnum<T>) -> u32 {
        match value {
            WEnum::Value(v) => v.into(),
            WEnum::Unknown(raw) => raw,
        }
    }
}

/// One untyped argument value of a message record.
#[derive(Debug, Clone)]
pub enum Argument<Id, Fd> {
    /// An `int`.
    Int(i32),
    /// A `uint`.
    Uint(u32),
    /// A 24.8 fixed-point number, as a count of 1/256 units.
    Fixed(i32),
    /// A `string`; `None` is null.
    Str(Option<Box<CString>>),
    /// An `object`; the null id is null.
    Object(Id),
    /// A `new_id`.
    NewId(Id),
    /// An `array`.
    Array(Box<Vec<u8>>),
    /// An `fd`.
    Fd(Fd),
}

/// Number of arguments a message record holds without allocating.
pub const INLINE_ARGS: usize = 4;

/// A message record: the object it is sent by (requests) or to (events), the
/// opcode and the arguments. Deliberately without a `Drop` implementation:
/// generated decoders move `args` out and keep using the other fields.
#[derive(Debug)]
pub struct Message<Id, Fd> {
    /// The object the request is sent by, or the event sent to.
    pub sender_id: Id,
    /// The message's number in its interface.
    pub opcode: u16,
    /// The arguments, in the signature's order.
    pub args: SmallVec<[Argument<Id, Fd>; INLINE_ARGS]>,
}

impl<Id> Message<Id, BorrowedFd<'_>> {
    /// Turns the borrowed descriptors of an outgoing message into owned
    /// duplicates, so that the message can outlive the sender's descriptors.
    pub fn duplicate_fds(self) -> io::Result<Message<Id, OwnedFd>> {
        let mut args = SmallVec::with_capacity(self.args.len());
        for arg in self.args {
            args.push(match arg {
                Argument::Int(v) => Argument::Int(v),
                Argument::Uint(v) => Argument::Uint(v),
                Argument::Fixed(v) => Argument::Fixed(v),
                Argument::Str(s) => Argument::Str(s),
                Argument::Object(id) => Argument::Object(id),
                Argument::NewId(id) => Argument::NewId(id),
                Argument::Array(a) => Argument::Array(a),
                Argument::Fd(fd) => Argument::Fd(fd.try_clone_to_owned()?),
            });
        }
        Ok(Message { sender_id: self.sender_id, opcode: self.opcode, args })
    }
}
