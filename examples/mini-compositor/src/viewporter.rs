//! `wp_viewporter`: a surface's size and source rectangle set apart from
//! its buffer's (crop and scale).

use tavisk::{Client, ClientId, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New, ObjectId, Resource};

use crate::compositor::{Pending, Surface};
use crate::protocol::viewporter::{wp_viewport, wp_viewporter};
use crate::state::App;

pub fn create_globals(dh: &DisplayHandle) {
    dh.create_global::<App, wp_viewporter::WpViewporter, ()>(wp_viewporter::WpViewporter::interface().version, ());
}

/// The state the surface would have after `pending`: a source rectangle
/// must lie inside the buffer, and without a destination its size must be
/// whole. `Err` carries the wp_viewport error.
pub fn check(app: &App, id: &ObjectId, pending: &Pending) -> Result<(), (wp_viewport::Error, String)> {
    let Some(s) = app.surfaces.get(id) else { return Ok(()) };
    if s.viewport.is_none() {
        return Ok(());
    }
    let source = pending.source.unwrap_or(s.current.source);
    let destination = pending.destination.unwrap_or(s.current.destination);
    let Some([x, y, w, h]) = source else { return Ok(()) };
    let buffer = match &pending.buffer {
        Some(Some(b)) => b.data::<crate::memory::Buffer>().map(|b| (b.width as i32, b.height as i32)),
        Some(None) => None,
        None => s.current.buffer_size,
    };
    let Some((bw, bh)) = buffer else { return Ok(()) };
    let scale = f64::from(pending.scale.unwrap_or(s.current.scale));
    let transform = pending.transform.unwrap_or(s.current.transform);
    let (tw, th) = if transform % 2 == 1 { (f64::from(bh), f64::from(bw)) } else { (f64::from(bw), f64::from(bh)) };
    if x + w > tw / scale || y + h > th / scale {
        return Err((wp_viewport::Error::OutOfBuffer, format!("source {w}x{h} at {x},{y} is outside the buffer")));
    }
    if destination.is_none() && (w.fract() != 0.0 || h.fract() != 0.0) {
        return Err((wp_viewport::Error::BadSize, format!("source size {w}x{h} is not whole and no destination is set")));
    }
    Ok(())
}

pub fn post_error(s: &Surface, code: wp_viewport::Error, message: String) {
    match &s.viewport {
        Some(viewport) => viewport.post_error(code as u32, message),
        None => s.resource.post_error(code as u32, message),
    }
}

impl GlobalDispatch<wp_viewporter::WpViewporter, ()> for App {
    fn bind(_: &mut App, _: &DisplayHandle, _: &Client, resource: New<wp_viewporter::WpViewporter>, _: &(), init: &mut DataInit<'_, App>) {
        init.init(resource, ());
    }
}

impl Dispatch<wp_viewporter::WpViewporter, ()> for App {
    fn request(
        app: &mut App,
        _: &Client,
        viewporter: &wp_viewporter::WpViewporter,
        request: wp_viewporter::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        let wp_viewporter::Request::GetViewport { id, surface } = request else { return };
        let viewport = init.init(id, surface.id());
        let Some(s) = app.surfaces.get_mut(&surface.id()) else { return };
        if s.viewport.is_some() {
            let message = format!("{} has a viewport already", surface.id());
            viewporter.post_error(wp_viewporter::Error::ViewportExists as u32, message);
            return;
        }
        s.viewport = Some(viewport);
    }
}

impl Dispatch<wp_viewport::WpViewport, ObjectId> for App {
    fn request(
        app: &mut App,
        _: &Client,
        viewport: &wp_viewport::WpViewport,
        request: wp_viewport::Request,
        surface: &ObjectId,
        _: &DisplayHandle,
        _: &mut DataInit<'_, App>,
    ) {
        let Some(s) = app.surfaces.get_mut(surface) else {
            if !matches!(request, wp_viewport::Request::Destroy) {
                viewport.post_error(wp_viewport::Error::NoSurface as u32, "the viewport's wl_surface is gone");
            }
            return;
        };
        match request {
            wp_viewport::Request::SetSource { x, y, width, height } => {
                let unset = [x, y, width, height].iter().all(|&v| v == -1.0);
                if unset {
                    s.pending.source = Some(None);
                } else if x < 0.0 || y < 0.0 || width <= 0.0 || height <= 0.0 {
                    viewport.post_error(wp_viewport::Error::BadValue as u32, format!("source {width}x{height} at {x},{y} is invalid"));
                } else {
                    s.pending.source = Some(Some([x, y, width, height]));
                }
            }
            wp_viewport::Request::SetDestination { width, height } => {
                if (width, height) == (-1, -1) {
                    s.pending.destination = Some(None);
                } else if width <= 0 || height <= 0 {
                    viewport.post_error(wp_viewport::Error::BadValue as u32, format!("destination {width}x{height} is invalid"));
                } else {
                    s.pending.destination = Some(Some((width, height)));
                }
            }
            _ => {}
        }
    }

    fn destroyed(app: &mut App, _: ClientId, viewport: &wp_viewport::WpViewport, surface: &ObjectId) {
        // The surface's next commit drops the crop and scale.
        let Some(s) = app.surfaces.get_mut(surface) else { return };
        if s.viewport.as_ref().is_some_and(|v| v.id() == viewport.id()) {
            s.viewport = None;
            s.pending.source = Some(None);
            s.pending.destination = Some(None);
        }
    }
}
