//! The core protocol's generated code on both ends of one connection. The
//! libraries serve `wl_display` and `wl_registry` themselves (the server has
//! no display module and leaves the registry's requests to its runtime);
//! what they send is decoded by the generated client code, and everything
//! else goes through the generated methods and decoders on both sides.

mod support;

use std::os::unix::io::AsFd;

use support::{assert_same_file, message, string_arg, temp_file, Argument, Connection, DataInit, DisplayHandle, New, ObjectId, Proxy, QueueHandle, Resource, WEnum, Wire};
use wlgen_roundtrip_test::wayland::{client as c, server as s};

/// What the server's `Dispatch` implementations got, in order.
#[allow(dead_code)] // read through Debug when a test finds an unexpected one
#[derive(Debug)]
enum Got {
    Compositor(s::wl_compositor::WlCompositor, s::wl_compositor::Request),
    Surface(s::wl_surface::WlSurface, s::wl_surface::Request),
    Seat(s::wl_seat::WlSeat, s::wl_seat::Request),
}

/// Server state: each bind and request recorded, new objects given `()`.
#[derive(Default)]
struct Server {
    bound: Vec<ObjectId>,
    got: Vec<Got>,
}

impl<I: Resource + 'static> tavisk::GlobalDispatch<I, ()> for Server
where
    Server: tavisk::Dispatch<I, ()>,
{
    fn bind(state: &mut Self, _: &DisplayHandle, _: &tavisk::Client, resource: New<I>, _: &(), init: &mut DataInit<'_, Self>) {
        state.bound.push(init.init(resource, ()).id());
    }
}

/// `Dispatch` for `$resource` with `()`, recording its requests as `$variant`
/// after initialising the new objects of the listed requests.
macro_rules! server_dispatch {
    ($resource:ty, $module:ident, $variant:ident $(, $request:ident { $field:ident })*) => {
        impl tavisk::Dispatch<$resource, ()> for Server {
            fn request(state: &mut Self, _: &tavisk::Client, resource: &$resource, request: s::$module::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, Self>) {
                let request = match request {
                    $(s::$module::Request::$request { $field } => s::$module::Request::$request { $field: New::wrap(init.init($field, ())) },)*
                    other => other,
                };
                state.got.push(Got::$variant(resource.clone(), request));
            }
        }
    };
}

server_dispatch!(s::wl_compositor::WlCompositor, wl_compositor, Compositor, CreateSurface { id });
server_dispatch!(s::wl_surface::WlSurface, wl_surface, Surface, Frame { callback });
server_dispatch!(s::wl_seat::WlSeat, wl_seat, Seat, GetKeyboard { id });

impl tavisk::Dispatch<s::wl_callback::WlCallback, ()> for Server {
    fn request(_: &mut Self, _: &tavisk::Client, _: &s::wl_callback::WlCallback, _: s::wl_callback::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, Self>) {}
}

impl tavisk::Dispatch<s::wl_keyboard::WlKeyboard, ()> for Server {
    fn request(_: &mut Self, _: &tavisk::Client, _: &s::wl_keyboard::WlKeyboard, _: s::wl_keyboard::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, Self>) {}
}

/// What the client's `Dispatch` implementations got, in order.
#[derive(Debug)]
enum Rec {
    Registry(c::wl_registry::Event),
    Callback(c::wl_callback::WlCallback, c::wl_callback::Event),
    Keyboard(c::wl_keyboard::WlKeyboard, c::wl_keyboard::Event),
}

#[derive(Default)]
struct Client {
    got: Vec<Rec>,
}

impl quorlin::Dispatch<c::wl_registry::WlRegistry, ()> for Client {
    fn event(state: &mut Self, _: &c::wl_registry::WlRegistry, event: c::wl_registry::Event, _: &(), _: &Connection, _: &QueueHandle<Self>) {
        state.got.push(Rec::Registry(event));
    }
}

impl quorlin::Dispatch<c::wl_callback::WlCallback, ()> for Client {
    fn event(state: &mut Self, proxy: &c::wl_callback::WlCallback, event: c::wl_callback::Event, _: &(), _: &Connection, _: &QueueHandle<Self>) {
        state.got.push(Rec::Callback(proxy.clone(), event));
    }
}

impl quorlin::Dispatch<c::wl_keyboard::WlKeyboard, ()> for Client {
    fn event(state: &mut Self, proxy: &c::wl_keyboard::WlKeyboard, event: c::wl_keyboard::Event, _: &(), _: &Connection, _: &QueueHandle<Self>) {
        state.got.push(Rec::Keyboard(proxy.clone(), event));
    }
}

/// The objects whose events no test looks at.
macro_rules! client_ignores {
    ($($proxy:ty),*) => {
        $(impl quorlin::Dispatch<$proxy, ()> for Client {
            fn event(_: &mut Self, _: &$proxy, _: <$proxy as Proxy>::Event, _: &(), _: &Connection, _: &QueueHandle<Self>) {}
        })*
    };
}

client_ignores!(c::wl_surface::WlSurface, c::wl_compositor::WlCompositor, c::wl_seat::WlSeat);

struct Core {
    wire: Wire<Server, Client>,
    conn: Connection,
    dh: DisplayHandle,
    qh: QueueHandle<Client>,
    display: c::wl_display::WlDisplay,
    registry: c::wl_registry::WlRegistry,
    s_registry: s::wl_registry::WlRegistry,
    /// The globals: wl_compositor (name 1) and wl_seat (name 2).
    globals: [tavisk::GlobalId; 2],
}

/// Both sides with a registry, created by the display's get_registry, and
/// two globals.
fn core() -> Core {
    let mut wire = Wire::new(Server::default(), Client::default());
    let (conn, dh, qh) = (wire.conn.clone(), wire.dh.clone(), wire.qh.clone());
    let display = conn.display::<c::wl_display::WlDisplay>();
    let registry = display.get_registry(&qh, ());
    wire.exchange().unwrap();
    // The runtime made the registry; the generated server type takes it.
    let s_registry = wire.s_client.object_from_protocol_id::<s::wl_registry::WlRegistry>(&dh, registry.id().protocol_id()).unwrap();
    let globals = [
        dh.create_global::<Server, s::wl_compositor::WlCompositor, ()>(5, ()),
        dh.create_global::<Server, s::wl_seat::WlSeat, ()>(8, ()),
    ];
    Core { wire, conn, dh, qh, display, registry, s_registry, globals }
}

fn one<T: std::fmt::Debug>(mut v: Vec<T>) -> T {
    assert_eq!(v.len(), 1, "{v:?}");
    v.pop().unwrap()
}

impl Core {
    fn one_request(&mut self) -> Got {
        self.wire.exchange().unwrap();
        one(std::mem::take(&mut self.wire.server.got))
    }

    fn received(&mut self) -> Vec<Rec> {
        self.wire.exchange().unwrap();
        std::mem::take(&mut self.wire.client.got)
    }

    fn one_event(&mut self) -> Rec {
        one(self.received())
    }

    /// Binds a global through the registry's untyped new_id; the runtime
    /// serves the bind and hands the new object to `GlobalDispatch`.
    fn bind<C: Proxy + 'static, S: Resource + 'static>(&mut self, name: u32, version: u32) -> (C, S)
    where
        Client: quorlin::Dispatch<C, ()>,
    {
        let proxy: C = self.registry.bind(name, version, &self.qh, ());
        self.wire.exchange().unwrap();
        let id = one(std::mem::take(&mut self.wire.server.bound));
        assert_eq!((id.interface().name, id.protocol_id()), (S::interface().name, proxy.id().protocol_id()));
        let resource = S::from_id(&self.dh, id).unwrap();
        assert_eq!((resource.version(), proxy.version()), (version, version));
        (proxy, resource)
    }
}

#[test]
fn globals_reach_the_client() {
    let mut t = core();
    // (name, interface and version) of a global, or (name, None) of its removal.
    let registry_events = |t: &mut Core| -> Vec<(u32, Option<(String, u32)>)> {
        t.received()
            .into_iter()
            .map(|r| match r {
                Rec::Registry(c::wl_registry::Event::Global { name, interface, version }) => (name, Some((interface, version))),
                Rec::Registry(c::wl_registry::Event::GlobalRemove { name }) => (name, None),
                other => panic!("{other:?}"),
            })
            .collect()
    };
    let g = |name, interface: &str, version| (name, Some((interface.to_owned(), version)));

    // As the runtime announces them...
    t.dh.remove_global(t.globals[0]);
    assert_eq!(registry_events(&mut t), [g(1, "wl_compositor", 5), g(2, "wl_seat", 8), (1, None)]);

    // ...and as the generated server code sends them.
    t.s_registry.global(1, "wl_compositor".into(), 5);
    t.s_registry.global(u32::MAX, "wl_seat".into(), 8);
    t.s_registry.global_remove(1);
    assert_eq!(registry_events(&mut t), [g(1, "wl_compositor", 5), g(u32::MAX, "wl_seat", 8), (1, None)]);
}

#[test]
#[should_panic(expected = "`wl_registry` is implemented internally in `tavisk`")]
fn the_server_leaves_registry_requests_to_the_runtime() {
    let t = core();
    let bind = message(
        t.s_registry.id(),
        c::wl_registry::REQ_BIND_OPCODE,
        vec![Argument::Uint(1), string_arg(b"wl_compositor"), Argument::Uint(1), Argument::NewId(t.s_registry.id())],
    );
    let _ = s::wl_registry::WlRegistry::parse_request(&t.dh, bind);
}

#[test]
fn surfaces_through_the_compositor() {
    let mut t = core();
    let (compositor, s_compositor) = t.bind::<c::wl_compositor::WlCompositor, s::wl_compositor::WlCompositor>(1, 4);
    let surface = compositor.create_surface(&t.qh, ());
    assert_eq!((surface.id().interface().name, surface.version()), ("wl_surface", 4));
    let Got::Compositor(target, request) = t.one_request() else { panic!() };
    assert_eq!(target, s_compositor);
    let s::wl_compositor::Request::CreateSurface { id } = request else { panic!("{request:?}") };
    assert_eq!(id.id().protocol_id(), surface.id().protocol_id());

    surface.attach(None, -3, 4);
    let Got::Surface(_, request) = t.one_request() else { panic!() };
    assert!(matches!(request, s::wl_surface::Request::Attach { buffer: None, x: -3, y: 4 }), "{request:?}");
    surface.set_buffer_transform(c::wl_output::Transform::Flipped270);
    let Got::Surface(_, request) = t.one_request() else { panic!() };
    assert!(
        matches!(request, s::wl_surface::Request::SetBufferTransform { transform: WEnum::Value(s::wl_output::Transform::Flipped270) }),
        "{request:?}"
    );
}

#[test]
fn keymap_with_enum_and_descriptor() {
    let mut t = core();
    let (seat, _) = t.bind::<c::wl_seat::WlSeat, s::wl_seat::WlSeat>(2, 8);
    t.received(); // the seat's own events, if any
    let keyboard = seat.get_keyboard(&t.qh, ());
    let Got::Seat(_, request) = t.one_request() else { panic!() };
    let s::wl_seat::Request::GetKeyboard { id } = request else { panic!("{request:?}") };
    let s_keyboard = s::wl_keyboard::WlKeyboard::from_id(&t.dh, id.id()).unwrap();

    let file = temp_file("keymap");
    s_keyboard.keymap(s::wl_keyboard::KeymapFormat::XkbV1, file.as_fd(), 4096);
    let Rec::Keyboard(target, event) = t.one_event() else { panic!() };
    assert_eq!(target, keyboard);
    let c::wl_keyboard::Event::Keymap { format, fd, size } = event else { panic!("{event:?}") };
    assert_eq!((format, size), (WEnum::Value(c::wl_keyboard::KeymapFormat::XkbV1), 4096));
    assert_same_file(fd, &file);
    s_keyboard.repeat_info(25, 600);
    let Rec::Keyboard(_, event) = t.one_event() else { panic!() };
    assert!(matches!(event, c::wl_keyboard::Event::RepeatInfo { rate: 25, delay: 600 }), "{event:?}");
}

#[test]
fn callbacks_and_display_errors() {
    let mut t = core();
    t.received();
    // The runtime answers a sync; the generated client code decodes it.
    let callback = t.display.sync(&t.qh, ());
    let Rec::Callback(target, event) = t.one_event() else { panic!() };
    assert_eq!(target, callback);
    assert!(matches!(event, c::wl_callback::Event::Done { .. }), "{event:?}");
    assert!(!callback.is_alive(), "done is the callback's destructor");

    // A callback the generated server code answers.
    let (compositor, _) = t.bind::<c::wl_compositor::WlCompositor, s::wl_compositor::WlCompositor>(1, 4);
    let surface = compositor.create_surface(&t.qh, ());
    let frame = surface.frame(&t.qh, ());
    t.wire.exchange().unwrap();
    let got = std::mem::take(&mut t.wire.server.got);
    let [Got::Compositor(_, s::wl_compositor::Request::CreateSurface { .. }), Got::Surface(_, s::wl_surface::Request::Frame { callback: s_callback })] = <[Got; 2]>::try_from(got).unwrap() else {
        panic!()
    };
    let s_callback = s::wl_callback::WlCallback::from_id(&t.dh, s_callback.id()).unwrap();
    s_callback.done(0xdead_beef);
    let Rec::Callback(target, event) = t.one_event() else { panic!() };
    assert_eq!(target, frame);
    assert!(matches!(event, c::wl_callback::Event::Done { callback_data: 0xdead_beef }), "{event:?}");
    assert!(!frame.is_alive());

    // The display's error event names its object without an interface; the
    // generated decoder takes it from the receiving side's object.
    let error = message(t.display.id(), c::wl_display::EVT_ERROR_OPCODE, vec![Argument::Object(t.registry.id()), Argument::Uint(3), string_arg(b"no such global")]);
    let (target, event) = c::wl_display::WlDisplay::parse_event(&t.conn, error).unwrap();
    assert_eq!(target, t.display);
    let c::wl_display::Event::Error { object_id, code, message } = event else { panic!("{event:?}") };
    assert_eq!((object_id.clone(), code, message.as_str()), (t.registry.id(), 3, "no such global"));
    assert_eq!(object_id.interface().name, "wl_registry", "the receiving side knows the object's interface");

    // On the wire the client library reads it, and the connection ends.
    t.s_registry.post_error(3u32, "no such global");
    let error = t.wire.exchange().unwrap_err();
    let quorlin::Error::Protocol(error) = error else { panic!("{error:?}") };
    assert_eq!(
        (error.object_interface.as_str(), error.object_id, error.code, error.message.as_str()),
        ("wl_registry", t.registry.id().protocol_id(), 3, "no such global")
    );
}

#[test]
fn a_protocol_error_outlives_the_servers_close() {
    // A server that sends wl_display.error and closes at once, before the
    // client reads: the client's next request meets a closed socket, and
    // what it reports must still be the error it was sent.
    use mernhold::core::{display, WL_DISPLAY_INTERFACE};
    let (client_end, server_end) = std::os::unix::net::UnixStream::pair().unwrap();
    let conn = Connection::from_socket(client_end).unwrap();
    let mut queue = conn.new_event_queue::<Client>();
    let display = conn.display::<c::wl_display::WlDisplay>();
    let mut out = mernhold::buffer::OutBuffer::new();
    let text = Box::new(std::ffi::CString::new("gone").unwrap());
    let error: [Argument<u32, std::os::unix::io::OwnedFd>; 3] = [Argument::Object(1), Argument::Uint(3), Argument::Str(Some(text))];
    out.push(1, display::EVT_ERROR, WL_DISPLAY_INTERFACE.events[usize::from(display::EVT_ERROR)].signature, &error).unwrap();
    mernhold::socket::flush(server_end.as_fd(), &mut out).unwrap();
    drop(server_end);

    let _callback = display.sync(&queue.handle(), ());
    let error = queue.blocking_dispatch(&mut Client::default()).unwrap_err();
    if cfg!(feature = "c-backend") {
        // The C client library fails on the closed socket as it sends, and
        // reports that, without reading the error that waits.
        assert!(matches!(&error, quorlin::Error::Io(e) if e.kind() == std::io::ErrorKind::ConnectionReset), "{error:?}");
        return;
    }
    let quorlin::Error::Protocol(error) = error else { panic!("{error:?}") };
    assert_eq!((error.object_interface.as_str(), error.object_id, error.code, error.message.as_str()), ("wl_display", 1, 3, "gone"));
}
