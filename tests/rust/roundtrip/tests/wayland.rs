//! The core protocol's generated code on both sides of one connection: the
//! display's requests are read raw on the server (which has no display
//! module), everything else goes through the generated methods and decoders.

mod support;

use std::os::unix::io::AsFd;

use support::{assert_same_file, message, string_arg, temp_file, Argument, Connection, DisplayHandle, ObjectId, Proxy, QueueHandle, Resource, WEnum};
use wlgen_roundtrip_test::wayland::{client as c, protocol as p, server as s};

struct State;
impl quorlin::Dispatch<c::wl_registry::WlRegistry, ()> for State {}
impl quorlin::Dispatch<c::wl_callback::WlCallback, ()> for State {}
impl quorlin::Dispatch<c::wl_surface::WlSurface, ()> for State {}
impl quorlin::Dispatch<c::wl_compositor::WlCompositor, ()> for State {}
impl quorlin::Dispatch<c::wl_seat::WlSeat, ()> for State {}
impl quorlin::Dispatch<c::wl_keyboard::WlKeyboard, ()> for State {}

struct Core {
    conn: Connection,
    dh: DisplayHandle,
    qh: QueueHandle<State>,
    display: c::wl_display::WlDisplay,
    registry: c::wl_registry::WlRegistry,
    s_registry: s::wl_registry::WlRegistry,
}

/// Both sides with a registry, created by the display's get_registry.
fn core() -> Core {
    let conn = Connection::new(&p::WL_DISPLAY_INTERFACE);
    let dh = DisplayHandle::new(&p::WL_DISPLAY_INTERFACE);
    let qh = QueueHandle::new();
    let display = conn.display::<c::wl_display::WlDisplay>();
    let registry = display.get_registry(&qh, ());
    let get_registry = one(dh.receive_all(conn.take_outgoing()).unwrap());
    assert_eq!((get_registry.sender_id.clone(), get_registry.opcode), (dh.display_id(), c::wl_display::REQ_GET_REGISTRY_OPCODE));
    let [Argument::NewId(id)] = &get_registry.args[..] else { panic!("{get_registry:?}") };
    let s_registry = s::wl_registry::WlRegistry::from_id(&dh, id.clone()).unwrap();
    assert_eq!(s_registry.id(), registry.id());
    Core { conn, dh, qh, display, registry, s_registry }
}

fn one<T: std::fmt::Debug>(mut v: Vec<T>) -> T {
    assert_eq!(v.len(), 1, "{v:?}");
    v.pop().unwrap()
}

impl Core {
    fn to_server(&self) -> mernhold::protocol::Message<ObjectId, std::os::unix::io::OwnedFd> {
        one(self.dh.receive_all(self.conn.take_outgoing()).unwrap())
    }

    fn to_client(&self) -> mernhold::protocol::Message<ObjectId, std::os::unix::io::OwnedFd> {
        one(self.conn.receive_all(self.dh.take_outgoing()).unwrap())
    }

    /// Binds a global through the registry's untyped new_id; the bind itself
    /// is read raw, as the server runtime handles the registry's requests.
    fn bind<C: Proxy + 'static, S: Resource + 'static>(&self, name: u32, version: u32) -> (C, S)
    where
        State: quorlin::Dispatch<C, ()>,
    {
        self.dh.register_interfaces(&[S::interface()]);
        let proxy: C = self.registry.bind(name, version, &self.qh, ());
        let bind = self.to_server();
        assert_eq!(bind.opcode, c::wl_registry::REQ_BIND_OPCODE);
        let [Argument::Uint(n), Argument::Str(Some(iface)), Argument::Uint(v), Argument::NewId(id)] = &bind.args[..] else {
            panic!("{bind:?}")
        };
        assert_eq!((*n, iface.to_str().unwrap(), *v), (name, S::interface().name, version));
        let resource = S::from_id(&self.dh, id.clone()).unwrap();
        assert_eq!((resource.version(), proxy.version()), (version, version));
        (proxy, resource)
    }
}

#[test]
fn globals_reach_the_client() {
    let t = core();
    t.s_registry.global(1, "wl_compositor".into(), 5);
    t.s_registry.global(u32::MAX, "wl_seat".into(), 8);
    t.s_registry.global_remove(1);
    let msgs = t.conn.receive_all(t.dh.take_outgoing()).unwrap();
    let events: Vec<_> = msgs.into_iter().map(|m| c::wl_registry::WlRegistry::parse_event(&t.conn, m).unwrap().1).collect();
    let [c::wl_registry::Event::Global { name: 1, interface: i1, version: 5 }, c::wl_registry::Event::Global { name: u32::MAX, interface: i2, version: 8 }, c::wl_registry::Event::GlobalRemove { name: 1 }] =
        &events[..]
    else {
        panic!("{events:?}")
    };
    assert_eq!((i1.as_str(), i2.as_str()), ("wl_compositor", "wl_seat"));
}

#[test]
#[should_panic(expected = "`wl_registry` is implemented internally in `tavisk`")]
fn the_server_leaves_registry_requests_to_the_runtime() {
    let t = core();
    t.dh.register_interfaces(&[&p::WL_COMPOSITOR_INTERFACE]);
    let _: c::wl_compositor::WlCompositor = t.registry.bind(1, 1, &t.qh, ());
    let _ = s::wl_registry::WlRegistry::parse_request(&t.dh, t.to_server());
}

#[test]
fn surfaces_through_the_compositor() {
    let t = core();
    let (compositor, s_compositor) = t.bind::<c::wl_compositor::WlCompositor, s::wl_compositor::WlCompositor>(1, 4);
    let surface = compositor.create_surface(&t.qh, ());
    assert_eq!((surface.id().interface().name, surface.version()), ("wl_surface", 4));
    let (target, request) = s::wl_compositor::WlCompositor::parse_request(&t.dh, t.to_server()).unwrap();
    assert_eq!(target, s_compositor);
    let s::wl_compositor::Request::CreateSurface { id } = request else { panic!("{request:?}") };
    let s_surface = t.dh.init(id, ());
    assert_eq!(s_surface.id(), surface.id());

    surface.attach(None, -3, 4);
    let (_, request) = s::wl_surface::WlSurface::parse_request(&t.dh, t.to_server()).unwrap();
    assert!(matches!(request, s::wl_surface::Request::Attach { buffer: None, x: -3, y: 4 }), "{request:?}");
    surface.set_buffer_transform(c::wl_output::Transform::Flipped270);
    let (_, request) = s::wl_surface::WlSurface::parse_request(&t.dh, t.to_server()).unwrap();
    assert!(
        matches!(request, s::wl_surface::Request::SetBufferTransform { transform: WEnum::Value(s::wl_output::Transform::Flipped270) }),
        "{request:?}"
    );
}

#[test]
fn keymap_with_enum_and_descriptor() {
    let t = core();
    let (seat, _) = t.bind::<c::wl_seat::WlSeat, s::wl_seat::WlSeat>(2, 8);
    let keyboard = seat.get_keyboard(&t.qh, ());
    let (_, request) = s::wl_seat::WlSeat::parse_request(&t.dh, t.to_server()).unwrap();
    let s::wl_seat::Request::GetKeyboard { id } = request else { panic!("{request:?}") };
    let s_keyboard = t.dh.init(id, ());

    let file = temp_file("keymap");
    s_keyboard.keymap(s::wl_keyboard::KeymapFormat::XkbV1, file.as_fd(), 4096);
    let (target, event) = c::wl_keyboard::WlKeyboard::parse_event(&t.conn, t.to_client()).unwrap();
    assert_eq!(target, keyboard);
    let c::wl_keyboard::Event::Keymap { format, fd, size } = event else { panic!("{event:?}") };
    assert_eq!((format, size), (WEnum::Value(c::wl_keyboard::KeymapFormat::XkbV1), 4096));
    assert_same_file(fd, &file);
    s_keyboard.repeat_info(25, 600);
    let (_, event) = c::wl_keyboard::WlKeyboard::parse_event(&t.conn, t.to_client()).unwrap();
    assert!(matches!(event, c::wl_keyboard::Event::RepeatInfo { rate: 25, delay: 600 }), "{event:?}");
}

#[test]
fn callbacks_and_display_errors() {
    let t = core();
    let callback = t.display.sync(&t.qh, ());
    let sync = t.to_server();
    let [Argument::NewId(id)] = &sync.args[..] else { panic!("{sync:?}") };
    let s_callback = s::wl_callback::WlCallback::from_id(&t.dh, id.clone()).unwrap();
    s_callback.done(0xdead_beef);
    let (target, event) = c::wl_callback::WlCallback::parse_event(&t.conn, t.to_client()).unwrap();
    assert_eq!(target, callback);
    assert!(matches!(event, c::wl_callback::Event::Done { callback_data: 0xdead_beef }), "{event:?}");
    assert!(!callback.is_alive(), "done is the callback's destructor");

    // The display's error event names its object without an interface. The
    // server has no display module, so the event is made by hand.
    let error = message(t.dh.display_id(), c::wl_display::EVT_ERROR_OPCODE, vec![Argument::Object(t.s_registry.id()), Argument::Uint(3), string_arg(b"no such global")]);
    let (target, event) = c::wl_display::WlDisplay::parse_event(&t.conn, t.conn.receive(error).unwrap()).unwrap();
    assert_eq!(target, t.display);
    let c::wl_display::Event::Error { object_id, code, message } = event else { panic!("{event:?}") };
    assert_eq!((object_id.clone(), code, message.as_str()), (t.registry.id(), 3, "no such global"));
    assert_eq!(object_id.interface().name, "wl_registry", "the receiving side knows the object's interface");
}
