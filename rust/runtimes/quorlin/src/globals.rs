//! The registry, kept by the library: the globals the compositor announces,
//! and binding them by interface name with a range of versions.
//!
//! ```ignore
//! let globals = GlobalList::new(&conn)?;
//! let compositor: wl_compositor::WlCompositor = globals.bind(&qh, 1..=6, ())?;
//! ```

use std::ffi::CString;
use std::fmt;
use std::ops::RangeInclusive;
use std::os::unix::io::OwnedFd;
use std::sync::{Arc, Mutex, MutexGuard};
use std::time::{Duration, Instant};

use mernhold::core::{display, registry, WL_REGISTRY_INTERFACE};
use mernhold::protocol::{Argument, Message};
use mernhold::smallvec::smallvec;
use mernhold::{Error, ObjectData, ObjectId};

use crate::{Connection, Dispatch, Proxy, QueueHandle};

/// What [`GlobalList::new_timeout`] waits for, as its timeout names it.
const REGISTRY: &str = "the compositor's globals (wl_registry, then the answer to wl_display.sync)";

/// One global as announced.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct Global {
    pub name: u32,
    pub interface: String,
    pub version: u32,
}

/// Why a global could not be bound.
#[derive(Clone, Debug)]
pub enum BindError {
    /// The compositor announces no global of the interface.
    Missing { interface: &'static str },
    /// The global's version is below the lowest one asked for.
    TooOld { interface: &'static str, version: u32, wanted: RangeInclusive<u32> },
    /// The connection failed.
    Connection(Error),
}

impl fmt::Display for BindError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            BindError::Missing { interface } => write!(f, "the compositor has no {interface} global"),
            BindError::TooOld { interface, version, wanted } => write!(
                f,
                "the compositor's {interface} has version {version}, at least {} is needed",
                wanted.start()
            ),
            BindError::Connection(e) => write!(f, "{e}"),
        }
    }
}

impl std::error::Error for BindError {}

impl From<Error> for BindError {
    fn from(e: Error) -> BindError {
        BindError::Connection(e)
    }
}

/// The globals of the compositor, kept up to date as the registry's events
/// are read.
pub struct GlobalList {
    conn: Connection,
    registry: ObjectId,
    data: Arc<RegistryData>,
}

impl fmt::Debug for GlobalList {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("GlobalList").field("registry", &self.registry).field("globals", &self.contents()).finish()
    }
}

struct RegistryData {
    globals: Mutex<Vec<Global>>,
}

impl RegistryData {
    fn globals(&self) -> MutexGuard<'_, Vec<Global>> {
        self.globals.lock().unwrap_or_else(|poisoned| poisoned.into_inner())
    }
}

impl ObjectData for RegistryData {
    fn data_as_any(&self) -> &dyn std::any::Any {
        self
    }

    fn event(self: Arc<Self>, msg: Message<ObjectId, OwnedFd>) {
        let mut globals = self.globals();
        match (msg.opcode, &msg.args[..]) {
            (registry::EVT_GLOBAL, [Argument::Uint(name), Argument::Str(Some(interface)), Argument::Uint(version)]) => {
                let interface = interface.to_string_lossy().into_owned();
                globals.push(Global { name: *name, interface, version: *version });
            }
            (registry::EVT_GLOBAL_REMOVE, [Argument::Uint(name)]) => globals.retain(|g| g.name != *name),
            _ => {}
        }
    }
}

impl GlobalList {
    /// Creates a registry and waits for one round trip, after which every
    /// global of the compositor has been announced. Blocks as long as the
    /// compositor does not answer: see [`GlobalList::new_timeout`].
    pub fn new(conn: &Connection) -> Result<GlobalList, Error> {
        GlobalList::new_until(conn, None)
    }

    /// [`GlobalList::new`], waiting `timeout` at most for the compositor's
    /// answer: [`Error::Timeout`] (naming the registry) when it has not come.
    pub fn new_timeout(conn: &Connection, timeout: Duration) -> Result<GlobalList, Error> {
        GlobalList::new_until(conn, Some(Instant::now() + timeout)).map_err(|e| match e {
            Error::Timeout { .. } => Error::Timeout { waited_for: REGISTRY, after: timeout },
            other => other,
        })
    }

    fn new_until(conn: &Connection, deadline: Option<Instant>) -> Result<GlobalList, Error> {
        let data = Arc::new(RegistryData { globals: Mutex::new(Vec::new()) });
        let msg = Message {
            sender_id: conn.backend().display_id(),
            opcode: display::REQ_GET_REGISTRY,
            args: smallvec![Argument::NewId(ObjectId::null())],
        };
        let registry = conn.send_raw(msg, Some(data.clone()), Some((&WL_REGISTRY_INTERFACE, 1)))?;
        conn.roundtrip_until(deadline)?;
        Ok(GlobalList { conn: conn.clone(), registry, data })
    }

    /// The globals, in the order announced.
    pub fn contents(&self) -> Vec<Global> {
        self.data.globals().clone()
    }

    /// The registry object.
    pub fn registry(&self) -> ObjectId {
        self.registry.clone()
    }

    /// Binds the first global of `I`'s interface at the highest version in
    /// `versions` that both the global and the generated code have.
    pub fn bind<I, U, D>(&self, qh: &QueueHandle<D>, versions: RangeInclusive<u32>, udata: U) -> Result<I, BindError>
    where
        I: Proxy + 'static,
        U: Send + Sync + 'static,
        D: Dispatch<I, U> + 'static,
    {
        let interface = I::interface();
        let global = self
            .data
            .globals()
            .iter()
            .find(|g| g.interface == interface.name)
            .cloned()
            .ok_or(BindError::Missing { interface: interface.name })?;
        let version = global.version.min(*versions.end()).min(interface.version);
        if version < *versions.start() || version == 0 {
            return Err(BindError::TooOld { interface: interface.name, version: global.version, wanted: versions });
        }
        let name = CString::new(interface.name).map_err(|_| BindError::Missing { interface: interface.name })?;
        let msg = Message {
            sender_id: self.registry.clone(),
            opcode: registry::REQ_BIND,
            args: smallvec![
                Argument::Uint(global.name),
                Argument::Str(Some(Box::new(name))),
                Argument::Uint(version),
                Argument::NewId(ObjectId::null()),
            ],
        };
        let id = self.conn.send_raw(msg, Some(qh.make_data::<I, U>(udata)), Some((interface, version)))?;
        I::from_id(&self.conn, id).map_err(|_| {
            BindError::Connection(Error::Request { object: interface.name.into(), reason: "bound object has another type".into() })
        })
    }
}
