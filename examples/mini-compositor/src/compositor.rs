//! `wl_compositor`, `wl_surface`, `wl_region` and `wl_callback`.

use tavisk::{Client, ClientId, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New, ObjectId, Resource};

use crate::protocol::xdg::xdg_surface;
use crate::protocol::{wl_buffer, wl_callback, wl_compositor, wl_region, wl_shm, wl_surface};
use crate::state::App;
use crate::xdg_shell::XdgRole;
use crate::{memory, snapshot};

pub fn create_globals(dh: &DisplayHandle) {
    // The highest version the protocol file gives.
    dh.create_global::<App, wl_compositor::WlCompositor, ()>(wl_compositor::WlCompositor::interface().version, ());
}

/// What a commit applies.
#[derive(Default)]
pub struct Pending {
    /// `Some` once attach ran since the last commit (`Some(None)`: detach).
    pub buffer: Option<Option<wl_buffer::WlBuffer>>,
    pub frames: Vec<wl_callback::WlCallback>,
}

/// State of one wl_surface, kept in `App::surfaces`.
pub struct Surface {
    pub resource: wl_surface::WlSurface,
    pub client: ClientId,
    pub pending: Pending,
    /// The xdg_surface made for it, with its role.
    pub xdg: Option<XdgRole>,
    /// Pictures written of it so far.
    pub snapshots: u32,
}

impl Surface {
    /// The name its pictures carry: the client's number and the surface's
    /// id, unique among all clients.
    pub fn picture_name(&self) -> String {
        format!("{}.{}", self.client.key(), self.resource.id().protocol_id())
    }
}

impl GlobalDispatch<wl_compositor::WlCompositor, ()> for App {
    fn bind(_: &mut App, _: &DisplayHandle, _: &Client, resource: New<wl_compositor::WlCompositor>, _: &(), init: &mut DataInit<'_, App>) {
        init.init(resource, ());
    }
}

impl Dispatch<wl_compositor::WlCompositor, ()> for App {
    fn request(
        app: &mut App,
        client: &Client,
        _: &wl_compositor::WlCompositor,
        request: wl_compositor::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        match request {
            wl_compositor::Request::CreateSurface { id } => {
                let resource = init.init(id, ());
                let surface = Surface { resource: resource.clone(), client: client.id(), pending: Pending::default(), xdg: None, snapshots: 0 };
                app.surfaces.insert(resource.id(), surface);
            }
            wl_compositor::Request::CreateRegion { id } => {
                init.init(id, ());
            }
        }
    }
}

impl Dispatch<wl_region::WlRegion, ()> for App {
    fn request(_: &mut App, _: &Client, _: &wl_region::WlRegion, _: wl_region::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}

impl Dispatch<wl_callback::WlCallback, ()> for App {
    fn request(_: &mut App, _: &Client, _: &wl_callback::WlCallback, _: wl_callback::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}

    fn destroyed(app: &mut App, _: ClientId, callback: &wl_callback::WlCallback, _: &()) {
        // Its client is gone: nothing to fire.
        let id = callback.id();
        app.frames.retain(|c| c.id() != id);
    }
}

impl Dispatch<wl_surface::WlSurface, ()> for App {
    fn request(
        app: &mut App,
        _: &Client,
        surface: &wl_surface::WlSurface,
        request: wl_surface::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        let id = surface.id();
        match request {
            wl_surface::Request::Attach { buffer, .. } => {
                let Some(s) = app.surfaces.get_mut(&id) else { return };
                if let Some(xdg) = &s.xdg {
                    if buffer.is_some() && !xdg.acked {
                        xdg.resource.post_error(xdg_surface::Error::UnconfiguredBuffer as u32, "buffer attached before the first configure was acked");
                        return;
                    }
                }
                s.pending.buffer = Some(buffer);
            }
            wl_surface::Request::Frame { callback } => {
                let callback = init.init(callback, ());
                if let Some(s) = app.surfaces.get_mut(&id) {
                    s.pending.frames.push(callback);
                }
            }
            wl_surface::Request::Commit => commit(app, &id),
            _ => {}
        }
    }

    fn destroyed(app: &mut App, _: ClientId, surface: &wl_surface::WlSurface, _: &()) {
        let id = surface.id();
        app.surfaces.remove(&id);
        app.toplevels.retain(|t| *t != id);
    }
}

fn commit(app: &mut App, id: &ObjectId) {
    crate::xdg_shell::before_commit(app, id);
    let Some(s) = app.surfaces.get_mut(id) else { return };
    let attached = s.pending.buffer.take();
    let is_toplevel = s.xdg.as_ref().is_some_and(|x| x.toplevel.is_some());
    match &attached {
        Some(Some(_)) if is_toplevel && !app.toplevels.contains(id) => app.toplevels.push(id.clone()),
        Some(None) => app.toplevels.retain(|t| t != id),
        _ => {}
    }
    if let Some(Some(buffer)) = attached {
        if let Some(dir) = &app.snapshot_dir {
            s.snapshots += 1;
            let path = dir.join(format!("surface-{}-{}.png", s.picture_name(), s.snapshots));
            if let Some(b) = buffer.data::<memory::Buffer>() {
                match b.to_rgba() {
                    Ok(rgba) => {
                        if let Err(e) = snapshot::write_png(&rgba, b.width, b.height, &path) {
                            eprintln!("mini-compositor: cannot write {}: {e}", path.display());
                        }
                    }
                    // The client broke its own pool: it is ended, the
                    // compositor carries on.
                    Err(e) => {
                        buffer.post_error(wl_shm::Error::InvalidFd as u32, format!("cannot read the buffer: {e}"));
                        return;
                    }
                }
            }
        }
        // The contents were copied: the client may reuse the buffer.
        buffer.release();
    }
    if !s.pending.frames.is_empty() {
        app.frames.append(&mut s.pending.frames);
        app.request_frame();
    }
}
