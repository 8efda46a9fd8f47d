//! The weak handles that both sides and both backends hand out.
//!
//! - [`WeakRef`]: the weak counterpart of a strong handle ([`Shared`]):
//!   a client's `Backend` (as `WeakBackend`) and a server's `Handle` (as
//!   `WeakHandle`), on the wire backend and on the C one. Every proxy and
//!   resource holds one and upgrades it for each request or event it sends.
//! - [`WeakObject`]: a weak reference to one object of a connection or
//!   display, the `Weak<I>` of the client and the server library; each
//!   library says how it makes its object type again ([`Upgrade`]).

use std::fmt;
use std::marker::PhantomData;
use std::sync::{Arc, Weak};

use crate::{InvalidId, ObjectId};

/// A strong handle to a connection's or a display's state: one `Arc` of it,
/// cloned for each holder. Implemented by the backends' `Backend` and
/// `Handle`, whose weak handles are [`WeakRef`]s.
pub trait Shared: Sized {
    /// The state behind the handle.
    type State;
    /// What `Debug` calls the weak handle (`WeakBackend`, `WeakHandle`).
    const WEAK_NAME: &'static str;
    /// The handle of `state`.
    fn from_state(state: Arc<Self::State>) -> Self;
    /// The state the handle holds.
    fn state(&self) -> &Arc<Self::State>;
}

/// A weak handle to the state of a [`Shared`] handle `H`: it does not keep
/// the connection or display alive, and gives `H` back while something else
/// does.
pub struct WeakRef<H: Shared> {
    state: Weak<H::State>,
}

impl<H: Shared> WeakRef<H> {
    /// A weak handle that never upgrades.
    pub fn new() -> Self {
        WeakRef { state: Weak::new() }
    }

    /// The weak handle of `handle`.
    pub fn of(handle: &H) -> Self {
        WeakRef { state: Arc::downgrade(handle.state()) }
    }

    /// The strong handle, while another one keeps the state.
    #[inline]
    pub fn upgrade(&self) -> Option<H> {
        self.state.upgrade().map(H::from_state)
    }
}

impl<H: Shared> Clone for WeakRef<H> {
    fn clone(&self) -> Self {
        WeakRef { state: self.state.clone() }
    }
}

impl<H: Shared> Default for WeakRef<H> {
    fn default() -> Self {
        WeakRef::new()
    }
}

impl<H: Shared> fmt::Debug for WeakRef<H> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{} {{ at: {:p} }}", H::WEAK_NAME, self.state.as_ptr())
    }
}

/// Defines a backend's strong handle: a struct `$handle` holding an
/// `Arc<$state>` in its field `inner`, cloned for each holder, equal to its
/// clones alone, with `downgrade()`, shown by `Debug` as
/// `$handle { at: 0x… }`; and its weak handle `$weak`, a [`WeakRef`] that
/// `Debug` calls by that name.
///
/// ```ignore
/// shared_handle! {
///     /// A connection.
///     pub struct Backend(Inner);
///     /// A weak handle to a [`Backend`].
///     pub type WeakBackend;
/// }
/// ```
macro_rules! shared_handle {
    (
        $(#[$meta:meta])* pub struct $handle:ident($state:ty);
        $(#[$weak_meta:meta])* pub type $weak:ident;
    ) => {
        $(#[$meta])*
        #[derive(Clone)]
        pub struct $handle {
            inner: ::std::sync::Arc<$state>,
        }

        $(#[$weak_meta])*
        pub type $weak = $crate::weak::WeakRef<$handle>;

        impl $crate::weak::Shared for $handle {
            type State = $state;
            const WEAK_NAME: &'static str = stringify!($weak);
            fn from_state(inner: ::std::sync::Arc<$state>) -> $handle {
                $handle { inner }
            }
            fn state(&self) -> &::std::sync::Arc<$state> {
                &self.inner
            }
        }

        impl PartialEq for $handle {
            fn eq(&self, other: &$handle) -> bool {
                ::std::sync::Arc::ptr_eq(&self.inner, &other.inner)
            }
        }

        impl ::std::fmt::Debug for $handle {
            fn fmt(&self, f: &mut ::std::fmt::Formatter<'_>) -> ::std::fmt::Result {
                write!(f, "{} {{ at: {:p} }}", stringify!($handle), ::std::sync::Arc::as_ptr(&self.inner))
            }
        }

        impl $handle {
            #[doc = concat!("A [`", stringify!($weak), "`], which does not keep this handle's state alive.")]
            pub fn downgrade(&self) -> $weak {
                $crate::weak::WeakRef::of(self)
            }
        }
    };
}
pub(crate) use shared_handle;

/// A weak handle that gives its strong handle back while an object lives:
/// the weak handles of a connection (`WeakBackend`) and of a display
/// (`WeakHandle`).
pub trait Live: Clone {
    /// The strong handle.
    type Strong;
    /// The strong handle, while it exists and knows `id` as a live object.
    fn upgrade_live(&self, id: &ObjectId) -> Option<Self::Strong>;
}

impl Live for crate::WeakBackend {
    type Strong = crate::Backend;
    fn upgrade_live(&self, id: &ObjectId) -> Option<crate::Backend> {
        self.upgrade().filter(|backend| backend.object_info(id).is_ok_and(|info| info.alive))
    }
}

impl Live for crate::WeakHandle {
    type Strong = crate::Handle;
    fn upgrade_live(&self, id: &ObjectId) -> Option<crate::Handle> {
        self.upgrade().filter(|handle| handle.object_info(id).is_ok_and(|info| info.alive))
    }
}

/// Which side a [`WeakObject`] belongs to, and the weak handle it keeps of
/// its connection or display. The client library's proxies and the server
/// library's resources are the two sides.
pub trait Side {
    /// The weak handle of the connection or display.
    type WeakHandle: Live;
}

/// How a [`Side`] makes an object of type `I` again from its id, on the
/// strong handle of its connection or display.
pub trait Upgrade<I>: Side {
    /// The live object `id` as an `I`.
    fn from_live(handle: <Self::WeakHandle as Live>::Strong, id: ObjectId) -> Result<I, InvalidId>;
}

/// A weak reference to one object of type `I` of side `S`: its id and a
/// weak handle of its connection or display. It does not keep the object
/// usable: [`WeakObject::upgrade`] fails once the object is destroyed.
/// Two weak references are equal when their ids are.
pub struct WeakObject<I, S: Side> {
    id: ObjectId,
    handle: S::WeakHandle,
    _object: PhantomData<fn() -> I>,
}

impl<I, S: Side> WeakObject<I, S> {
    /// A weak reference to object `id` of the connection or display behind
    /// `handle`.
    pub fn new(id: ObjectId, handle: S::WeakHandle) -> Self {
        WeakObject { id, handle, _object: PhantomData }
    }

    /// The identity of the object referred to.
    pub fn id(&self) -> ObjectId {
        self.id.clone()
    }

    /// The weak handle of the object's connection or display.
    pub fn handle(&self) -> &S::WeakHandle {
        &self.handle
    }
}

impl<I, S: Upgrade<I>> WeakObject<I, S> {
    /// The object again, while it lives; `InvalidId` once it was destroyed
    /// or its connection or display is gone.
    pub fn upgrade(&self) -> Result<I, InvalidId> {
        let handle = self.handle.upgrade_live(&self.id).ok_or(InvalidId)?;
        S::from_live(handle, self.id.clone())
    }
}

impl<I, S: Side> Clone for WeakObject<I, S> {
    fn clone(&self) -> Self {
        WeakObject { id: self.id.clone(), handle: self.handle.clone(), _object: PhantomData }
    }
}

impl<I, S: Side> fmt::Debug for WeakObject<I, S> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "Weak({})", self.id)
    }
}

impl<I, S: Side> PartialEq for WeakObject<I, S> {
    fn eq(&self, other: &Self) -> bool {
        self.id == other.id
    }
}

#[cfg(test)]
mod tests {
    use super::*;
    use crate::protocol::ANONYMOUS_INTERFACE;

    shared_handle! {
        /// A stand-in strong handle over a counter.
        pub struct Counter(u32);
        /// Its weak handle.
        pub type WeakCounter;
    }

    /// Objects are their protocol ids, alive below the counter's value.
    impl Live for WeakCounter {
        type Strong = Counter;
        fn upgrade_live(&self, id: &ObjectId) -> Option<Counter> {
            self.upgrade().filter(|counter| id.protocol_id() < *counter.inner)
        }
    }

    /// A side whose objects are their protocol ids.
    struct Ids;

    impl Side for Ids {
        type WeakHandle = WeakCounter;
    }

    impl Upgrade<u32> for Ids {
        fn from_live(_: Counter, id: ObjectId) -> Result<u32, InvalidId> {
            Ok(id.protocol_id())
        }
    }

    #[test]
    fn weak_handles_upgrade_while_a_strong_one_lives() {
        let strong = Counter { inner: Arc::new(7) };
        let weak = WeakRef::of(&strong);
        assert_eq!(weak.clone().upgrade().map(|c| *c.inner), Some(7));
        assert!(format!("{weak:?}").starts_with("WeakCounter { at: 0x"));
        assert!(format!("{strong:?}").starts_with("Counter { at: 0x"));
        assert!(weak.upgrade().unwrap() == strong && strong.downgrade().upgrade().unwrap() == strong);
        assert!(Counter { inner: Arc::new(7) } != strong);
        assert!(WeakRef::<Counter>::new().upgrade().is_none());
        assert!(WeakRef::<Counter>::default().upgrade().is_none());
        drop(strong);
        assert!(weak.upgrade().is_none());
    }

    #[test]
    fn weak_objects_compare_by_id_and_upgrade_through_their_side() {
        let strong = Counter { inner: Arc::new(5) };
        let id = |n| ObjectId::new(n, 1, 0, &ANONYMOUS_INTERFACE);
        let three = WeakObject::<u32, Ids>::new(id(3), WeakRef::of(&strong));
        let nine = WeakObject::<u32, Ids>::new(id(9), WeakRef::of(&strong));
        assert_eq!(three.upgrade(), Ok(3));
        assert_eq!(nine.upgrade(), Err(InvalidId));
        assert_eq!(three.clone(), three);
        assert_ne!(three, nine);
        assert_eq!(three.id(), id(3));
        assert!(three.handle().upgrade().is_some());
        assert_eq!(format!("{three:?}"), format!("Weak({})", id(3)));
        drop(strong);
        assert_eq!(three.upgrade(), Err(InvalidId));
    }
}
