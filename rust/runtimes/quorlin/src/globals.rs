//! The registry, kept by the library: the globals the compositor announces,
//! and binding them by interface name with a range of versions.
//!
//! ```
//! # mod protocol {
//! #     use quorlin;
//! #     wlgen_macros::generate_interfaces!("../../../tests/protocols/wayland.xml");
//! #     wlgen_macros::generate_client_code!("../../../tests/protocols/wayland.xml");
//! # }
//! # mod srv {
//! #     use tavisk;
//! #     wlgen_macros::generate_interfaces!("../../../tests/protocols/wayland.xml");
//! #     wlgen_macros::generate_server_code!("../../../tests/protocols/wayland.xml");
//! # }
//! # use protocol::*;
//! # // A compositor with wl_compositor in this process; its socket is handed
//! # // over through WAYLAND_SOCKET, as a parent process would.
//! # struct Comp;
//! # impl tavisk::GlobalDispatch<srv::wl_compositor::WlCompositor, ()> for Comp {
//! #     fn bind(_: &mut Self, _: &tavisk::DisplayHandle, _: &tavisk::Client, new: tavisk::New<srv::wl_compositor::WlCompositor>, _: &(), init: &mut tavisk::DataInit<'_, Self>) { init.init(new, ()); }
//! # }
//! # impl tavisk::Dispatch<srv::wl_compositor::WlCompositor, ()> for Comp {
//! #     fn request(_: &mut Self, _: &tavisk::Client, _: &srv::wl_compositor::WlCompositor, request: srv::wl_compositor::Request, _: &(), _: &tavisk::DisplayHandle, init: &mut tavisk::DataInit<'_, Self>) {
//! #         match request {
//! #             srv::wl_compositor::Request::CreateSurface { id } => { init.init(id, ()); }
//! #             srv::wl_compositor::Request::CreateRegion { id } => { init.init(id, ()); }
//! #             _ => {}
//! #         }
//! #     }
//! # }
//! # tavisk::ignore_requests!(Comp: srv::wl_surface::WlSurface, srv::wl_region::WlRegion, srv::wl_output::WlOutput);
//! # impl tavisk::GlobalDispatch<srv::wl_output::WlOutput, ()> for Comp {
//! #     fn bind(_: &mut Self, _: &tavisk::DisplayHandle, _: &tavisk::Client, new: tavisk::New<srv::wl_output::WlOutput>, _: &(), init: &mut tavisk::DataInit<'_, Self>) { init.init(new, ()); }
//! # }
//! # fn start_compositor() {
//! #     use std::os::fd::IntoRawFd;
//! #     let mut display = tavisk::Display::<Comp>::new().unwrap();
//! #     display.handle().create_global::<Comp, srv::wl_compositor::WlCompositor, ()>(5, ());
//! #     for _ in 0..2 {
//! #         display.handle().create_global::<Comp, srv::wl_output::WlOutput, ()>(4, ());
//! #     }
//! #     let (_, stream) = display.handle().insert_client_pair(std::sync::Arc::new(())).unwrap();
//! #     std::env::set_var("WAYLAND_SOCKET", stream.into_raw_fd().to_string());
//! #     std::thread::spawn(move || loop {
//! #         display.wait(None).unwrap();
//! #         display.dispatch_clients(&mut Comp).unwrap();
//! #         display.flush_clients();
//! #     });
//! # }
//! # fn main() -> Result<(), Box<dyn std::error::Error>> {
//! # start_compositor();
//! use quorlin::globals::{BindError, GlobalList};
//! use quorlin::{Connection, Proxy};
//! use wl_compositor::WlCompositor;
//!
//! struct State;
//! quorlin::ignore_events!(State: WlCompositor, wl_shm::WlShm, wl_output::WlOutput => u32);
//!
//! let conn = Connection::connect_to_env()?;
//! let queue = conn.new_event_queue::<State>();
//! let globals = GlobalList::new(&conn)?;
//! assert!(globals.contents().iter().any(|g| g.interface == "wl_compositor" && g.version == 5));
//! // The highest version both sides have, within the range asked for.
//! let compositor: WlCompositor = globals.bind(&queue.handle(), 1..=6, ())?;
//! assert_eq!(compositor.version(), 5);
//! // A global the compositor does not have, or has only in an older version.
//! let missing = globals.bind::<wl_shm::WlShm, _, _>(&queue.handle(), 1..=1, ());
//! assert!(matches!(missing, Err(BindError::Missing { interface: "wl_shm" })));
//! let old = globals.bind::<WlCompositor, _, _>(&queue.handle(), 6..=6, ());
//! assert!(matches!(old, Err(BindError::TooOld { version: 5, .. })));
//! // Every output, each with its global's name as user data.
//! let outputs: Vec<wl_output::WlOutput> = globals.bind_all(&queue.handle(), 1..=4, |global| global.name)?;
//! assert_eq!(outputs.len(), 2);
//! assert!(outputs.iter().all(|o| o.version() == 4 && o.data::<u32>().is_some()));
//! # Ok(())
//! # }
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
    /// The global's name: the number a bind names it by.
    pub name: u32,
    /// Its interface.
    pub interface: String,
    /// The highest version the compositor offers.
    pub version: u32,
}

/// Why a global could not be bound.
#[derive(Clone, Debug)]
#[non_exhaustive]
pub enum BindError {
    /// The compositor announces no global of the interface.
    Missing {
        /// The interface asked for.
        interface: &'static str,
    },
    /// The global's version is below the lowest one asked for.
    TooOld {
        /// The interface asked for.
        interface: &'static str,
        /// The version the compositor offers.
        version: u32,
        /// The versions asked for.
        wanted: RangeInclusive<u32>,
    },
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

impl std::error::Error for BindError {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            BindError::Connection(e) => e.source(),
            _ => None,
        }
    }
}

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
        self.bind_global(qh, &global, versions, udata)
    }

    /// Binds every global of `I`'s interface (every output, every seat), in
    /// the order announced, each as [`GlobalList::bind`] would and with the
    /// user data `udata` makes for it. Globals older than the lowest version
    /// asked for are passed over; none at all is an empty list.
    pub fn bind_all<I, U, D>(
        &self,
        qh: &QueueHandle<D>,
        versions: RangeInclusive<u32>,
        mut udata: impl FnMut(&Global) -> U,
    ) -> Result<Vec<I>, BindError>
    where
        I: Proxy + 'static,
        U: Send + Sync + 'static,
        D: Dispatch<I, U> + 'static,
    {
        let interface = I::interface();
        let globals: Vec<Global> = self.data.globals().iter().filter(|g| g.interface == interface.name).cloned().collect();
        let mut bound = Vec::with_capacity(globals.len());
        for global in &globals {
            match self.bind_global(qh, global, versions.clone(), udata(global)) {
                Ok(proxy) => bound.push(proxy),
                Err(BindError::TooOld { .. }) => {}
                Err(e) => return Err(e),
            }
        }
        Ok(bound)
    }

    fn bind_global<I, U, D>(&self, qh: &QueueHandle<D>, global: &Global, versions: RangeInclusive<u32>, udata: U) -> Result<I, BindError>
    where
        I: Proxy + 'static,
        U: Send + Sync + 'static,
        D: Dispatch<I, U> + 'static,
    {
        let interface = I::interface();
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
