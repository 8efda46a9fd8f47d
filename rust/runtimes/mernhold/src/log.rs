//! The protocol log and the library's own messages.
//!
//! With `WAYLAND_DEBUG=1` in the environment (or a value that contains
//! `client` or `server`, for one side only), every message a connection
//! sends or receives is logged as one line, in the form the Wayland C
//! libraries use, so that the logs of programs on either read alike:
//!
//! ```text
//! [2359825.737]  -> wl_registry@2.bind(1, "wl_compositor", 4, new id [unknown]@4)
//! [2359826.409] xdg_toplevel@8.configure(0, 0, array[0])
//! [2359826.702]  -> wl_shm@5.create_pool(new id wl_shm_pool@9, fd 5, 250000)
//! [2359826.931] discarded wl_callback@3.done(1)
//! ```
//!
//! The time is the wall clock's microseconds, cut to 32 bits, as
//! milliseconds with three decimals; ` -> ` marks what this side sends;
//! `discarded` marks a message for an object this side already destroyed,
//! dropped unread. Objects are `interface@id`, a null one `nil`; a new
//! object is `new id interface@id` (`[unknown]` where the message does not
//! name its interface); strings are quoted, arrays `array[LEN]`, descriptors
//! `fd N` and fixed-point numbers decimals.
//!
//! Lines go to a [`LogSink`], standard error by default; [`set_sink`] hands
//! them to the program instead. The library's other messages (a client
//! disconnected for not reading, an object the program left uninitialised)
//! go through the same sink as [`Kind::Message`] records. The settings are
//! the process's, as in the C libraries: the environment is read once, when
//! the first connection or display is made, and [`set_protocol_log`] turns
//! either side on or off at any time.
//!
//! Off, the log costs one relaxed atomic load per message.
//!
//! On the backend over the Wayland C libraries (feature `c-backend`) the C
//! libraries print the protocol log themselves, as `WAYLAND_DEBUG` says, on
//! stderr: the switches and the sink then govern only the messages of
//! these libraries, so that nothing is printed twice.

use std::fmt::{self, Write as _};
use std::io::Write as _;
use std::os::unix::io::{AsFd, AsRawFd};
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::{Arc, Once, RwLock};
use std::time::{SystemTime, UNIX_EPOCH};

use crate::protocol::{Argument, ArgumentType, MessageDesc};

/// Which side of a connection a record comes from.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
pub enum Side {
    /// The client library.
    Client,
    /// The server library.
    Server,
}

impl fmt::Display for Side {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str(match self {
            Side::Client => "client",
            Side::Server => "server",
        })
    }
}

/// What a record tells.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
pub enum Kind {
    /// A message this side sent.
    Sent,
    /// A message this side received.
    Received,
    /// A message received for an object this side had destroyed, dropped.
    Discarded,
    /// A message of the library itself, not a protocol message.
    Message,
}

/// One line of the log, as a sink gets it.
#[derive(Clone, Copy, Debug)]
pub struct Record<'a> {
    /// The side that logs it.
    pub side: Side,
    /// What it tells.
    pub kind: Kind,
    /// When it was made (wall clock).
    pub time: SystemTime,
    /// The message: `interface@id.name(args)` for the protocol kinds, a
    /// sentence for [`Kind::Message`].
    pub text: &'a str,
}

impl Record<'_> {
    /// The wall clock's microseconds cut to 32 bits, as the C libraries
    /// stamp their lines.
    pub fn timestamp_micros(&self) -> u32 {
        self.time.duration_since(UNIX_EPOCH).map_or(0, |d| d.as_micros() as u32)
    }
}

/// The line as the C libraries print it (protocol kinds), or `side: text`
/// (library messages); without the line feed.
impl fmt::Display for Record<'_> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let us = self.timestamp_micros();
        let stamp = |f: &mut fmt::Formatter<'_>| write!(f, "[{:7}.{:03}] ", us / 1000, us % 1000);
        match self.kind {
            Kind::Sent => {
                stamp(f)?;
                write!(f, " -> {}", self.text)
            }
            Kind::Received => {
                stamp(f)?;
                f.write_str(self.text)
            }
            Kind::Discarded => {
                stamp(f)?;
                write!(f, "discarded {}", self.text)
            }
            Kind::Message => write!(f, "{}: {}", self.side, self.text),
        }
    }
}

/// Where log records go. Called on the thread that sends or receives, with
/// the connection's state locked: an implementation stores or prints the
/// record and must not call back into a connection.
pub trait LogSink: Send + Sync {
    /// Takes one record.
    fn log(&self, record: &Record<'_>);
}

impl<F: Fn(&Record<'_>) + Send + Sync> LogSink for F {
    fn log(&self, record: &Record<'_>) {
        self(record)
    }
}

/// The default sink: each record as one line on standard error.
#[derive(Clone, Copy, Debug, Default)]
pub struct Stderr;

impl LogSink for Stderr {
    fn log(&self, record: &Record<'_>) {
        // One write a line, so that lines of several threads do not mix.
        let line = format!("{record}\n");
        let _ = std::io::stderr().lock().write_all(line.as_bytes());
    }
}

static CLIENT_LOG: AtomicBool = AtomicBool::new(false);
static SERVER_LOG: AtomicBool = AtomicBool::new(false);
static FROM_ENV: Once = Once::new();
static SINK: RwLock<Option<Arc<dyn LogSink>>> = RwLock::new(None);

/// Whether a `WAYLAND_DEBUG` value turns on the log of `side`: `1`, or a
/// value that names the side.
pub fn debug_value_enables(value: &str, side: Side) -> bool {
    value.contains('1') || value.contains(&side.to_string())
}

/// Reads `WAYLAND_DEBUG` once per process; later calls do nothing. The
/// libraries call it when a connection or display is made.
pub fn init_from_env() {
    FROM_ENV.call_once(|| {
        let Some(value) = std::env::var_os("WAYLAND_DEBUG") else { return };
        let value = value.to_string_lossy();
        CLIENT_LOG.store(debug_value_enables(&value, Side::Client), Ordering::Relaxed);
        SERVER_LOG.store(debug_value_enables(&value, Side::Server), Ordering::Relaxed);
    });
}

/// Turns the protocol log of one side on or off, whatever the environment
/// says.
pub fn set_protocol_log(side: Side, on: bool) {
    init_from_env();
    match side {
        Side::Client => CLIENT_LOG.store(on, Ordering::Relaxed),
        Side::Server => SERVER_LOG.store(on, Ordering::Relaxed),
    }
}

/// Whether messages of `side` are logged.
#[inline]
pub fn protocol_log(side: Side) -> bool {
    match side {
        Side::Client => CLIENT_LOG.load(Ordering::Relaxed),
        Side::Server => SERVER_LOG.load(Ordering::Relaxed),
    }
}

/// Sends every record to `sink` from now on; `None` goes back to standard
/// error.
pub fn set_sink(sink: Option<Arc<dyn LogSink>>) {
    *SINK.write().unwrap_or_else(|poisoned| poisoned.into_inner()) = sink;
}

fn emit(side: Side, kind: Kind, text: &str) {
    let record = Record { side, kind, time: SystemTime::now(), text };
    let sink = SINK.read().unwrap_or_else(|poisoned| poisoned.into_inner());
    match &*sink {
        Some(sink) => sink.log(&record),
        None => Stderr.log(&record),
    }
}

/// A message of the library itself (not of the protocol), to the sink.
#[cold]
pub fn message(side: Side, text: fmt::Arguments<'_>) {
    match text.as_str() {
        Some(text) => emit(side, Kind::Message, text),
        None => emit(side, Kind::Message, &text.to_string()),
    }
}

/// An object as a log line names it.
pub(crate) struct Named {
    pub id: u32,
    /// `None` where the interface is not known.
    pub interface: Option<&'static str>,
}

/// Logs one protocol message: `interface@id.name(args)`. `name_of` tells
/// what an object argument is; `desc` gives the interface of new objects.
/// Kept out of line, so that the paths that test the switch stay as small
/// as without it.
#[cold]
#[inline(never)]
pub(crate) fn protocol_message<Id, Fd: AsFd>(
    side: Side,
    kind: Kind,
    interface: &str,
    id: u32,
    desc: &MessageDesc,
    args: &[Argument<Id, Fd>],
    name_of: impl Fn(&Id) -> Named,
) {
    let mut line = String::with_capacity(64);
    let _ = write_message(&mut line, interface, id, desc, args, name_of);
    emit(side, kind, &line);
}

/// Logs a plain message (numbers and objects only) from its body on the
/// wire, so that the fast paths that decode such messages straight into
/// their records need not keep the arguments aside for the log.
#[cold]
#[inline(never)]
pub(crate) fn protocol_words(
    side: Side,
    kind: Kind,
    interface: &str,
    id: u32,
    desc: &MessageDesc,
    body: &[u8],
    name_of: impl Fn(u32) -> Named,
) {
    let args: Vec<Argument<u32, std::os::unix::io::BorrowedFd<'_>>> = desc
        .signature
        .iter()
        .zip(body.chunks_exact(4))
        .map(|(ty, word)| {
            let word = u32::from_ne_bytes([word[0], word[1], word[2], word[3]]);
            match ty {
                ArgumentType::Int => Argument::Int(word as i32),
                ArgumentType::Fixed => Argument::Fixed(word as i32),
                ArgumentType::Object(_) => Argument::Object(word),
                _ => Argument::Uint(word),
            }
        })
        .collect();
    protocol_message(side, kind, interface, id, desc, &args, |id| name_of(*id));
}

/// A message whose arguments could not be read: `interface@id.name` or
/// `interface@id.[opcode N]`, without arguments.
#[cold]
#[inline(never)]
pub(crate) fn protocol_header(side: Side, kind: Kind, interface: &str, id: u32, desc: Option<&MessageDesc>, opcode: u16) {
    let line = match desc {
        Some(desc) => format!("{interface}@{id}.{}", desc.name),
        None => format!("{interface}@{id}.[opcode {opcode}]"),
    };
    emit(side, kind, &line);
}

fn write_message<Id, Fd: AsFd>(
    out: &mut String,
    interface: &str,
    id: u32,
    desc: &MessageDesc,
    args: &[Argument<Id, Fd>],
    name_of: impl Fn(&Id) -> Named,
) -> fmt::Result {
    write!(out, "{interface}@{id}.{}(", desc.name)?;
    for (index, arg) in args.iter().enumerate() {
        if index > 0 {
            out.push_str(", ");
        }
        match arg {
            Argument::Int(v) => write!(out, "{v}")?,
            Argument::Uint(v) => write!(out, "{v}")?,
            Argument::Fixed(v) => write!(out, "{:.8}", f64::from(*v) / 256.0)?,
            Argument::Str(None) => out.push_str("nil"),
            Argument::Str(Some(s)) => write!(out, "\"{}\"", s.to_string_lossy())?,
            Argument::Object(object) => {
                let named = name_of(object);
                if named.id == 0 {
                    out.push_str("nil");
                } else {
                    write!(out, "{}@{}", named.interface.unwrap_or("[unknown]"), named.id)?;
                }
            }
            Argument::NewId(object) => {
                let named = name_of(object);
                let interface = desc.child_interface.map_or("[unknown]", |i| i.name);
                write!(out, "new id {interface}@{}", named.id)?;
            }
            Argument::Array(a) => write!(out, "array[{}]", a.len())?,
            Argument::Fd(fd) => write!(out, "fd {}", fd.as_fd().as_raw_fd())?,
        }
    }
    out.push(')');
    Ok(())
}

#[cfg(test)]
mod tests {
    use super::*;
    use crate::protocol::{AllowNull, ArgumentType, Interface};
    use std::ffi::CString;
    use std::os::unix::io::{BorrowedFd, OwnedFd};
    use std::time::Duration;

    static CHILD: Interface = Interface { name: "wl_thing", version: 1, requests: &[], events: &[], c_ptr: None };

    #[test]
    fn arguments_read_as_in_the_c_libraries() {
        use ArgumentType as T;
        let with_child = MessageDesc {
            name: "make",
            signature: &[T::NewId, T::Object(AllowNull::Yes), T::Object(AllowNull::Yes), T::Str(AllowNull::Yes), T::Str(AllowNull::Yes)],
            since: 1,
            is_destructor: false,
            child_interface: Some(&CHILD),
            arg_interfaces: &[],
        };
        let untyped = MessageDesc { name: "bind", child_interface: None, ..with_child };
        let numbers = MessageDesc { name: "set", ..untyped };
        let (read, _write) = std::os::unix::net::UnixStream::pair().unwrap();
        let fd = OwnedFd::from(read);
        let text = |desc: &MessageDesc, args: &[Argument<u32, BorrowedFd<'_>>]| {
            let mut out = String::new();
            write_message(&mut out, "wl_foo", 3, desc, args, |id| Named {
                id: *id,
                interface: (*id == 7).then_some("wl_surface"),
            })
            .unwrap();
            out
        };
        let label = Some(Box::new(CString::new("a \"b\"").unwrap()));
        type Case<'a> = (&'a MessageDesc, Vec<Argument<u32, BorrowedFd<'a>>>, String);
        let cases: Vec<Case<'_>> = vec![
            (
                &with_child,
                vec![Argument::NewId(9), Argument::Object(7), Argument::Object(0), Argument::Str(label), Argument::Str(None)],
                r#"wl_foo@3.make(new id wl_thing@9, wl_surface@7, nil, "a "b"", nil)"#.into(),
            ),
            (&untyped, vec![Argument::NewId(4), Argument::Object(12)], "wl_foo@3.bind(new id [unknown]@4, [unknown]@12)".into()),
            (
                &numbers,
                vec![
                    Argument::Int(-5),
                    Argument::Uint(4_000_000_000),
                    Argument::Fixed(5440),
                    Argument::Fixed(-128),
                    Argument::Fixed(1),
                    Argument::Array(Box::new(vec![0; 12])),
                    Argument::Fd(fd.as_fd()),
                ],
                format!("wl_foo@3.set(-5, 4000000000, 21.25000000, -0.50000000, 0.00390625, array[12], fd {})", fd.as_raw_fd()),
            ),
            (&numbers, vec![], "wl_foo@3.set()".into()),
        ];
        for (desc, args, want) in cases {
            assert_eq!(text(desc, &args), want);
        }
    }

    #[test]
    fn records_print_as_lines_of_the_c_libraries() {
        // 1_234_567_890 µs past a multiple of 2^32 µs.
        let time = UNIX_EPOCH + Duration::from_micros((1 << 32) * 400 + 1_234_567_890);
        let record = |kind| Record { side: Side::Server, kind, time, text: "wl_display@1.sync(new id wl_callback@3)" };
        let cases = [
            (Kind::Sent, "[1234567.890]  -> wl_display@1.sync(new id wl_callback@3)"),
            (Kind::Received, "[1234567.890] wl_display@1.sync(new id wl_callback@3)"),
            (Kind::Discarded, "[1234567.890] discarded wl_display@1.sync(new id wl_callback@3)"),
            (Kind::Message, "server: wl_display@1.sync(new id wl_callback@3)"),
        ];
        for (kind, want) in cases {
            assert_eq!(record(kind).to_string(), want);
        }
        let early = Record { time: UNIX_EPOCH + Duration::from_micros(12_003), ..record(Kind::Received) };
        assert!(early.to_string().starts_with("[     12.003] "), "{early}");
    }

    #[test]
    fn wayland_debug_values() {
        let cases = [
            ("1", true, true),
            ("client", true, false),
            ("server", false, true),
            ("client,server", true, true),
            ("0", false, false),
            ("", false, false),
        ];
        for (value, client, server) in cases {
            assert_eq!(
                (debug_value_enables(value, Side::Client), debug_value_enables(value, Side::Server)),
                (client, server),
                "{value:?}"
            );
        }
    }
}
