//! `xdg_wm_base`, `xdg_positioner`, `xdg_surface`, `xdg_toplevel` and
//! `xdg_popup`.

use tavisk::{Client, ClientId, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New, ObjectId, Resource};

use crate::protocol::xdg::{xdg_popup, xdg_positioner, xdg_surface, xdg_toplevel, xdg_wm_base};
use crate::state::App;

pub fn create_globals(dh: &DisplayHandle) {
    dh.create_global::<App, xdg_wm_base::XdgWmBase, ()>(5, ());
}

/// A surface's xdg_surface and the role given through it.
pub struct XdgRole {
    pub resource: xdg_surface::XdgSurface,
    pub toplevel: Option<xdg_toplevel::XdgToplevel>,
    /// The serial of the configure sent, and whether it was acked.
    pub configure: Option<u32>,
    pub acked: bool,
}

/// Before a surface's commit applies: the initial commit of a toplevel
/// gets its first configure.
pub fn before_commit(app: &mut App, id: &ObjectId) {
    let needs_configure = app.surfaces.get(id).and_then(|s| s.xdg.as_ref()).is_some_and(|x| x.toplevel.is_some() && x.configure.is_none());
    if !needs_configure {
        return;
    }
    let serial = app.next_serial();
    let Some(xdg) = app.surfaces.get_mut(id).and_then(|s| s.xdg.as_mut()) else { return };
    if let Some(toplevel) = &xdg.toplevel {
        toplevel.configure(0, 0, Vec::new());
    }
    xdg.resource.configure(serial);
    xdg.configure = Some(serial);
}

impl GlobalDispatch<xdg_wm_base::XdgWmBase, ()> for App {
    fn bind(app: &mut App, _: &DisplayHandle, _: &Client, resource: New<xdg_wm_base::XdgWmBase>, _: &(), init: &mut DataInit<'_, App>) {
        let wm = init.init(resource, ());
        wm.ping(app.next_serial());
    }
}

impl Dispatch<xdg_wm_base::XdgWmBase, ()> for App {
    fn request(
        app: &mut App,
        _: &Client,
        wm: &xdg_wm_base::XdgWmBase,
        request: xdg_wm_base::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        match request {
            xdg_wm_base::Request::CreatePositioner { id } => {
                init.init(id, ());
            }
            xdg_wm_base::Request::GetXdgSurface { id, surface } => {
                let xdg = init.init(id, surface.id());
                let Some(s) = app.surfaces.get_mut(&surface.id()) else { return };
                if s.xdg.is_some() {
                    wm.post_error(xdg_wm_base::Error::Role as u32, "the surface has a role already");
                    return;
                }
                s.xdg = Some(XdgRole { resource: xdg, toplevel: None, configure: None, acked: false });
            }
            _ => {}
        }
    }
}

impl Dispatch<xdg_positioner::XdgPositioner, ()> for App {
    fn request(_: &mut App, _: &Client, _: &xdg_positioner::XdgPositioner, _: xdg_positioner::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}

impl Dispatch<xdg_surface::XdgSurface, ObjectId> for App {
    fn request(
        app: &mut App,
        _: &Client,
        resource: &xdg_surface::XdgSurface,
        request: xdg_surface::Request,
        surface: &ObjectId,
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        match request {
            xdg_surface::Request::GetToplevel { id } => {
                let toplevel = init.init(id, surface.clone());
                let Some(xdg) = app.surfaces.get_mut(surface).and_then(|s| s.xdg.as_mut()) else { return };
                if xdg.toplevel.is_some() {
                    resource.post_error(xdg_surface::Error::AlreadyConstructed as u32, "the surface has a toplevel already");
                    return;
                }
                xdg.toplevel = Some(toplevel);
            }
            xdg_surface::Request::GetPopup { id, .. } => {
                init.init(id, surface.clone());
            }
            xdg_surface::Request::AckConfigure { serial } => {
                let Some(xdg) = app.surfaces.get_mut(surface).and_then(|s| s.xdg.as_mut()) else { return };
                match xdg.configure {
                    Some(sent) if sent == serial => xdg.acked = true,
                    _ => resource.post_error(xdg_surface::Error::InvalidSerial as u32, format!("serial {serial} was never sent")),
                }
            }
            _ => {}
        }
    }

    fn destroyed(app: &mut App, _: ClientId, _: &xdg_surface::XdgSurface, surface: &ObjectId) {
        if let Some(s) = app.surfaces.get_mut(surface) {
            s.xdg = None;
        }
        app.toplevels.retain(|t| t != surface);
    }
}

impl Dispatch<xdg_toplevel::XdgToplevel, ObjectId> for App {
    fn request(_: &mut App, _: &Client, _: &xdg_toplevel::XdgToplevel, _: xdg_toplevel::Request, _: &ObjectId, _: &DisplayHandle, _: &mut DataInit<'_, App>) {}

    fn destroyed(app: &mut App, _: ClientId, _: &xdg_toplevel::XdgToplevel, surface: &ObjectId) {
        if let Some(xdg) = app.surfaces.get_mut(surface).and_then(|s| s.xdg.as_mut()) {
            xdg.toplevel = None;
        }
        app.toplevels.retain(|t| t != surface);
    }
}

impl Dispatch<xdg_popup::XdgPopup, ObjectId> for App {
    fn request(_: &mut App, _: &Client, _: &xdg_popup::XdgPopup, _: xdg_popup::Request, _: &ObjectId, _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}
