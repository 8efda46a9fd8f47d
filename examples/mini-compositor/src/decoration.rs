//! `zxdg_decoration_manager_v1`: windows are decorated by the server, which
//! draws no decorations at all (a headless screen needs no title bars).

use tavisk::{Client, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New, ObjectId, Resource};

use crate::protocol::decoration::{zxdg_decoration_manager_v1, zxdg_toplevel_decoration_v1};
use crate::state::App;

pub fn create_globals(dh: &DisplayHandle) {
    let version = zxdg_decoration_manager_v1::ZxdgDecorationManagerV1::interface().version;
    dh.create_global::<App, zxdg_decoration_manager_v1::ZxdgDecorationManagerV1, ()>(version, ());
}

impl GlobalDispatch<zxdg_decoration_manager_v1::ZxdgDecorationManagerV1, ()> for App {
    fn bind(
        _: &mut App,
        _: &DisplayHandle,
        _: &Client,
        resource: New<zxdg_decoration_manager_v1::ZxdgDecorationManagerV1>,
        _: &(),
        init: &mut DataInit<'_, App>,
    ) {
        init.init(resource, ());
    }
}

/// The decoration's user data: its window's wl_surface.
pub struct Decoration {
    surface: Option<ObjectId>,
}

impl Dispatch<zxdg_decoration_manager_v1::ZxdgDecorationManagerV1, ()> for App {
    fn request(
        app: &mut App,
        _: &Client,
        _: &zxdg_decoration_manager_v1::ZxdgDecorationManagerV1,
        request: zxdg_decoration_manager_v1::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        let zxdg_decoration_manager_v1::Request::GetToplevelDecoration { id, toplevel } = request else { return };
        let surface = toplevel.data::<ObjectId>().cloned();
        let decoration = init.init(id, Decoration { surface: surface.clone() });
        let Some(surface) = surface else { return };
        let Some(s) = app.surfaces.get(&surface) else { return };
        if s.current.buffer_size.is_some() {
            decoration.post_error(zxdg_toplevel_decoration_v1::Error::UnconfiguredBuffer as u32, "the window has a buffer already");
            return;
        }
        let taken = app.decorated.contains(&surface);
        if taken {
            decoration.post_error(zxdg_toplevel_decoration_v1::Error::AlreadyConstructed as u32, "the window has a decoration object already");
            return;
        }
        app.decorated.push(surface.clone());
        decoration.configure(zxdg_toplevel_decoration_v1::Mode::ServerSide);
        // A configured window learns of it with a new configure.
        if s.xdg().is_some_and(|x| x.configured) {
            crate::xdg_shell::configure(app, &surface);
        }
    }
}

impl Dispatch<zxdg_toplevel_decoration_v1::ZxdgToplevelDecorationV1, Decoration> for App {
    fn request(
        app: &mut App,
        _: &Client,
        decoration: &zxdg_toplevel_decoration_v1::ZxdgToplevelDecorationV1,
        request: zxdg_toplevel_decoration_v1::Request,
        data: &Decoration,
        _: &DisplayHandle,
        _: &mut DataInit<'_, App>,
    ) {
        let Some(surface) = &data.surface else { return };
        let window = app.surfaces.get(surface).and_then(|s| s.xdg()).and_then(|x| x.toplevel());
        if window.is_none() {
            if !matches!(request, zxdg_toplevel_decoration_v1::Request::Destroy) {
                decoration.post_error(zxdg_toplevel_decoration_v1::Error::Orphaned as u32, "the decoration's window is gone");
            }
            return;
        }
        match request {
            // Whatever the client prefers, the server decorates (with
            // nothing drawn).
            zxdg_toplevel_decoration_v1::Request::SetMode { .. } | zxdg_toplevel_decoration_v1::Request::UnsetMode => {
                decoration.configure(zxdg_toplevel_decoration_v1::Mode::ServerSide);
                if app.surfaces.get(surface).and_then(|s| s.xdg()).is_some_and(|x| x.configured) {
                    crate::xdg_shell::configure(app, surface);
                }
            }
            _ => {}
        }
    }

    fn destroyed(app: &mut App, _: tavisk::ClientId, _: &zxdg_toplevel_decoration_v1::ZxdgToplevelDecorationV1, data: &Decoration) {
        if let Some(surface) = &data.surface {
            app.decorated.retain(|d| d != surface);
        }
    }
}
