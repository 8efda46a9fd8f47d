//! The objects of one connection, by protocol id.
//!
//! Ids 1 ..= 0xFEFFFFFF belong to the client, 0xFF000000 and up to the
//! server; each range is a vector indexed from its first id. A destroyed
//! object stays in the map as dead until its id is freed, so that messages
//! already in flight for it can still be parsed. Every object gets a serial
//! of its own, which tells apart successive objects that reuse one id.
//!
//! A map knows whose objects it holds (on a server, the client's key), so
//! it makes the [`ObjectId`]s of its entries and checks the ones it is
//! given: [`ObjectMap::lookup`] is the one lookup both sides use.

use std::cmp::Reverse;
use std::collections::BinaryHeap;
use std::fmt;

use crate::protocol::Interface;
use crate::{InvalidId, ObjectId};

/// The first id of the server's range.
pub const SERVER_ID_START: u32 = 0xFF00_0000;

/// The last id of the client's range.
pub const CLIENT_ID_END: u32 = SERVER_ID_START - 1;

/// One object of the map.
#[derive(Debug)]
pub struct Object<D> {
    /// The object's interface.
    pub interface: &'static Interface,
    /// The version it was made with (its parent's, or the bind's).
    pub version: u32,
    /// What the side keeps for it; `None` until the program gives it some.
    pub data: Option<D>,
    /// Tells this object apart from earlier ones that had its id.
    pub serial: u32,
    /// False once the object was destroyed; its id is not free yet.
    pub alive: bool,
}

/// An id the peer chose cannot be taken.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub enum MapError {
    /// Not the next unused id of the range, nor a freed one, nor in a range
    /// the peer may allocate from.
    InvalidNewId {
        /// The id asked for.
        id: u32,
    },
    /// A live object has the id.
    IdInUse {
        /// The id asked for.
        id: u32,
    },
}

impl fmt::Display for MapError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            MapError::InvalidNewId { id } => write!(f, "invalid new id {id}"),
            MapError::IdInUse { id } => write!(f, "new id {id} is already in use"),
        }
    }
}

impl std::error::Error for MapError {}

struct Range<D> {
    first: u32,
    slots: Vec<Option<Object<D>>>,
    /// Freed ids, lowest first.
    free: BinaryHeap<Reverse<u32>>,
}

impl<D> Range<D> {
    fn new(first: u32) -> Self {
        Range { first, slots: Vec::new(), free: BinaryHeap::new() }
    }

    fn index(&self, id: u32) -> usize {
        (id - self.first) as usize
    }
}

/// The objects of one connection.
pub struct ObjectMap<D> {
    client: Range<D>,
    server: Range<D>,
    next_serial: u32,
    /// The owner of every [`ObjectId`] of this map.
    owner: u32,
}

impl<D> Default for ObjectMap<D> {
    fn default() -> Self {
        ObjectMap::new()
    }
}

impl<D> ObjectMap<D> {
    /// An empty map: ids from 1 for the client, from 0xff000000 for the
    /// server. Its objects have owner 0, as on a client.
    pub fn new() -> Self {
        ObjectMap::with_owner(0)
    }

    /// An empty map of the objects of `owner` (on a server, the client's
    /// key): the [`ObjectId`]s it makes have that owner, and it refuses
    /// those of any other.
    pub fn with_owner(owner: u32) -> Self {
        ObjectMap { client: Range::new(1), server: Range::new(SERVER_ID_START), next_serial: 1, owner }
    }

    /// Whose objects the map holds.
    pub fn owner(&self) -> u32 {
        self.owner
    }

    /// The entry `id` names, alive or destroyed but not yet freed. Refused
    /// (`InvalidId`): the null id, an id of another owner, an unknown id,
    /// and an id of another object (serial) or interface than the entry's.
    #[inline]
    pub fn lookup(&self, id: &ObjectId) -> Result<&Object<D>, InvalidId> {
        let owner = self.owner;
        self.get(id.id).filter(|object| names(owner, id, object)).ok_or(InvalidId)
    }

    /// The entry `id` names, as [`ObjectMap::lookup`] finds it, to change it.
    #[inline]
    pub fn lookup_mut(&mut self, id: &ObjectId) -> Result<&mut Object<D>, InvalidId> {
        let owner = self.owner;
        self.get_mut(id.id).filter(|object| names(owner, id, object)).ok_or(InvalidId)
    }

    /// The entry `id` names, as [`ObjectMap::lookup`] finds it, if the
    /// object is alive.
    #[inline]
    pub fn lookup_live(&self, id: &ObjectId) -> Result<&Object<D>, InvalidId> {
        self.lookup(id).and_then(|object| if object.alive { Ok(object) } else { Err(InvalidId) })
    }

    /// The [`ObjectId`] of the entry at protocol id `id`, alive or dead.
    #[inline]
    pub fn object_id(&self, id: u32) -> Option<ObjectId> {
        self.get(id).map(|object| ObjectId::new(id, object.serial, self.owner, object.interface))
    }

    fn range(&self, id: u32) -> Option<&Range<D>> {
        match id {
            0 => None,
            id if id < SERVER_ID_START => Some(&self.client),
            _ => Some(&self.server),
        }
    }

    fn range_mut(&mut self, id: u32) -> Option<&mut Range<D>> {
        match id {
            0 => None,
            id if id < SERVER_ID_START => Some(&mut self.client),
            _ => Some(&mut self.server),
        }
    }

    fn serial(&mut self) -> u32 {
        let serial = self.next_serial;
        self.next_serial = self.next_serial.wrapping_add(1).max(1);
        serial
    }

    /// The object of `id`, alive or destroyed but not yet freed.
    pub fn get(&self, id: u32) -> Option<&Object<D>> {
        let range = self.range(id)?;
        range.slots.get(range.index(id))?.as_ref()
    }

    /// The object of `id`, to change it.
    pub fn get_mut(&mut self, id: u32) -> Option<&mut Object<D>> {
        let range = self.range_mut(id)?;
        let index = range.index(id);
        range.slots.get_mut(index)?.as_mut()
    }

    /// A new object at the lowest free id of the client range (or of the
    /// server range with `server_range`). Gives its id and serial.
    pub fn allocate(&mut self, server_range: bool, interface: &'static Interface, version: u32, data: Option<D>) -> (u32, u32) {
        let serial = self.serial();
        let object = Object { interface, version, data, serial, alive: true };
        let range = if server_range { &mut self.server } else { &mut self.client };
        let id = match range.free.pop() {
            Some(Reverse(id)) => {
                let index = range.index(id);
                range.slots[index] = Some(object);
                id
            }
            None => {
                let id = range.first + range.slots.len() as u32;
                range.slots.push(Some(object));
                id
            }
        };
        (id, serial)
    }

    /// An object at an id the peer chose: the next unused id of its range or
    /// a freed one (a dead object there is replaced). Gives its serial.
    pub fn insert_at(&mut self, id: u32, interface: &'static Interface, version: u32, data: Option<D>) -> Result<u32, MapError> {
        let serial = self.serial();
        let range = self.range_mut(id).ok_or(MapError::InvalidNewId { id })?;
        let index = range.index(id);
        let object = Object { interface, version, data, serial, alive: true };
        let len = range.slots.len();
        match range.slots.get(index) {
            Some(Some(existing)) if existing.alive => return Err(MapError::IdInUse { id }),
            Some(slot) => {
                if slot.is_none() {
                    range.free.retain(|&Reverse(free)| free != id);
                }
                range.slots[index] = Some(object);
            }
            None if index == len => range.slots.push(Some(object)),
            None => return Err(MapError::InvalidNewId { id }),
        }
        Ok(serial)
    }

    /// Marks the object dead; it stays until [`ObjectMap::remove`].
    pub fn kill(&mut self, id: u32) {
        if let Some(object) = self.get_mut(id) {
            object.alive = false;
        }
    }

    /// Frees the id for reuse and gives back what was there.
    pub fn remove(&mut self, id: u32) -> Option<Object<D>> {
        let range = self.range_mut(id)?;
        let index = range.index(id);
        let object = range.slots.get_mut(index)?.take()?;
        if index + 1 == range.slots.len() {
            // Trailing free slots are dropped, so that the next unused id
            // is the lowest free one again.
            range.slots.pop();
            while let Some(None) = range.slots.last() {
                range.slots.pop();
            }
            let len = range.slots.len();
            let first = range.first;
            range.free.retain(|&Reverse(free)| ((free - first) as usize) < len);
        } else {
            range.free.push(Reverse(id));
        }
        Some(object)
    }

    /// Every object, live and dead, with its id.
    pub fn iter(&self) -> impl Iterator<Item = (u32, &Object<D>)> {
        [&self.client, &self.server].into_iter().flat_map(|range| {
            range
                .slots
                .iter()
                .enumerate()
                .filter_map(move |(i, slot)| slot.as_ref().map(|object| (range.first + i as u32, object)))
        })
    }

    /// Entries of the map: live objects and dead ones whose id is not free
    /// yet.
    pub fn len(&self) -> usize {
        // Empty slots below the top of a range are exactly its free ids.
        [&self.client, &self.server].iter().map(|range| range.slots.len() - range.free.len()).sum()
    }

    /// Whether the map has no entry at all.
    pub fn is_empty(&self) -> bool {
        self.len() == 0
    }

    /// Takes out the entry of the highest id (of the server range first),
    /// in constant time: emptying a map entry by entry costs no more than
    /// dropping it, and needs no list of its contents. The memory goes back
    /// as the map empties, a step at a time, so that no single call frees
    /// all of it.
    pub fn pop(&mut self) -> Option<(u32, Object<D>)> {
        /// Unused slots at which the storage shrinks.
        const SHRINK_STEP: usize = 32 * 1024;
        for range in [&mut self.server, &mut self.client] {
            while let Some(slot) = range.slots.pop() {
                if range.slots.capacity() - range.slots.len() >= SHRINK_STEP {
                    range.slots.shrink_to(range.slots.len());
                }
                if let Some(object) = slot {
                    let id = range.first + range.slots.len() as u32;
                    return Some((id, object));
                }
            }
            range.free.clear();
        }
        None
    }

    /// Takes every object out, leaving the map empty.
    pub fn drain(&mut self) -> Vec<(u32, Object<D>)> {
        let mut all = Vec::new();
        for range in [&mut self.client, &mut self.server] {
            let first = range.first;
            all.extend(range.slots.drain(..).enumerate().filter_map(|(i, slot)| slot.map(|o| (first + i as u32, o))));
            range.free.clear();
        }
        all
    }
}

/// Whether `id` names `object`, an entry of a map of `owner`.
#[inline]
fn names<D>(owner: u32, id: &ObjectId, object: &Object<D>) -> bool {
    id.owner == owner && id.names(object.serial, object.interface)
}

#[cfg(test)]
mod tests {
    use super::*;
    use crate::protocol::ANONYMOUS_INTERFACE;

    fn map() -> ObjectMap<()> {
        ObjectMap::new()
    }

    #[test]
    fn allocation_takes_the_lowest_free_id_of_its_range() {
        let mut m = map();
        let ids: Vec<u32> = (0..4).map(|_| m.allocate(false, &ANONYMOUS_INTERFACE, 1, None).0).collect();
        assert_eq!(ids, [1, 2, 3, 4]);
        assert_eq!(m.allocate(true, &ANONYMOUS_INTERFACE, 1, None).0, SERVER_ID_START);
        m.remove(3);
        m.remove(2);
        assert_eq!(m.allocate(false, &ANONYMOUS_INTERFACE, 1, None).0, 2);
        assert_eq!(m.allocate(false, &ANONYMOUS_INTERFACE, 1, None).0, 3);
        assert_eq!(m.allocate(false, &ANONYMOUS_INTERFACE, 1, None).0, 5);
        // Freeing the top ids shrinks the range instead of remembering them.
        m.remove(5);
        m.remove(4);
        assert_eq!(m.allocate(false, &ANONYMOUS_INTERFACE, 1, None).0, 4);
    }

    #[test]
    fn len_counts_live_and_dead_entries_and_pop_empties_from_the_top() {
        let mut m = map();
        for _ in 0..5 {
            m.allocate(false, &ANONYMOUS_INTERFACE, 1, None);
        }
        m.allocate(true, &ANONYMOUS_INTERFACE, 1, None);
        m.kill(2);
        m.remove(3);
        assert_eq!(m.len(), 5, "a dead entry counts, a freed id does not");
        let ids: Vec<u32> = std::iter::from_fn(|| m.pop().map(|(id, _)| id)).collect();
        assert_eq!(ids, [SERVER_ID_START, 5, 4, 2, 1]);
        assert!(m.is_empty());
        assert_eq!(m.allocate(false, &ANONYMOUS_INTERFACE, 1, None).0, 1, "the emptied map starts again at 1");
    }

    #[test]
    fn dead_objects_keep_their_id_until_removed_and_serials_differ() {
        let mut m = map();
        let (id, first) = m.allocate(false, &ANONYMOUS_INTERFACE, 1, None);
        m.kill(id);
        assert!(!m.get(id).unwrap().alive);
        assert_eq!(m.allocate(false, &ANONYMOUS_INTERFACE, 1, None).0, id + 1, "a dead object's id is not free");
        m.remove(id);
        let (again, second) = m.allocate(false, &ANONYMOUS_INTERFACE, 1, None);
        assert_eq!(again, id);
        assert_ne!(first, second);
    }

    #[test]
    fn lookup_checks_owner_id_serial_and_interface() {
        use crate::core::{WL_CALLBACK_INTERFACE, WL_REGISTRY_INTERFACE};
        let mut m: ObjectMap<()> = ObjectMap::with_owner(7);
        let (id, serial) = m.allocate(false, &WL_REGISTRY_INTERFACE, 1, None);
        let good = m.object_id(id).unwrap();
        assert_eq!((good.protocol_id(), good.serial(), good.owner()), (id, serial, 7));
        let cases: &[(&str, ObjectId, bool)] = &[
            ("its own id", good.clone(), true),
            ("the null id", ObjectId::null(), false),
            ("another owner", ObjectId::new(id, serial, 8, &WL_REGISTRY_INTERFACE), false),
            ("an older object of the id", ObjectId::new(id, serial.wrapping_sub(1), 7, &WL_REGISTRY_INTERFACE), false),
            ("another interface", ObjectId::new(id, serial, 7, &WL_CALLBACK_INTERFACE), false),
            ("an unknown id", ObjectId::new(id + 1, serial, 7, &WL_REGISTRY_INTERFACE), false),
        ];
        for (what, object, found) in cases {
            assert_eq!(m.lookup(object).is_ok(), *found, "{what}");
            assert_eq!(m.lookup_mut(object).is_ok(), *found, "{what}");
            assert_eq!(m.lookup_live(object).is_ok(), *found, "{what}");
        }
        m.kill(id);
        assert!(m.lookup(&good).is_ok_and(|o| !o.alive), "a dead object is still found");
        assert_eq!(m.lookup_live(&good).map(|_| ()), Err(InvalidId));
        m.remove(id);
        let (again, _) = m.allocate(false, &WL_REGISTRY_INTERFACE, 1, None);
        assert_eq!(again, id);
        assert_eq!(m.lookup(&good).map(|_| ()), Err(InvalidId), "the id's next object is another one");
        assert_eq!(m.object_id(id + 5), None);
    }

    #[test]
    fn ids_chosen_by_the_peer() {
        let mut m = map();
        assert_eq!(m.insert_at(1, &ANONYMOUS_INTERFACE, 1, None).map(|_| ()), Ok(()));
        let cases: &[(u32, Result<(), MapError>)] = &[
            (3, Err(MapError::InvalidNewId { id: 3 })), // skips 2
            (0, Err(MapError::InvalidNewId { id: 0 })),
            (1, Err(MapError::IdInUse { id: 1 })),
            (2, Ok(())),
            (SERVER_ID_START, Ok(())),
            (SERVER_ID_START + 5, Err(MapError::InvalidNewId { id: SERVER_ID_START + 5 })),
        ];
        for &(id, expected) in cases {
            assert_eq!(m.insert_at(id, &ANONYMOUS_INTERFACE, 1, None).map(|_| ()), expected, "id {id}");
        }
        m.kill(2);
        assert!(m.insert_at(2, &ANONYMOUS_INTERFACE, 1, None).is_ok(), "a dead object is replaced");
        m.insert_at(3, &ANONYMOUS_INTERFACE, 1, None).unwrap();
        m.insert_at(4, &ANONYMOUS_INTERFACE, 1, None).unwrap();
        m.remove(3);
        assert!(m.insert_at(3, &ANONYMOUS_INTERFACE, 1, None).is_ok(), "a freed id may be taken again");
        assert_eq!(m.allocate(false, &ANONYMOUS_INTERFACE, 1, None).0, 5);
    }
}
