//! From the ids a received message carries to the objects they name.
//!
//! The codec gives object and new-id arguments as protocol ids; the program
//! gets [`ObjectId`]s. Both sides map them the same way, by [`Rules`] that
//! say how a side reads the objects named, and a [`NewIds`] implementation
//! that says what it allows for the objects a message creates (their
//! interface, version and data, and its own limits). Nothing here does I/O.

use std::fmt;
use std::os::unix::io::OwnedFd;

use smallvec::SmallVec;

use crate::map::{MapError, Object, ObjectMap, SERVER_ID_START};
use crate::protocol::{same_interface, Argument, Interface, MessageDesc, ANONYMOUS_INTERFACE, INLINE_ARGS};
use crate::wire;
use crate::ObjectId;

/// The arguments of a message as the program gets them.
pub type ObjectArgs = SmallVec<[Argument<ObjectId, OwnedFd>; INLINE_ARGS]>;

/// How a side reads the objects that a message it received names.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub struct Rules {
    /// New ids are the peer's to choose in the server's range (`true`: a
    /// client receiving events) or in the client's range (`false`: a server
    /// receiving requests).
    pub peer_ids_in_server_range: bool,
    /// A destroyed object named by the message arrives as the null object
    /// (`true`: for a client it no longer exists) or as itself.
    pub dead_as_null: bool,
    /// An object argument must have the interface the message declares for
    /// it (where it declares one).
    pub check_interfaces: bool,
}

impl Rules {
    /// Events as a client reads them.
    pub const CLIENT: Rules = Rules { peer_ids_in_server_range: true, dead_as_null: true, check_interfaces: false };
    /// Requests as a server reads them: an object destroyed while its
    /// request was in flight still arrives, as itself.
    pub const SERVER: Rules = Rules { peer_ids_in_server_range: false, dead_as_null: false, check_interfaces: true };

    /// Whether the peer may create an object at `id`.
    #[inline]
    fn peer_may_create(self, id: u32) -> bool {
        id != 0 && (id >= SERVER_ID_START) == self.peer_ids_in_server_range
    }
}

/// The object a new id makes: its interface, version and the side's data.
#[derive(Debug)]
pub struct NewObject<D> {
    /// Its interface.
    pub interface: &'static Interface,
    /// Its version.
    pub version: u32,
    /// What the side keeps for it (`None` until the program gives it some).
    pub data: Option<D>,
}

/// What a side allows for the new ids of a message it received, and what it
/// gives the objects they make.
pub trait NewIds<D> {
    /// The side's own reasons to refuse a new id.
    type Refusal;

    /// The object that new id `id`, argument `index` of message `desc`,
    /// makes. `before` are the message's arguments mapped so far (a new id
    /// without interface of its own is named by the two before it). Called
    /// before the id's range is checked.
    fn new_object(
        &mut self,
        desc: &'static MessageDesc,
        index: usize,
        id: u32,
        before: &[Argument<ObjectId, OwnedFd>],
    ) -> Result<NewObject<D>, Self::Refusal>;

    /// The last check before the object goes into `map` at `id`, after its
    /// range was checked: a limit, say. Allows everything by default.
    fn admit(&mut self, _map: &ObjectMap<D>, _id: u32) -> Result<(), Self::Refusal> {
        Ok(())
    }
}

/// A message's arguments mapped to objects.
#[derive(Debug)]
pub struct Mapped {
    /// The arguments.
    pub args: ObjectArgs,
    /// The objects the message created, in the order of its arguments.
    pub created: SmallVec<[ObjectId; 1]>,
}

/// Why the ids of a message do not map to objects.
#[derive(Clone, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub enum ArgError<R> {
    /// Argument `index` names an object the connection does not have.
    UnknownObject {
        /// The argument, counted from 0.
        index: usize,
        /// The id it names.
        id: u32,
    },
    /// Argument `index` names an object of another interface than the
    /// message declares.
    WrongInterface {
        /// The argument, counted from 0.
        index: usize,
        /// The id it names.
        id: u32,
        /// The object's interface.
        found: &'static str,
        /// The interface the message declares.
        expected: &'static str,
    },
    /// New id `id` is not in the range the peer creates objects in.
    NewIdOutOfRange {
        /// The argument, counted from 0.
        index: usize,
        /// The id.
        id: u32,
    },
    /// The map refused new id `id`.
    NewIdTaken {
        /// The argument, counted from 0.
        index: usize,
        /// The id.
        id: u32,
        /// Why.
        cause: MapError,
    },
    /// The side refused new id `id` for a reason of its own.
    Refused {
        /// The argument, counted from 0.
        index: usize,
        /// The id.
        id: u32,
        /// The side's reason.
        reason: R,
    },
}

impl<R: fmt::Display> fmt::Display for ArgError<R> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            ArgError::UnknownObject { index, id } => write!(f, "unknown object {id} in argument {index}"),
            ArgError::WrongInterface { index, found, expected, .. } => {
                write!(f, "argument {index} is a {found}, not a {expected}")
            }
            ArgError::NewIdOutOfRange { id, .. } => write!(f, "invalid new id {id}"),
            ArgError::NewIdTaken { cause, .. } => write!(f, "{cause}"),
            ArgError::Refused { id, reason, .. } => write!(f, "new id {id}: {reason}"),
        }
    }
}

impl<R: fmt::Debug + fmt::Display + 'static> std::error::Error for ArgError<R> {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            ArgError::NewIdTaken { cause, .. } => Some(cause),
            _ => None,
        }
    }
}

/// The interface message `desc` declares for its object argument number
/// `object_index` (counting object arguments only), if it declares one.
#[inline]
fn declared(desc: &MessageDesc, object_index: usize) -> Option<&'static Interface> {
    desc.arg_interfaces.get(object_index).copied().filter(|i| !std::ptr::eq(*i, &ANONYMOUS_INTERFACE))
}

/// The object argument `index` (object argument `object_index`) names by
/// `id`, which is not 0.
#[inline]
fn object_arg<D, R>(
    map: &ObjectMap<D>,
    desc: &MessageDesc,
    rules: Rules,
    object_index: usize,
    index: usize,
    id: u32,
) -> Result<ObjectId, ArgError<R>> {
    let object: &Object<D> = map.get(id).ok_or(ArgError::UnknownObject { index, id })?;
    if rules.check_interfaces {
        if let Some(expected) = declared(desc, object_index) {
            if !same_interface(expected, object.interface) {
                return Err(ArgError::WrongInterface {
                    index,
                    id,
                    found: object.interface.name,
                    expected: expected.name,
                });
            }
        }
    }
    if rules.dead_as_null && !object.alive {
        return Ok(ObjectId::null());
    }
    Ok(ObjectId::new(id, object.serial, map.owner(), object.interface))
}

/// Maps the decoded arguments of message `desc` to objects of `map`.
///
/// An object argument must name an object the map has (alive or dead; see
/// [`Rules`]); id 0 is the null object (the codec refused it where the
/// signature does not allow it). For each new id, in order:
/// [`NewIds::new_object`], the check of the peer's range,
/// [`NewIds::admit`], and [`ObjectMap::insert_at`]. On any error the objects
/// this call put in the map are removed again, so the map is as before.
pub fn map_args<D, N: NewIds<D>>(
    map: &mut ObjectMap<D>,
    desc: &'static MessageDesc,
    args: impl IntoIterator<Item = Argument<u32, OwnedFd>>,
    rules: Rules,
    new_ids: &mut N,
) -> Result<Mapped, ArgError<N::Refusal>> {
    let mut mapped = Mapped { args: ObjectArgs::new(), created: SmallVec::new() };
    match map_into(map, desc, args, rules, new_ids, &mut mapped) {
        Ok(()) => Ok(mapped),
        Err(e) => {
            for id in &mapped.created {
                map.remove(id.protocol_id());
            }
            Err(e)
        }
    }
}

fn map_into<D, N: NewIds<D>>(
    map: &mut ObjectMap<D>,
    desc: &'static MessageDesc,
    args: impl IntoIterator<Item = Argument<u32, OwnedFd>>,
    rules: Rules,
    new_ids: &mut N,
    out: &mut Mapped,
) -> Result<(), ArgError<N::Refusal>> {
    let mut object_index = 0;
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
                let object = object_arg(map, desc, rules, object_index, index, id)?;
                object_index += 1;
                Argument::Object(object)
            }
            Argument::NewId(id) => {
                let new = new_ids
                    .new_object(desc, index, id, &out.args)
                    .map_err(|reason| ArgError::Refused { index, id, reason })?;
                if !rules.peer_may_create(id) {
                    return Err(ArgError::NewIdOutOfRange { index, id });
                }
                new_ids.admit(map, id).map_err(|reason| ArgError::Refused { index, id, reason })?;
                let serial = map
                    .insert_at(id, new.interface, new.version, new.data)
                    .map_err(|cause| ArgError::NewIdTaken { index, id, cause })?;
                let object = ObjectId::new(id, serial, map.owner(), new.interface);
                out.created.push(object.clone());
                Argument::NewId(object)
            }
        };
        out.args.push(converted);
    }
    Ok(())
}

/// Decodes into `args` the arguments of message `desc` whose body (the
/// bytes after the header) is `body`, when the message is plain: numbers
/// and objects only, decoded in one pass by [`wire::decode_words`] with the
/// object rules of [`map_args`]. False, with `args` empty, for anything else
/// (other argument types, a body of another length, a null where none is
/// allowed, an object that does not map): the general path then decodes the
/// message and reports what is wrong.
#[inline]
pub fn decode_plain<D>(map: &ObjectMap<D>, desc: &MessageDesc, body: &[u8], rules: Rules, args: &mut ObjectArgs) -> bool {
    wire::decode_words(body, desc.signature, args, |object_index, id| {
        if id == 0 {
            return Some(ObjectId::null());
        }
        object_arg::<D, ()>(map, desc, rules, object_index, object_index, id).ok()
    })
}

#[cfg(test)]
mod tests {
    use super::*;
    use crate::protocol::{AllowNull, ArgumentType as T};

    static SURFACE: Interface = Interface {
        name: "wl_surface",
        version: 6,
        requests: &[],
        events: &[],
        c_ptr: None,
    };
    static OUTPUT: Interface = Interface {
        name: "wl_output",
        version: 4,
        requests: &[],
        events: &[],
        c_ptr: None,
    };
    static REGION: Interface = Interface {
        name: "wl_region",
        version: 1,
        requests: &[],
        events: &[],
        c_ptr: None,
    };

    /// `attach(uint, object surface?, fixed, object output, object any)`.
    static PLAIN: MessageDesc = MessageDesc {
        name: "attach",
        signature: &[T::Uint, T::Object(AllowNull::Yes), T::Fixed, T::Object(AllowNull::No), T::Object(AllowNull::No)],
        since: 1,
        is_destructor: false,
        child_interface: None,
        arg_interfaces: &[&SURFACE, &OUTPUT, &ANONYMOUS_INTERFACE],
    };

    /// `create(int, new_id region, object surface)`.
    static CREATE: MessageDesc = MessageDesc {
        name: "create",
        signature: &[T::Int, T::NewId, T::Object(AllowNull::No)],
        since: 1,
        is_destructor: false,
        child_interface: Some(&REGION),
        arg_interfaces: &[&SURFACE],
    };

    /// A side that gives every new object version 3 and `data`, or refuses
    /// with `refuse`; `limit` objects at most.
    struct Side {
        refuse: Option<&'static str>,
        limit: usize,
        calls: Vec<(usize, u32, usize)>,
    }

    impl NewIds<u32> for Side {
        type Refusal = &'static str;
        fn new_object(
            &mut self,
            desc: &'static MessageDesc,
            index: usize,
            id: u32,
            before: &[Argument<ObjectId, OwnedFd>],
        ) -> Result<NewObject<u32>, &'static str> {
            self.calls.push((index, id, before.len()));
            match self.refuse {
                Some(why) => Err(why),
                None => Ok(NewObject { interface: desc.child_interface.unwrap(), version: 3, data: Some(id) }),
            }
        }
        fn admit(&mut self, map: &ObjectMap<u32>, _id: u32) -> Result<(), &'static str> {
            if map.len() >= self.limit {
                return Err("over the limit");
            }
            Ok(())
        }
    }

    fn side() -> Side {
        Side { refuse: None, limit: usize::MAX, calls: Vec::new() }
    }

    /// Map of owner 9: 1 surface, 2 output, 3 dead surface, 4 region;
    /// 0xff000000 a server-made surface.
    fn map() -> ObjectMap<u32> {
        let mut m = ObjectMap::with_owner(9);
        for interface in [&SURFACE, &OUTPUT, &SURFACE, &REGION] {
            m.allocate(false, interface, 1, Some(0));
        }
        m.kill(3);
        m.allocate(true, &SURFACE, 1, Some(0));
        m
    }

    fn id(m: &ObjectMap<u32>, id: u32) -> ObjectId {
        m.object_id(id).unwrap()
    }

    fn words(ws: &[u32]) -> Vec<u8> {
        ws.iter().flat_map(|w| w.to_ne_bytes()).collect()
    }

    fn ids(args: &[Argument<ObjectId, OwnedFd>]) -> Vec<Option<ObjectId>> {
        args.iter()
            .map(|a| match a {
                Argument::Object(id) | Argument::NewId(id) => Some(id.clone()),
                _ => None,
            })
            .collect()
    }

    fn decoded(ws: &[u32], sig: &[T]) -> Vec<Argument<u32, OwnedFd>> {
        let mut fds = Default::default();
        wire::decode_args(&words(ws), sig, &mut fds).unwrap().into_vec()
    }

    #[test]
    fn objects_map_by_the_rules_of_each_side() {
        let m = map();
        let null = ObjectId::null();
        // What (uint, surface?, fixed, output, any) maps to, on each side:
        // the fast path and the general one agree on every row.
        type Expected = Result<[Option<ObjectId>; 2], ArgError<&'static str>>;
        type Row = (&'static str, [u32; 5], Expected, Expected);
        let rows: Vec<Row> = vec![
            ("plain", [7, 1, 5, 2, 4], Ok([Some(id(&m, 1)), Some(id(&m, 4))]), Ok([Some(id(&m, 1)), Some(id(&m, 4))])),
            ("null where allowed", [7, 0, 5, 2, 1], Ok([Some(null.clone()), Some(id(&m, 1))]), Ok([Some(null.clone()), Some(id(&m, 1))])),
            (
                "a dead object",
                [7, 3, 5, 2, 3],
                Ok([Some(null.clone()), Some(null.clone())]),
                Ok([Some(id(&m, 3)), Some(id(&m, 3))]),
            ),
            (
                "an object of the server's range",
                [7, 0xff00_0000, 5, 2, 0xff00_0000],
                Ok([Some(id(&m, 0xff00_0000)), Some(id(&m, 0xff00_0000))]),
                Ok([Some(id(&m, 0xff00_0000)), Some(id(&m, 0xff00_0000))]),
            ),
            (
                "another interface than declared",
                [7, 2, 5, 2, 4],
                Ok([Some(id(&m, 2)), Some(id(&m, 4))]),
                Err(ArgError::WrongInterface { index: 1, id: 2, found: "wl_output", expected: "wl_surface" }),
            ),
            (
                "an unknown object",
                [7, 1, 5, 2, 40],
                Err(ArgError::UnknownObject { index: 4, id: 40 }),
                Err(ArgError::UnknownObject { index: 4, id: 40 }),
            ),
        ];
        for (what, ws, client, server) in rows {
            for (rules, expected) in [(Rules::CLIENT, client), (Rules::SERVER, server)] {
                let mut m = map();
                let general = map_args(&mut m, &PLAIN, decoded(&ws, PLAIN.signature), rules, &mut side());
                let mut fast = ObjectArgs::new();
                let plain = decode_plain(&m, &PLAIN, &words(&ws), rules, &mut fast);
                match expected {
                    Ok([first, last]) => {
                        let want = vec![None, first, None, Some(id(&m, 2)), last];
                        let general = general.unwrap();
                        assert_eq!(ids(&general.args), want, "{what} {rules:?}");
                        assert!(general.created.is_empty());
                        assert!(plain, "{what} {rules:?}");
                        assert_eq!(ids(&fast), want, "{what} {rules:?}: the fast path");
                        assert!(matches!(general.args[0], Argument::Uint(7)) && matches!(general.args[2], Argument::Fixed(5)));
                    }
                    Err(e) => {
                        assert_eq!(general.map(|_| ()), Err(e), "{what} {rules:?}");
                        assert!(!plain && fast.is_empty(), "{what} {rules:?}: the fast path gives it to the general one");
                    }
                }
            }
        }
    }

    #[test]
    fn the_fast_path_takes_only_plain_bodies() {
        let m = map();
        let cases: &[(&str, Vec<u8>, &MessageDesc)] = &[
            ("a null where none is allowed", words(&[7, 1, 5, 0, 4]), &PLAIN),
            ("a word short", words(&[7, 1, 5, 2]), &PLAIN),
            ("a word too many", words(&[7, 1, 5, 2, 4, 0]), &PLAIN),
            ("not a whole word", [words(&[7, 1, 5, 2, 4]), vec![0]].concat(), &PLAIN),
            ("a new id", words(&[1, 5, 1]), &CREATE),
        ];
        for (what, body, desc) in cases {
            for rules in [Rules::SERVER, Rules::CLIENT] {
                let mut args = ObjectArgs::new();
                args.push(Argument::Int(1));
                assert!(!decode_plain(&m, desc, body, rules, &mut args), "{what}");
                assert!(args.is_empty(), "{what}: nothing half-decoded is left");
            }
        }
    }

    #[test]
    fn new_ids_are_made_in_the_peers_range_or_refused_leaving_the_map_alone() {
        // (what, rules, the new id, the side, expected)
        type Case = (&'static str, Rules, u32, Side, Result<(), ArgError<&'static str>>);
        let cases: Vec<Case> = vec![
            ("next client id", Rules::SERVER, 5, side(), Ok(())),
            ("a freed client id", Rules::SERVER, 5, side(), Ok(())),
            ("next server id", Rules::CLIENT, 0xff00_0001, side(), Ok(())),
            ("a server id from a client", Rules::SERVER, 0xff00_0001, side(), Err(ArgError::NewIdOutOfRange { index: 1, id: 0xff00_0001 })),
            ("a client id from a server", Rules::CLIENT, 5, side(), Err(ArgError::NewIdOutOfRange { index: 1, id: 5 })),
            ("a live id", Rules::SERVER, 4, side(), Err(ArgError::NewIdTaken { index: 1, id: 4, cause: MapError::IdInUse { id: 4 } })),
            ("an id past the next", Rules::SERVER, 9, side(), Err(ArgError::NewIdTaken { index: 1, id: 9, cause: MapError::InvalidNewId { id: 9 } })),
            (
                "refused by the side",
                Rules::SERVER,
                5,
                Side { refuse: Some("no interface"), ..side() },
                Err(ArgError::Refused { index: 1, id: 5, reason: "no interface" }),
            ),
            // The side's own limit is checked after the range.
            ("over the side's limit", Rules::SERVER, 5, Side { limit: 0, ..side() }, Err(ArgError::Refused { index: 1, id: 5, reason: "over the limit" })),
            ("out of range and over the limit", Rules::SERVER, 0xff00_0001, Side { limit: 0, ..side() }, Err(ArgError::NewIdOutOfRange { index: 1, id: 0xff00_0001 })),
            // An unknown object after the new id: the new object goes again.
            ("an error after the new id", Rules::SERVER, 5, side(), Err(ArgError::UnknownObject { index: 2, id: 40 })),
        ];
        for (what, rules, new, mut side, expected) in cases {
            let mut m = map();
            // Ids 5 and 6 taken, 5 freed again.
            if what == "a freed client id" {
                m.allocate(false, &REGION, 1, None);
                m.allocate(false, &REGION, 1, None);
                m.remove(5);
            }
            let before: Vec<_> = m.iter().map(|(id, o)| (id, o.serial, o.alive)).collect();
            let surface = if what == "an error after the new id" { 40 } else { 1 };
            let result = map_args(&mut m, &CREATE, decoded(&[-2i32 as u32, new, surface], CREATE.signature), rules, &mut side);
            match expected {
                Ok(()) => {
                    let mapped = result.unwrap();
                    let made = m.object_id(new).expect(what);
                    assert_eq!(ids(&mapped.args), [None, Some(made.clone()), Some(id(&m, 1))], "{what}");
                    assert_eq!(mapped.created.as_slice(), std::slice::from_ref(&made), "{what}");
                    assert_eq!((made.owner(), made.interface().name), (9, "wl_region"));
                    let object = m.get(new).unwrap();
                    assert_eq!((object.version, object.data, object.alive), (3, Some(new), true), "{what}");
                    assert_eq!(side.calls, [(1, new, 1)], "{what}: called with the arguments before the new id");
                }
                Err(e) => {
                    assert_eq!(result.map(|_| ()), Err(e), "{what}");
                    let after: Vec<_> = m.iter().map(|(id, o)| (id, o.serial, o.alive)).collect();
                    assert_eq!(after, before, "{what}: the map is as before");
                }
            }
        }
    }

    #[test]
    fn errors_read_as_the_server_reports_them_and_keep_their_cause() {
        use std::error::Error as _;
        let cases: Vec<(ArgError<&str>, &str)> = vec![
            (ArgError::UnknownObject { index: 2, id: 40 }, "unknown object 40 in argument 2"),
            (ArgError::WrongInterface { index: 1, id: 2, found: "wl_output", expected: "wl_surface" }, "argument 1 is a wl_output, not a wl_surface"),
            (ArgError::NewIdOutOfRange { index: 0, id: 7 }, "invalid new id 7"),
            (ArgError::NewIdTaken { index: 0, id: 7, cause: MapError::IdInUse { id: 7 } }, "new id 7 is already in use"),
            (ArgError::Refused { index: 0, id: 7, reason: "a second new id" }, "new id 7: a second new id"),
        ];
        for (e, text) in cases {
            assert_eq!(e.to_string(), text);
            assert_eq!(e.source().is_some(), matches!(e, ArgError::NewIdTaken { .. }), "{text}");
        }
    }
}
