//! Wayland client library for the code that wlgen generates.
//!
//! A [`Connection`] is the socket to a compositor. Objects are proxies of
//! the generated types; their events go to the [`EventQueue`] whose
//! [`QueueHandle`] made their user data, and each event reaches the state's
//! [`Dispatch`] implementation for the proxy type and user-data type of its
//! object:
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
//! # tavisk::ignore_requests!(Comp: srv::wl_surface::WlSurface, srv::wl_region::WlRegion);
//! # fn start_compositor() {
//! #     use std::os::fd::IntoRawFd;
//! #     let mut display = tavisk::Display::<Comp>::new().unwrap();
//! #     display.handle().create_global::<Comp, srv::wl_compositor::WlCompositor, ()>(5, ());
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
//! use quorlin::globals::GlobalList;
//! use quorlin::{Connection, Dispatch, Proxy, QueueHandle};
//! use std::time::Duration;
//! use wl_compositor::WlCompositor;
//! use wl_surface::WlSurface;
//!
//! #[derive(Default)]
//! struct State {
//!     entered: u32,
//! }
//!
//! // The surface's events, with the user data it was made with.
//! impl Dispatch<WlSurface, &'static str> for State {
//!     fn event(state: &mut State, _: &WlSurface, event: wl_surface::Event, _: &&'static str, _: &Connection, _: &QueueHandle<State>) {
//!         if let wl_surface::Event::Enter { .. } = event {
//!             state.entered += 1;
//!         }
//!     }
//! }
//! // wl_compositor has no events.
//! quorlin::ignore_events!(State: WlCompositor);
//!
//! let conn = Connection::connect_to_env()?;
//! let mut queue = conn.new_event_queue::<State>();
//! let qh = queue.handle();
//! let globals = GlobalList::new_timeout(&conn, Duration::from_secs(5))?;
//! let compositor: WlCompositor = globals.bind(&qh, 1..=5, ())?;
//! let surface = compositor.create_surface(&qh, "main window");
//! surface.commit();
//! let mut state = State::default();
//! queue.roundtrip(&mut state)?; // every event sent before the answer is dispatched
//! assert_eq!(surface.data::<&str>(), Some(&"main window"));
//! # Ok(())
//! # }
//! ```
#![deny(unsafe_op_in_unsafe_fn)]
#![warn(missing_docs)]

use std::fmt;
use std::os::unix::io::{BorrowedFd, OwnedFd};
use std::sync::Arc;

pub use mernhold as backend;
pub use mernhold::{DispatchError, Error, InvalidId, MalformedReason, ObjectId, ObjectInfo, ProtocolError, RequestError};

mod connection;
pub mod globals;
mod queue;
mod wait;

pub use connection::{ConnectError, Connection};
pub use mernhold::ReadEventsGuard;
pub use queue::{Dispatch, EventQueue, QueueHandle, QueueProxyData};

use backend::protocol::{Interface, Message};
use backend::{Backend, ObjectData, WeakBackend};

/// A protocol object on the client side, as generated code implements it.
pub trait Proxy: Clone + fmt::Debug + Sized {
    /// The requests this interface sends; fd arguments borrow for `'request`.
    type Request<'request>;
    /// The events this interface receives.
    type Event;

    /// The interface's descriptor.
    fn interface() -> &'static Interface;
    /// The object's identity (the null id for an inert proxy).
    fn id(&self) -> ObjectId;
    /// The version the object was made with.
    fn version(&self) -> u32;
    /// The user data given when the object was created, if it is a `U`.
    fn data<U: Send + Sync + 'static>(&self) -> Option<&U>;
    /// The object's data as the library keeps it (user data and queue).
    fn object_data(&self) -> Option<&Arc<dyn ObjectData>>;
    /// The connection the object belongs to.
    fn backend(&self) -> &WeakBackend;
    /// Sends a request that creates no object; `InvalidId` when it cannot be sent (the next dispatch says why).
    fn send_request(&self, req: Self::Request<'_>) -> Result<(), InvalidId>;
    /// Sends a request that creates an object of type `I` with `data`, and gives its proxy.
    fn send_constructor<I: Proxy>(&self, req: Self::Request<'_>, data: Arc<dyn ObjectData>) -> Result<I, InvalidId>;
    /// The proxy of an existing object of this interface.
    fn from_id(conn: &Connection, id: ObjectId) -> Result<Self, InvalidId>;
    /// A proxy that refers to no object.
    fn inert(backend: WeakBackend) -> Self;
    /// Decodes an event record for this interface (generated).
    fn parse_event(conn: &Connection, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Event), DispatchError>;
    /// Encodes a request into its record, with the interface and version of the object it creates, if any (generated).
    #[allow(clippy::type_complexity)]
    fn write_request<'a>(
        &self,
        conn: &Connection,
        msg: Self::Request<'a>,
    ) -> Result<(Message<ObjectId, BorrowedFd<'a>>, Option<(&'static Interface, u32)>), InvalidId>;

    /// Whether the object exists and was not destroyed.
    fn is_alive(&self) -> bool {
        let Some(backend) = self.backend().upgrade() else { return false };
        backend.object_info(&self.id()).map(|info| info.alive).unwrap_or(false)
    }

    /// The object's `wl_proxy *` (what `wl_egl_window_create` or Vulkan's
    /// Wayland surfaces take); null for a dead or inert proxy. Valid until
    /// the object is destroyed.
    #[cfg(feature = "c-backend")]
    fn proxy_ptr(&self) -> *mut std::ffi::c_void {
        self.backend().upgrade().and_then(|b| b.proxy_ptr(&self.id()).ok()).unwrap_or(std::ptr::null_mut())
    }

    /// A weak reference, which does not keep the proxy usable after the object is destroyed.
    fn downgrade(&self) -> Weak<Self> {
        Weak::new(self.id(), self.backend().clone())
    }
}

/// A weak reference to a proxy ([`Proxy::downgrade`]): its id and a weak
/// handle of its connection. `upgrade()` gives the proxy again while its
/// object lives; `id()` its identity.
pub type Weak<I> = backend::weak::WeakObject<I, ProxySide>;

/// The client side of [`Weak`]: a proxy is made again from its id on its
/// connection.
#[derive(Debug)]
pub enum ProxySide {}

impl backend::weak::Side for ProxySide {
    type WeakHandle = WeakBackend;
}

impl<I: Proxy> backend::weak::Upgrade<I> for ProxySide {
    fn from_live(backend: Backend, id: ObjectId) -> Result<I, InvalidId> {
        I::from_id(&Connection::from_backend(backend), id)
    }
}

/// Implements, for a state type, a [`Dispatch`] that ignores every event of
/// each listed proxy type: for interfaces without events (`wl_compositor`,
/// `wl_shm_pool`, `wl_region`) or whose events a program does not need.
/// The user data is `()` unless given after `=>`.
///
/// ```
/// # mod protocol {
/// #     use quorlin;
/// #     wlgen_macros::generate_interfaces!("../../../tests/protocols/wayland.xml");
/// #     wlgen_macros::generate_client_code!("../../../tests/protocols/wayland.xml");
/// # }
/// # use protocol::*;
/// use wl_compositor::WlCompositor;
/// struct State;
/// quorlin::ignore_events!(State: WlCompositor, wl_region::WlRegion => u32);
/// ```
///
/// An event that creates an object has no user data for it here, so it
/// ends the connection with an error that names the object: such
/// interfaces need a [`Dispatch`] of their own with
/// [`Dispatch::event_created_child`].
#[macro_export]
macro_rules! ignore_events {
    (@one $state:ty, $proxy:ty) => {
        $crate::ignore_events!(@one $state, $proxy, ());
    };
    (@one $state:ty, $proxy:ty, $udata:ty) => {
        impl $crate::Dispatch<$proxy, $udata> for $state {
            fn event(
                _: &mut Self,
                _: &$proxy,
                _: <$proxy as $crate::Proxy>::Event,
                _: &$udata,
                _: &$crate::Connection,
                _: &$crate::QueueHandle<Self>,
            ) {
            }
        }
    };
    ($state:ty: $($proxy:ty $(=> $udata:ty)?),+ $(,)?) => {
        $( $crate::ignore_events!(@one $state, $proxy $(, $udata)?); )+
    };
}

/// The handling of events of objects of type `I` with user data `U` by a
/// reusable component, inside any program's state type `State`.
///
/// A component (an output tracker, a buffer pool, a seat helper) gives its
/// objects user data of a type of its own and implements this trait on
/// itself, generically over the program's state: it reaches its own part
/// of that state through a bound such as `State: AsMut<Self>`. The program
/// then routes those objects' events to it with [`delegate_dispatch!`],
/// which implements [`Dispatch`] for the state type. (A generic
/// `impl<State> Dispatch<I, U> for State` is what the orphan rule forbids a
/// component crate to write; this trait is implemented on the component's
/// own type, which it may.)
///
/// ```
/// # mod protocol {
/// #     use quorlin;
/// #     wlgen_macros::generate_interfaces!("../../../tests/protocols/wayland.xml");
/// #     wlgen_macros::generate_client_code!("../../../tests/protocols/wayland.xml");
/// # }
/// # use protocol::*;
/// use quorlin::{Connection, DelegateDispatch, QueueHandle};
/// use wl_output::{Event, WlOutput};
///
/// /// Counts the `done` events of the outputs it made.
/// #[derive(Default)]
/// pub struct Outputs { pub done: usize }
/// /// The user data of its outputs.
/// pub struct OutputData;
///
/// impl<State: AsMut<Outputs>> DelegateDispatch<WlOutput, OutputData, State> for Outputs {
///     fn event(state: &mut State, _: &WlOutput, event: Event, _: &OutputData, _: &Connection, _: &QueueHandle<State>) {
///         if let Event::Done = event {
///             state.as_mut().done += 1;
///         }
///     }
/// }
///
/// // The program: its state holds the component and lends it out.
/// struct App { outputs: Outputs }
/// impl AsMut<Outputs> for App {
///     fn as_mut(&mut self) -> &mut Outputs { &mut self.outputs }
/// }
/// quorlin::delegate_dispatch!(App: [WlOutput => OutputData] => Outputs);
/// ```
pub trait DelegateDispatch<I: Proxy, U, State> {
    /// One event of `proxy`, as [`Dispatch::event`].
    fn event(state: &mut State, proxy: &I, event: I::Event, data: &U, conn: &Connection, qh: &QueueHandle<State>);

    /// The user data of an object that event `opcode` creates, as
    /// [`Dispatch::event_created_child`].
    fn event_created_child(_opcode: u16, _qh: &QueueHandle<State>) -> Option<Arc<dyn ObjectData>> {
        None
    }
}

/// Implements [`Dispatch`] for a state type by handing the events of the
/// listed proxy and user-data types to a component's
/// [`DelegateDispatch`]:
/// `delegate_dispatch!(State: [WlOutput => OutputData, WlShm => ShmData] => Component)`.
#[macro_export]
macro_rules! delegate_dispatch {
    ($state:ty: [$($proxy:ty => $udata:ty),+ $(,)?] => $component:ty) => {
        $(
            impl $crate::Dispatch<$proxy, $udata> for $state {
                fn event(
                    state: &mut Self,
                    proxy: &$proxy,
                    event: <$proxy as $crate::Proxy>::Event,
                    data: &$udata,
                    conn: &$crate::Connection,
                    qh: &$crate::QueueHandle<Self>,
                ) {
                    <$component as $crate::DelegateDispatch<$proxy, $udata, Self>>::event(state, proxy, event, data, conn, qh)
                }

                fn event_created_child(
                    opcode: u16,
                    qh: &$crate::QueueHandle<Self>,
                ) -> ::std::option::Option<::std::sync::Arc<dyn $crate::backend::ObjectData>> {
                    <$component as $crate::DelegateDispatch<$proxy, $udata, Self>>::event_created_child(opcode, qh)
                }
            }
        )+
    };
}
