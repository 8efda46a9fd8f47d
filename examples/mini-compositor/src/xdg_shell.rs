//! `xdg_wm_base`, `xdg_positioner`, `xdg_surface`, `xdg_toplevel` and
//! `xdg_popup`: windows placed on the one screen, popups placed by their
//! positioner.

use std::sync::Mutex;

use tavisk::{Client, ClientId, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New, ObjectId, Resource};

use crate::compositor::{Rect, Role};
use crate::protocol::xdg::{xdg_popup, xdg_positioner, xdg_surface, xdg_toplevel, xdg_wm_base};
use crate::state::App;

pub fn create_globals(dh: &DisplayHandle) {
    dh.create_global::<App, xdg_wm_base::XdgWmBase, ()>(xdg_wm_base::XdgWmBase::interface().version, ());
}

/// A surface's xdg_surface and the role given through it.
pub struct XdgRole {
    pub resource: xdg_surface::XdgSurface,
    /// The xdg_wm_base it came from (errors about popups and positioners
    /// belong to it).
    wm: xdg_wm_base::XdgWmBase,
    pub kind: XdgKind,
    /// Whether the initial configure went out (until the surface unmaps).
    pub configured: bool,
    /// Serials of configures sent and not acked yet.
    sent: Vec<u32>,
    /// The last serial acked, once one is.
    pub configure_acked: Option<u32>,
    pub geometry: Option<Rect>,
    pending_geometry: Option<Rect>,
}

pub enum XdgKind {
    None,
    Toplevel(Toplevel),
    Popup(Popup),
}

/// A window.
pub struct Toplevel {
    pub resource: xdg_toplevel::XdgToplevel,
    pub fullscreen: bool,
    pub maximized: bool,
    /// Set by the seat for the window with the keyboard focus.
    pub activated: bool,
    /// Where the window's geometry starts on the screen once mapped (the
    /// cascade place; fullscreen and maximized windows are at 0, 0).
    pub place: Option<(i32, i32)>,
    pub title: String,
    pub app_id: String,
}

/// A popup: its place against its parent's window geometry.
pub struct Popup {
    pub resource: xdg_popup::XdgPopup,
    /// The parent's wl_surface.
    pub parent: Option<ObjectId>,
    pub positioner: Positioner,
    pub rect: Rect,
}

impl XdgRole {
    pub fn toplevel(&self) -> Option<&Toplevel> {
        match &self.kind {
            XdgKind::Toplevel(t) => Some(t),
            _ => None,
        }
    }

    pub fn popup(&self) -> Option<&Popup> {
        match &self.kind {
            XdgKind::Popup(p) => Some(p),
            _ => None,
        }
    }
}

/// Before a surface's state applies: an xdg_surface without a role may
/// not commit; the initial commit of a toplevel or popup gets its first
/// configure.
pub fn before_commit(app: &mut App, id: &ObjectId) {
    let Some(xdg) = app.surfaces.get(id).and_then(|s| s.xdg()) else { return };
    match (&xdg.kind, xdg.configured) {
        (XdgKind::None, _) => xdg.resource.post_error(xdg_surface::Error::NotConstructed as u32, "commit on an xdg_surface without a role"),
        (_, false) => configure(app, id),
        _ => {}
    }
}

/// After a surface's state applied: a window or popup maps with its first
/// buffer and unmaps without one.
pub fn after_commit(app: &mut App, id: &ObjectId) {
    let Some(s) = app.surfaces.get_mut(id) else { return };
    let has_buffer = s.current.buffer_size.is_some();
    let Some(xdg) = s.xdg_mut() else { return };
    if let Some(geometry) = xdg.pending_geometry.take() {
        xdg.geometry = Some(geometry);
    }
    let (is_toplevel, is_popup) = (xdg.toplevel().is_some(), xdg.popup().is_some());
    if !has_buffer {
        if xdg.configure_acked.is_some() {
            // Unmapped: the next commit starts over with a configure.
            xdg.configured = false;
            xdg.configure_acked = None;
            xdg.sent.clear();
        }
        unmap(app, id);
        return;
    }
    if is_toplevel && !app.toplevels.contains(id) {
        let n = app.placed;
        app.placed += 1;
        if let Some(XdgKind::Toplevel(t)) = app.surfaces.get_mut(id).and_then(|s| s.xdg_mut()).map(|x| &mut x.kind) {
            t.place = Some(crate::screen::cascade(n, app.screen_size));
        }
        app.toplevels.push(id.clone());
        app.surface_mapped(id);
    }
    if is_popup && !app.popups.contains(id) {
        app.popups.push(id.clone());
        app.surface_mapped(id);
    }
}

/// Sends a configure for the surface's role with its state now.
pub fn configure(app: &mut App, id: &ObjectId) {
    let serial = app.next_serial();
    let (sw, sh) = app.screen_size;
    let Some(s) = app.surfaces.get_mut(id) else { return };
    let Some(xdg) = s.xdg_mut() else { return };
    match &xdg.kind {
        XdgKind::Toplevel(t) => {
            let version = t.resource.version();
            if !xdg.configured {
                if version >= 4 {
                    t.resource.configure_bounds(sw, sh);
                }
                if version >= 5 {
                    let caps = [xdg_toplevel::WmCapabilities::Maximize as u32, xdg_toplevel::WmCapabilities::Fullscreen as u32];
                    t.resource.wm_capabilities(caps.iter().flat_map(|c| c.to_ne_bytes()).collect());
                }
            }
            let mut states = Vec::new();
            if t.maximized {
                states.push(xdg_toplevel::State::Maximized as u32);
            }
            if t.fullscreen {
                states.push(xdg_toplevel::State::Fullscreen as u32);
            }
            if t.activated {
                states.push(xdg_toplevel::State::Activated as u32);
            }
            // Fullscreen and maximized windows fill the screen; others
            // choose their own size.
            let (w, h) = if t.fullscreen || t.maximized { (sw, sh) } else { (0, 0) };
            t.resource.configure(w, h, states.iter().flat_map(|c| c.to_ne_bytes()).collect());
        }
        XdgKind::Popup(p) => {
            p.resource.configure(p.rect.x, p.rect.y, p.rect.w, p.rect.h);
        }
        XdgKind::None => return,
    }
    xdg.resource.configure(serial);
    xdg.sent.push(serial);
    xdg.configured = true;
}

/// Marks the window as the one with the keyboard focus (or not), with a
/// configure when that changes.
pub fn set_activated(app: &mut App, id: &ObjectId, activated: bool) {
    let Some(xdg) = app.surfaces.get_mut(id).and_then(|s| s.xdg_mut()) else { return };
    let configured = xdg.configured;
    let XdgKind::Toplevel(t) = &mut xdg.kind else { return };
    if t.activated != activated {
        t.activated = activated;
        if configured {
            configure(app, id);
        }
    }
}

impl GlobalDispatch<xdg_wm_base::XdgWmBase, ()> for App {
    fn bind(_: &mut App, _: &DisplayHandle, _: &Client, resource: New<xdg_wm_base::XdgWmBase>, _: &(), init: &mut DataInit<'_, App>) {
        init.init(resource, ());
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
                init.init(id, Mutex::new(Positioner::default()));
            }
            xdg_wm_base::Request::GetXdgSurface { id, surface } => {
                let xdg = init.init(id, surface.id());
                let Some(s) = app.surfaces.get_mut(&surface.id()) else { return };
                if !matches!(s.role, Role::None) {
                    wm.post_error(xdg_wm_base::Error::Role as u32, format!("{} has the role {} already", surface.id(), s.role.name()));
                    return;
                }
                if s.current.buffer_size.is_some() || matches!(s.pending.buffer, Some(Some(_))) {
                    let message = format!("{} has a buffer already", surface.id());
                    xdg.post_error(xdg_surface::Error::UnconfiguredBuffer as u32, message);
                    return;
                }
                s.role = Role::Xdg(XdgRole {
                    resource: xdg,
                    wm: wm.clone(),
                    kind: XdgKind::None,
                    configured: false,
                    sent: Vec::new(),
                    configure_acked: None,
                    geometry: None,
                    pending_geometry: None,
                });
            }
            // Pings are never sent: every client counts as responsive.
            _ => {}
        }
    }
}

impl Dispatch<xdg_positioner::XdgPositioner, Mutex<Positioner>> for App {
    fn request(
        _: &mut App,
        _: &Client,
        resource: &xdg_positioner::XdgPositioner,
        request: xdg_positioner::Request,
        data: &Mutex<Positioner>,
        _: &DisplayHandle,
        _: &mut DataInit<'_, App>,
    ) {
        let mut p = data.lock().unwrap_or_else(|e| e.into_inner());
        let invalid = |message: String| resource.post_error(xdg_positioner::Error::InvalidInput as u32, message);
        match request {
            xdg_positioner::Request::SetSize { width, height } => {
                if width < 1 || height < 1 {
                    return invalid(format!("size {width}x{height} is not positive"));
                }
                p.size = Some((width, height));
            }
            xdg_positioner::Request::SetAnchorRect { x, y, width, height } => {
                if width < 0 || height < 0 {
                    return invalid(format!("anchor rectangle {width}x{height} is negative"));
                }
                p.anchor_rect = Some(Rect { x, y, w: width, h: height });
            }
            xdg_positioner::Request::SetAnchor { anchor } => p.anchor = u32::from(anchor),
            xdg_positioner::Request::SetGravity { gravity } => p.gravity = u32::from(gravity),
            xdg_positioner::Request::SetConstraintAdjustment { constraint_adjustment } => p.constraint_adjustment = constraint_adjustment,
            xdg_positioner::Request::SetOffset { x, y } => p.offset = (x, y),
            // Reactive popups and the parent's future size change nothing
            // here: parents are never moved or resized by the compositor.
            _ => {}
        }
    }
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
                let Some(xdg) = app.surfaces.get_mut(surface).and_then(|s| s.xdg_mut()) else { return };
                if !matches!(xdg.kind, XdgKind::None) {
                    resource.post_error(xdg_surface::Error::AlreadyConstructed as u32, "the xdg_surface has a role already");
                    return;
                }
                xdg.kind = XdgKind::Toplevel(Toplevel {
                    resource: toplevel,
                    fullscreen: false,
                    maximized: false,
                    activated: false,
                    place: None,
                    title: String::new(),
                    app_id: String::new(),
                });
            }
            xdg_surface::Request::GetPopup { id, parent, positioner } => {
                let popup = init.init(id, surface.clone());
                let state = positioner.data::<Mutex<Positioner>>().map(|p| p.lock().unwrap_or_else(|e| e.into_inner()).clone());
                let Some(state) = state.filter(|p| p.size.is_some() && p.anchor_rect.is_some()) else {
                    let message = "the positioner has no size or no anchor rectangle";
                    return post_wm_error(app, surface, xdg_wm_base::Error::InvalidPositioner, message);
                };
                let parent = parent.and_then(|p| p.data::<ObjectId>().cloned());
                if parent.as_ref().is_some_and(|p| app.surfaces.get(p).and_then(|s| s.xdg()).is_none_or(|x| matches!(x.kind, XdgKind::None))) {
                    return post_wm_error(app, surface, xdg_wm_base::Error::InvalidPopupParent, "the popup's parent is neither a toplevel nor a popup");
                }
                if parent.as_ref().is_some_and(|p| popup_depth(app, p) >= MAX_POPUP_DEPTH) {
                    let message = format!("popups nested deeper than {MAX_POPUP_DEPTH}");
                    return post_wm_error(app, surface, xdg_wm_base::Error::InvalidPopupParent, &message);
                }
                let rect = place_popup(app, parent.as_ref(), &state);
                let Some(xdg) = app.surfaces.get_mut(surface).and_then(|s| s.xdg_mut()) else { return };
                if !matches!(xdg.kind, XdgKind::None) {
                    resource.post_error(xdg_surface::Error::AlreadyConstructed as u32, "the xdg_surface has a role already");
                    return;
                }
                xdg.kind = XdgKind::Popup(Popup { resource: popup, parent, positioner: state, rect });
            }
            xdg_surface::Request::SetWindowGeometry { x, y, width, height } => {
                if width < 1 || height < 1 {
                    resource.post_error(xdg_surface::Error::InvalidSize as u32, format!("window geometry {width}x{height} is not positive"));
                    return;
                }
                if let Some(xdg) = app.surfaces.get_mut(surface).and_then(|s| s.xdg_mut()) {
                    xdg.pending_geometry = Some(Rect { x, y, w: width, h: height });
                }
            }
            xdg_surface::Request::AckConfigure { serial } => {
                let Some(xdg) = app.surfaces.get_mut(surface).and_then(|s| s.xdg_mut()) else { return };
                match xdg.sent.iter().position(|&s| s == serial) {
                    Some(at) => {
                        xdg.sent.drain(..=at);
                        xdg.configure_acked = Some(serial);
                    }
                    None => resource.post_error(xdg_surface::Error::InvalidSerial as u32, format!("serial {serial} was never sent or was acked already")),
                }
            }
            _ => {}
        }
    }

    fn destroyed(app: &mut App, _: ClientId, _: &xdg_surface::XdgSurface, surface: &ObjectId) {
        if let Some(s) = app.surfaces.get_mut(surface) {
            if matches!(s.role, Role::Xdg(_)) {
                s.role = Role::None;
            }
        }
        unmap(app, surface);
    }
}

/// Takes a surface off the screen.
fn unmap(app: &mut App, surface: &ObjectId) {
    let was_shown = app.toplevels.contains(surface) || app.popups.contains(surface);
    app.toplevels.retain(|t| t != surface);
    app.popups.retain(|p| p != surface);
    if !was_shown {
        return;
    }
    // Popups of a surface that went are dismissed (they unmap as their
    // clients destroy them).
    for s in app.surfaces.values() {
        if let Some(p) = s.xdg().and_then(|x| x.popup()).filter(|p| p.parent.as_ref() == Some(surface)) {
            p.resource.popup_done();
        }
    }
    app.screen_changed();
}

fn post_wm_error(app: &App, surface: &ObjectId, code: xdg_wm_base::Error, message: &str) {
    if let Some(xdg) = app.surfaces.get(surface).and_then(|s| s.xdg()) {
        xdg.wm.post_error(code as u32, message);
    }
}

impl Dispatch<xdg_toplevel::XdgToplevel, ObjectId> for App {
    fn request(
        app: &mut App,
        _: &Client,
        resource: &xdg_toplevel::XdgToplevel,
        request: xdg_toplevel::Request,
        surface: &ObjectId,
        _: &DisplayHandle,
        _: &mut DataInit<'_, App>,
    ) {
        let Some(xdg) = app.surfaces.get_mut(surface).and_then(|s| s.xdg_mut()) else { return };
        let configured = xdg.configured;
        let XdgKind::Toplevel(t) = &mut xdg.kind else { return };
        let changed = match request {
            xdg_toplevel::Request::SetFullscreen { .. } => !std::mem::replace(&mut t.fullscreen, true),
            xdg_toplevel::Request::UnsetFullscreen => std::mem::replace(&mut t.fullscreen, false),
            xdg_toplevel::Request::SetMaximized => !std::mem::replace(&mut t.maximized, true),
            xdg_toplevel::Request::UnsetMaximized => std::mem::replace(&mut t.maximized, false),
            xdg_toplevel::Request::SetTitle { title } => {
                t.title = title;
                false
            }
            xdg_toplevel::Request::SetAppId { app_id } => {
                t.app_id = app_id;
                false
            }
            xdg_toplevel::Request::SetParent { parent } => {
                if parent.as_ref().and_then(|p| p.data::<ObjectId>()) == Some(surface) {
                    resource.post_error(xdg_toplevel::Error::InvalidParent as u32, "a window cannot be its own parent");
                }
                false
            }
            xdg_toplevel::Request::SetMaxSize { width, height } | xdg_toplevel::Request::SetMinSize { width, height } => {
                if width < 0 || height < 0 {
                    resource.post_error(xdg_toplevel::Error::InvalidSize as u32, format!("size {width}x{height} is negative"));
                }
                false
            }
            xdg_toplevel::Request::Resize { edges, .. } => {
                if edges.into_result().is_err() {
                    resource.post_error(xdg_toplevel::Error::InvalidResizeEdge as u32, "not a resize edge");
                }
                false
            }
            // Moves, resizes, the window menu and minimising are for a
            // user with a pointer on the screen: there is none to drag.
            _ => false,
        };
        if changed {
            if configured {
                configure(app, surface);
            }
            app.screen_changed();
        }
    }

    fn destroyed(app: &mut App, _: ClientId, _: &xdg_toplevel::XdgToplevel, surface: &ObjectId) {
        drop_role(app, surface, |kind| matches!(kind, XdgKind::Toplevel(_)));
    }
}

impl Dispatch<xdg_popup::XdgPopup, ObjectId> for App {
    fn request(
        app: &mut App,
        _: &Client,
        _: &xdg_popup::XdgPopup,
        request: xdg_popup::Request,
        surface: &ObjectId,
        _: &DisplayHandle,
        _: &mut DataInit<'_, App>,
    ) {
        // A grab is accepted as it is: the seat never dismisses popups.
        if let xdg_popup::Request::Reposition { positioner, token } = request {
            let Some(state) = positioner.data::<Mutex<Positioner>>().map(|p| p.lock().unwrap_or_else(|e| e.into_inner()).clone()) else { return };
            let parent = app.surfaces.get(surface).and_then(|s| s.xdg()).and_then(|x| x.popup()).and_then(|p| p.parent.clone());
            let rect = place_popup(app, parent.as_ref(), &state);
            let Some(XdgKind::Popup(p)) = app.surfaces.get_mut(surface).and_then(|s| s.xdg_mut()).map(|x| &mut x.kind) else { return };
            p.positioner = state;
            p.rect = rect;
            p.resource.repositioned(token);
            configure(app, surface);
            app.screen_changed();
        }
    }

    fn destroyed(app: &mut App, _: ClientId, _: &xdg_popup::XdgPopup, surface: &ObjectId) {
        drop_role(app, surface, |kind| matches!(kind, XdgKind::Popup(_)));
    }
}

/// A toplevel or popup object went: the xdg_surface has no role again
/// (if `was_it` says the role is that object's) and the surface unmaps.
fn drop_role(app: &mut App, surface: &ObjectId, was_it: impl Fn(&XdgKind) -> bool) {
    if let Some(xdg) = app.surfaces.get_mut(surface).and_then(|s| s.xdg_mut()) {
        if was_it(&xdg.kind) {
            xdg.kind = XdgKind::None;
            xdg.configured = false;
        }
    }
    unmap(app, surface);
}

/// How deep popups may nest (popups of popups of a window).
const MAX_POPUP_DEPTH: usize = 32;

/// How many popups lead from a window to `surface` (0 for a window).
fn popup_depth(app: &App, surface: &ObjectId) -> usize {
    let mut at = surface.clone();
    for depth in 0..=MAX_POPUP_DEPTH {
        match app.surfaces.get(&at).and_then(|s| s.xdg()).and_then(|x| x.popup()).and_then(|p| p.parent.clone()) {
            Some(parent) => at = parent,
            None => return depth,
        }
    }
    MAX_POPUP_DEPTH
}

/// A popup's rectangle against its parent's window geometry.
fn place_popup(app: &App, parent: Option<&ObjectId>, p: &Positioner) -> Rect {
    // The screen, seen from the parent's window geometry.
    let origin = parent.and_then(|id| crate::screen::geometry_origin(app, id)).unwrap_or((0, 0));
    let (sw, sh) = app.screen_size;
    p.place(Rect { x: -origin.0, y: -origin.1, w: sw, h: sh })
}

/// What an xdg_positioner was told.
#[derive(Clone, Debug, Default)]
pub struct Positioner {
    pub size: Option<(i32, i32)>,
    pub anchor_rect: Option<Rect>,
    pub anchor: u32,
    pub gravity: u32,
    pub constraint_adjustment: u32,
    pub offset: (i32, i32),
}

/// Where along one axis an anchor or gravity points: -1 towards the
/// start (left, top), 0 the middle, 1 the end.
fn axes(direction: u32) -> (i32, i32) {
    // none, top, bottom, left, right, top_left, bottom_left, top_right, bottom_right
    match direction {
        1 => (0, -1),
        2 => (0, 1),
        3 => (-1, 0),
        4 => (1, 0),
        5 => (-1, -1),
        6 => (-1, 1),
        7 => (1, -1),
        8 => (1, 1),
        _ => (0, 0),
    }
}

/// One axis of a placement: the popup's start for anchor side `anchor`
/// and gravity side `gravity` (as `axes` gives them).
fn place_axis(rect_start: i32, rect_len: i32, len: i32, offset: i32, anchor: i32, gravity: i32) -> i32 {
    let point = match anchor {
        -1 => rect_start,
        1 => rect_start + rect_len,
        _ => rect_start + rect_len / 2,
    };
    let start = match gravity {
        -1 => point - len,
        1 => point,
        _ => point - len / 2,
    };
    start + offset
}

impl Positioner {
    /// The popup's rectangle against the parent's window geometry, kept
    /// inside `bounds` (the screen in the same coordinates) as far as the
    /// constraint adjustments allow: flipped, then slid, then resized.
    pub fn place(&self, bounds: Rect) -> Rect {
        let (w, h) = self.size.unwrap_or((1, 1));
        let anchor_rect = self.anchor_rect.unwrap_or_default();
        let (ax, ay) = axes(self.anchor);
        let (gx, gy) = axes(self.gravity);
        let adjust = self.constraint_adjustment;
        let (x, w) = Self::adjust_axis(
            (anchor_rect.x, anchor_rect.w, w, self.offset.0, ax, gx),
            (bounds.x, bounds.w),
            (adjust & 4 != 0, adjust & 1 != 0, adjust & 16 != 0),
        );
        let (y, h) = Self::adjust_axis(
            (anchor_rect.y, anchor_rect.h, h, self.offset.1, ay, gy),
            (bounds.y, bounds.h),
            (adjust & 8 != 0, adjust & 2 != 0, adjust & 32 != 0),
        );
        Rect { x, y, w, h }
    }

    /// One axis: `(rect start, rect length, popup length, offset, anchor,
    /// gravity)`, the bounds' start and length, and whether to flip, slide
    /// and resize. Gives the popup's start and length.
    fn adjust_axis(
        (rect_start, rect_len, len, offset, anchor, gravity): (i32, i32, i32, i32, i32, i32),
        (lo, bound_len): (i32, i32),
        (flip, slide, resize): (bool, bool, bool),
    ) -> (i32, i32) {
        let hi = lo + bound_len;
        let outside = |start: i32, len: i32| start < lo || start + len > hi;
        let mut start = place_axis(rect_start, rect_len, len, offset, anchor, gravity);
        if flip && outside(start, len) {
            let flipped = place_axis(rect_start, rect_len, len, -offset, -anchor, -gravity);
            if !outside(flipped, len) {
                start = flipped;
            }
        }
        if slide && outside(start, len) {
            // Towards the side it overflows; a popup longer than the bounds
            // keeps its start at the bounds' start.
            if start + len > hi {
                start = hi - len;
            }
            if start < lo {
                start = lo;
            }
        }
        let mut len = len;
        if resize && outside(start, len) {
            let end = (start + len).min(hi);
            start = start.max(lo);
            if end > start {
                len = end - start;
            }
        }
        (start, len)
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn popups_are_placed_by_anchor_gravity_and_constraints() {
        let screen = Rect { x: 0, y: 0, w: 200, h: 100 };
        // (anchor, gravity, offset, adjustments, anchor rect, size, rect expected)
        #[rustfmt::skip]
        let cases = [
            // Below the anchor rectangle's bottom left, extending right and down.
            (6, 8, (0, 0), 0, (10, 10, 20, 10), (50, 30), (10, 20, 50, 30)),
            // Centred on the centre, with an offset.
            (0, 0, (3, -2), 0, (10, 10, 20, 10), (10, 4), (18, 11, 10, 4)),
            // Above and to the left of the top left corner.
            (5, 5, (0, 0), 0, (50, 50, 20, 10), (30, 20), (20, 30, 30, 20)),
            // Unconstrained: hangs off the bottom of the screen.
            (2, 2, (0, 0), 0, (10, 80, 20, 10), (20, 40), (10, 90, 20, 40)),
            // flip_y: opens upwards instead.
            (2, 2, (0, 0), 8, (10, 80, 20, 10), (20, 40), (10, 40, 20, 40)),
            // slide_x: pushed back inside on the right.
            (4, 4, (0, 0), 1, (170, 10, 10, 10), (40, 10), (160, 10, 40, 10)),
            // flip_x where the flip does not fit either: unchanged.
            (4, 4, (0, 0), 4, (100, 0, 10, 10), (150, 10), (110, 0, 150, 10)),
            // resize_y: cut at the screen's bottom.
            (2, 2, (0, 0), 32, (0, 60, 10, 10), (10, 50), (0, 70, 10, 30)),
            // slide_y for a popup taller than the screen: starts at the top.
            (2, 2, (0, 0), 2, (0, 60, 10, 10), (10, 150), (0, 0, 10, 150)),
        ];
        for (anchor, gravity, offset, adjust, (rx, ry, rw, rh), size, (x, y, w, h)) in cases {
            let p = Positioner {
                size: Some(size),
                anchor_rect: Some(Rect { x: rx, y: ry, w: rw, h: rh }),
                anchor,
                gravity,
                constraint_adjustment: adjust,
                offset,
            };
            assert_eq!(p.place(screen), Rect { x, y, w, h }, "{p:?}");
        }
    }
}
