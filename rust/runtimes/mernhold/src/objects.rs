//! What the two backends of a side share about their objects: one table
//! trait that the wire client's connection state and the C client's object
//! list implement, and the accessors of `Backend` written once over it; the
//! checks a request (client) or an event (server) passes on either backend
//! before it is sent.

use crate::client::{Error, RequestError};
use crate::server::SendError;
use crate::protocol::{Interface, MessageDesc};
use crate::{InvalidId, ObjectId, ObjectInfo};

/// A connection's objects, as `Backend`'s accessors read and change them.
pub(crate) trait ObjectTable {
    /// What the connection keeps for each object (where its events go).
    type Data: Clone;

    /// The object `id` names, alive or destroyed while its id is not yet
    /// freed: what [`ObjectInfo`] says of it, and its data if it has some.
    /// `InvalidId` for the null id, an unknown id, and an id of another
    /// object (serial) or interface than the one the table has.
    fn snapshot(&self, id: &ObjectId) -> Result<(ObjectInfo, Option<&Self::Data>), InvalidId>;

    /// Gives the object `id` names its data, as [`ObjectTable::snapshot`]
    /// finds it.
    fn set_data(&mut self, id: &ObjectId, data: Self::Data) -> Result<(), InvalidId>;
}

/// Writes `Backend`'s object accessors (`object_info`, `object_snapshot`,
/// `get_data`, `set_data`) into an `impl Backend` whose `self.state()`
/// locks the connection: `$state => $table` names the locked state and the
/// [`ObjectTable`] in it, whose data is `$data`.
macro_rules! object_accessors {
    ($data:ty, $state:ident => $table:expr) => {
        /// What the connection knows of an object (also of a destroyed one
        /// whose id is not yet freed).
        pub fn object_info(&self, id: &$crate::ObjectId) -> Result<$crate::ObjectInfo, $crate::InvalidId> {
            let $state = self.state();
            Ok($crate::objects::ObjectTable::snapshot(&$table, id)?.0)
        }

        /// What [`Backend::object_info`] and [`Backend::get_data`] give,
        /// under one lock: the info, and the data if the object has any.
        pub fn object_snapshot(&self, id: &$crate::ObjectId) -> Result<($crate::ObjectInfo, Option<$data>), $crate::InvalidId> {
            let $state = self.state();
            let (info, data) = $crate::objects::ObjectTable::snapshot(&$table, id)?;
            Ok((info, data.cloned()))
        }

        /// The object's data; `InvalidId` also when it has none.
        pub fn get_data(&self, id: &$crate::ObjectId) -> Result<$data, $crate::InvalidId> {
            let $state = self.state();
            $crate::objects::ObjectTable::snapshot(&$table, id)?.1.cloned().ok_or($crate::InvalidId)
        }

        /// Gives an object its data (where its events go).
        pub fn set_data(&self, id: &$crate::ObjectId, data: $data) -> Result<(), $crate::InvalidId> {
            let mut $state = self.state();
            $crate::objects::ObjectTable::set_data(&mut $table, id, data)
        }
    };
}
pub(crate) use object_accessors;

/// The checks of a request to `sender` with `opcode` that both backends
/// make before anything is encoded: the proxy names an object
/// (`NoObject`), the connection has it (`lookup`, the sender's entry, else
/// `NoSuchObject`), it lives (`Destroyed`), its interface has the request
/// (`UnknownOpcode`) at the object's version (`AboveVersion`). `read` gives
/// an entry's interface, version and whether it lives. Gives the entry and
/// the request's descriptor.
pub(crate) fn check_request<E>(
    sender: &ObjectId,
    lookup: Result<E, InvalidId>,
    read: impl FnOnce(&E) -> (&'static Interface, u32, bool),
    opcode: u16,
) -> Result<(E, &'static MessageDesc), RequestError> {
    if sender.is_null() {
        return Err(RequestError::NoObject);
    }
    let object = lookup.map_err(|_| RequestError::NoSuchObject)?;
    let (interface, version, alive) = read(&object);
    if !alive {
        return Err(RequestError::Destroyed);
    }
    let desc = interface.requests.get(usize::from(opcode)).ok_or(RequestError::UnknownOpcode { interface: interface.name, opcode })?;
    if desc.since > version {
        return Err(RequestError::AboveVersion { request: desc.name, since: desc.since, version });
    }
    Ok((object, desc))
}

/// The checks of an event from `sender` with `opcode` that both server
/// backends make before anything is encoded: the sender is an object of
/// its client (`lookup`, the sender's entry, else `UnknownSender`), it lives
/// (`DeadSender`), its interface has the event (`UnknownEvent`) at the
/// object's version (`AboveVersion`). `read` gives an entry's interface,
/// version and whether it lives. Gives the entry and the event's
/// descriptor.
pub(crate) fn check_event<E>(
    sender: &ObjectId,
    lookup: Result<E, InvalidId>,
    read: impl FnOnce(&E) -> (&'static Interface, u32, bool),
    opcode: u16,
) -> Result<(E, &'static MessageDesc), SendError> {
    let object = lookup.map_err(|_| SendError::UnknownSender(sender.clone()))?;
    let (interface, version, alive) = read(&object);
    if !alive {
        return Err(SendError::DeadSender(sender.clone()));
    }
    let desc = interface.events.get(usize::from(opcode)).ok_or_else(|| SendError::UnknownEvent { sender: sender.clone(), opcode })?;
    if desc.since > version {
        return Err(SendError::AboveVersion { sender: sender.clone(), event: desc.name, since: desc.since, version });
    }
    Ok((object, desc))
}

/// The error of an event that creates `object` for `sender` whose data
/// gives the new object no data of its own.
pub(crate) fn no_child_data(object: String, sender: &ObjectId, event: &str) -> Error {
    Error::MissingData {
        object,
        reason: format!(
            "created by event {event} of {sender}, which gives it no user data (the Dispatch implementation of {} has no event_created_child)",
            sender.interface.name
        ),
    }
}
