//! A client and a server built from this crate's bindings talk over a socket
//! pair: the core, xdg-shell, xdg-decoration, xdg-output, viewporter and
//! presentation-time, each object handed between protocols (a core surface
//! to xdg-shell, an xdg-shell toplevel to xdg-decoration, a core output to
//! xdg-output) arriving on the other side as the same object.
#![cfg(all(
    feature = "client",
    feature = "server",
    feature = "xdg-shell",
    feature = "xdg-decoration-unstable-v1",
    feature = "xdg-output-unstable-v1",
    feature = "viewporter",
    feature = "presentation-time"
))]

mod support;

use quorlin::globals::GlobalList;
use quorlin::{Connection, Proxy, QueueHandle};
use support::Peer;
use tavisk::{DataInit, Display, DisplayHandle, New, Resource};

use wlgen_protocols::stable::{presentation_time, viewporter, xdg_shell};
use wlgen_protocols::unstable::{xdg_decoration::v1 as xdg_decoration, xdg_output::v1 as xdg_output};
use wlgen_protocols::wayland;

mod s {
    pub use wlgen_protocols::stable::presentation_time::server::*;
    pub use wlgen_protocols::stable::viewporter::server::*;
    pub use wlgen_protocols::stable::xdg_shell::server::*;
    pub use wlgen_protocols::unstable::xdg_decoration::v1::server::*;
    pub use wlgen_protocols::unstable::xdg_output::v1::server::*;
    pub use wlgen_protocols::wayland::server::*;
}

mod c {
    pub use wlgen_protocols::stable::presentation_time::client::*;
    pub use wlgen_protocols::stable::viewporter::client::*;
    pub use wlgen_protocols::stable::xdg_shell::client::*;
    pub use wlgen_protocols::unstable::xdg_decoration::v1::client::*;
    pub use wlgen_protocols::unstable::xdg_output::v1::client::*;
    pub use wlgen_protocols::wayland::client::*;
}

/// The server's side: every request as text, and the objects that other
/// protocols' requests must name again.
#[derive(Default)]
struct Server {
    got: Vec<String>,
    surface: Option<s::wl_surface::WlSurface>,
    toplevel: Option<s::xdg_toplevel::XdgToplevel>,
    output: Option<s::wl_output::WlOutput>,
}

/// The client's side: every event as text.
#[derive(Default)]
struct Client {
    got: Vec<String>,
}

macro_rules! globals {
    ($($iface:ident::$ty:ident),*) => {$(
        impl tavisk::GlobalDispatch<s::$iface::$ty, ()> for Server {
            fn bind(state: &mut Server, _: &DisplayHandle, _: &tavisk::Client, resource: New<s::$iface::$ty>, _: &(), init: &mut DataInit<'_, Server>) {
                let resource = init.init(resource, ());
                state.bound(resource);
            }
        }
    )*};
}
globals!(
    wl_compositor::WlCompositor,
    wl_output::WlOutput,
    xdg_wm_base::XdgWmBase,
    zxdg_decoration_manager_v1::ZxdgDecorationManagerV1,
    zxdg_output_manager_v1::ZxdgOutputManagerV1,
    wp_viewporter::WpViewporter,
    wp_presentation::WpPresentation
);

trait Bound {
    fn bound(&mut self, resource: impl Resource + 'static);
}

impl Bound for Server {
    fn bound(&mut self, resource: impl Resource + 'static) {
        let any: &dyn std::any::Any = &resource;
        if let Some(output) = any.downcast_ref::<s::wl_output::WlOutput>() {
            self.output = Some(output.clone());
        }
        if let Some(presentation) = any.downcast_ref::<s::wp_presentation::WpPresentation>() {
            presentation.clock_id(1);
        }
    }
}

/// Records the request; `answer` initialises new objects and answers.
macro_rules! requests {
    ($($iface:ident::$ty:ident => |$state:ident, $resource:ident, $request:ident, $init:ident| $answer:expr;)*) => {$(
        impl tavisk::Dispatch<s::$iface::$ty, ()> for Server {
            fn request($state: &mut Server, _: &tavisk::Client, $resource: &s::$iface::$ty, $request: s::$iface::Request, _: &(), _: &DisplayHandle, $init: &mut DataInit<'_, Server>) {
                $state.got.push(format!("{}.{:?}", stringify!($iface), $request));
                $answer
            }
        }
    )*};
}

requests! {
    wl_compositor::WlCompositor => |state, _r, request, init| {
        if let s::wl_compositor::Request::CreateSurface { id } = request {
            state.surface = Some(init.init(id, ()));
        }
    };
    wl_surface::WlSurface => |_s, _r, _q, _i| ();
    wl_output::WlOutput => |_s, _r, _q, _i| ();
    xdg_wm_base::XdgWmBase => |state, _r, request, init| {
        if let s::xdg_wm_base::Request::GetXdgSurface { id, surface } = request {
            assert_eq!(Some(&surface), state.surface.as_ref(), "xdg-shell names the core's surface");
            init.init(id, ());
        }
    };
    xdg_surface::XdgSurface => |state, _r, request, init| {
        if let s::xdg_surface::Request::GetToplevel { id } = request {
            state.toplevel = Some(init.init(id, ()));
        }
    };
    xdg_toplevel::XdgToplevel => |_s, _r, _q, _i| ();
    zxdg_decoration_manager_v1::ZxdgDecorationManagerV1 => |state, _r, request, init| {
        if let s::zxdg_decoration_manager_v1::Request::GetToplevelDecoration { id, toplevel } = request {
            assert_eq!(Some(&toplevel), state.toplevel.as_ref(), "xdg-decoration names xdg-shell's toplevel");
            let decoration = init.init(id, ());
            decoration.configure(s::zxdg_toplevel_decoration_v1::Mode::ServerSide);
        }
    };
    zxdg_toplevel_decoration_v1::ZxdgToplevelDecorationV1 => |_s, _r, _q, _i| ();
    zxdg_output_manager_v1::ZxdgOutputManagerV1 => |state, _r, request, init| {
        if let s::zxdg_output_manager_v1::Request::GetXdgOutput { id, output } = request {
            assert_eq!(Some(&output), state.output.as_ref(), "xdg-output names the core's output");
            let xdg_output = init.init(id, ());
            xdg_output.logical_position(-20, 30);
            xdg_output.name("OUT-1".into());
            xdg_output.done();
        }
    };
    zxdg_output_v1::ZxdgOutputV1 => |_s, _r, _q, _i| ();
    wp_viewporter::WpViewporter => |_s, _r, request, init| {
        if let s::wp_viewporter::Request::GetViewport { id, .. } = request {
            init.init(id, ());
        }
    };
    wp_viewport::WpViewport => |_s, _r, _q, _i| ();
    wp_presentation::WpPresentation => |state, _r, request, init| {
        if let s::wp_presentation::Request::Feedback { surface, callback } = request {
            assert_eq!(Some(&surface), state.surface.as_ref(), "presentation-time names the core's surface");
            let feedback = init.init(callback, ());
            feedback.sync_output(state.output.as_ref().unwrap());
            feedback.presented(0, 7, 500, 16_666_666, 0, 42, s::wp_presentation_feedback::Kind::Vsync);
        }
    };
    wp_presentation_feedback::WpPresentationFeedback => |_s, _r, _q, _i| ();
}

macro_rules! events {
    ($($iface:ident::$ty:ident),*) => {$(
        impl quorlin::Dispatch<c::$iface::$ty, ()> for Client {
            fn event(state: &mut Client, _: &c::$iface::$ty, event: c::$iface::Event, _: &(), _: &Connection, _: &QueueHandle<Client>) {
                state.got.push(format!("{}.{:?}", stringify!($iface), event));
            }
        }
    )*};
}
events!(
    wl_compositor::WlCompositor,
    wl_surface::WlSurface,
    wl_output::WlOutput,
    xdg_wm_base::XdgWmBase,
    xdg_surface::XdgSurface,
    xdg_toplevel::XdgToplevel,
    zxdg_decoration_manager_v1::ZxdgDecorationManagerV1,
    zxdg_toplevel_decoration_v1::ZxdgToplevelDecorationV1,
    zxdg_output_manager_v1::ZxdgOutputManagerV1,
    zxdg_output_v1::ZxdgOutputV1,
    wp_viewporter::WpViewporter,
    wp_viewport::WpViewport,
    wp_presentation::WpPresentation,
    wp_presentation_feedback::WpPresentationFeedback
);

#[test]
fn objects_cross_protocols_both_ways() {
    let display = Display::<Server>::new().unwrap();
    let dh = display.handle();
    dh.create_global::<Server, s::wl_compositor::WlCompositor, ()>(5, ());
    dh.create_global::<Server, s::wl_output::WlOutput, ()>(4, ());
    dh.create_global::<Server, s::xdg_wm_base::XdgWmBase, ()>(5, ());
    dh.create_global::<Server, s::zxdg_decoration_manager_v1::ZxdgDecorationManagerV1, ()>(1, ());
    dh.create_global::<Server, s::zxdg_output_manager_v1::ZxdgOutputManagerV1, ()>(3, ());
    dh.create_global::<Server, s::wp_viewporter::WpViewporter, ()>(1, ());
    dh.create_global::<Server, s::wp_presentation::WpPresentation, ()>(1, ());
    // The server serves on a thread of its own until the client is done.
    let (peer, conn) = Peer::serve(display);
    let mut queue = conn.new_event_queue::<Client>();
    let qh = queue.handle();
    let globals = GlobalList::new(&conn).unwrap();
    let compositor: c::wl_compositor::WlCompositor = globals.bind(&qh, 5..=5, ()).unwrap();
    let output: c::wl_output::WlOutput = globals.bind(&qh, 4..=4, ()).unwrap();
    let wm: c::xdg_wm_base::XdgWmBase = globals.bind(&qh, 5..=5, ()).unwrap();
    let decorations: c::zxdg_decoration_manager_v1::ZxdgDecorationManagerV1 = globals.bind(&qh, 1..=1, ()).unwrap();
    let outputs: c::zxdg_output_manager_v1::ZxdgOutputManagerV1 = globals.bind(&qh, 3..=3, ()).unwrap();
    let viewporter: c::wp_viewporter::WpViewporter = globals.bind(&qh, 1..=1, ()).unwrap();
    let presentation: c::wp_presentation::WpPresentation = globals.bind(&qh, 1..=1, ()).unwrap();

    let surface = compositor.create_surface(&qh, ());
    let xdg = wm.get_xdg_surface(&surface, &qh, ());
    let toplevel = xdg.get_toplevel(&qh, ());
    let decoration = decorations.get_toplevel_decoration(&toplevel, &qh, ());
    decoration.set_mode(c::zxdg_toplevel_decoration_v1::Mode::ClientSide);
    let _xdg_output = outputs.get_xdg_output(&output, &qh, ());
    let viewport = viewporter.get_viewport(&surface, &qh, ());
    viewport.set_destination(64, 48);
    let _feedback = presentation.feedback(&surface, &qh, ());
    surface.commit();
    let mut client = Client::default();
    queue.roundtrip(&mut client).unwrap();

    let server = peer.finish();

    // The cross-protocol asserts ran in the server's handlers; here the
    // messages themselves.
    for expected in [
        "zxdg_toplevel_decoration_v1.SetMode { mode: Value(ClientSide) }",
        "wp_viewport.SetDestination { width: 64, height: 48 }",
        "wl_surface.Commit",
    ] {
        assert!(server.got.iter().any(|got| got == expected), "{expected} not in {:#?}", server.got);
    }
    for expected in [
        "wp_presentation.ClockId { clk_id: 1 }",
        "zxdg_toplevel_decoration_v1.Configure { mode: Value(ServerSide) }",
        "zxdg_output_v1.LogicalPosition { x: -20, y: 30 }",
        "zxdg_output_v1.Name { name: \"OUT-1\" }",
        "zxdg_output_v1.Done",
    ] {
        assert!(client.got.iter().any(|got| got == expected), "{expected} not in {:#?}", client.got);
    }
    // The feedback's output is the client's own wl_output proxy, and the
    // destructor event ends the feedback object.
    let synced = format!("wp_presentation_feedback.SyncOutput {{ output: {output:?} }}");
    assert!(client.got.contains(&synced), "{synced} not in {:#?}", client.got);
    assert!(client.got.iter().any(|got| got.starts_with("wp_presentation_feedback.Presented { tv_sec_hi: 0, tv_sec_lo: 7, tv_nsec: 500")));
    assert!(!_feedback.is_alive());
}

/// The descriptors and the C tables of one protocol point at the other
/// protocol's own statics, not at copies.
#[test]
fn descriptors_point_at_the_other_protocols_statics() {
    let arg = |iface: &'static mernhold::protocol::Interface, request: &str| {
        let desc = iface.requests.iter().find(|r| r.name == request).unwrap();
        desc.arg_interfaces.iter().copied().find(|a| a.name != desc.child_interface.map_or("", |c| c.name)).unwrap()
    };
    let cases: [(&mernhold::protocol::Interface, &mernhold::protocol::Interface); 4] = [
        (arg(&xdg_shell::XDG_WM_BASE_INTERFACE, "get_xdg_surface"), &wayland::WL_SURFACE_INTERFACE),
        (arg(&xdg_decoration::ZXDG_DECORATION_MANAGER_V1_INTERFACE, "get_toplevel_decoration"), &xdg_shell::XDG_TOPLEVEL_INTERFACE),
        (arg(&xdg_output::ZXDG_OUTPUT_MANAGER_V1_INTERFACE, "get_xdg_output"), &wayland::WL_OUTPUT_INTERFACE),
        (arg(&viewporter::WP_VIEWPORTER_INTERFACE, "get_viewport"), &wayland::WL_SURFACE_INTERFACE),
    ];
    for (got, expected) in cases {
        assert!(std::ptr::eq(got, expected), "{} is a copy", expected.name);
        assert!(std::ptr::eq(got.c_ptr.unwrap(), expected.c_ptr.unwrap()));
    }
    // The C table of xdg_decoration's request names xdg-shell's C table.
    let c_table = xdg_decoration::ZXDG_DECORATION_MANAGER_V1_INTERFACE.c_ptr.unwrap();
    // SAFETY: the generated tables are static and `request_count` long; the
    // request's `types` has one entry per argument ("no": two).
    let types = unsafe { std::slice::from_raw_parts((*c_table.requests.add(1)).types, 2) };
    assert!(std::ptr::eq(types[1], &xdg_shell::xdg_toplevel_interface));
    let _ = presentation_time::WP_PRESENTATION_INTERFACE.name;
}
