//! `wl_compositor`, `wl_surface`, `wl_region`, `wl_callback`,
//! `wl_subcompositor` and `wl_subsurface`.
//!
//! A surface's requests go to its pending state; a commit applies it, or,
//! for a synchronized subsurface, caches it until its parent's state is
//! applied.

use std::sync::Arc;

use tavisk::{Client, ClientId, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New, ObjectId, Resource};

use crate::memory::{self, Image};
use crate::protocol::viewporter::wp_viewport;
use crate::protocol::xdg::xdg_surface;
use crate::protocol::{wl_buffer, wl_callback, wl_compositor, wl_region, wl_shm, wl_subcompositor, wl_subsurface, wl_surface};
use crate::state::App;
use crate::xdg_shell::XdgRole;

pub fn create_globals(dh: &DisplayHandle) {
    // The highest versions the protocol file gives.
    dh.create_global::<App, wl_compositor::WlCompositor, ()>(wl_compositor::WlCompositor::interface().version, ());
    dh.create_global::<App, wl_subcompositor::WlSubcompositor, ()>(1, ());
}

/// A rectangle in surface or screen coordinates.
#[derive(Clone, Copy, Debug, Default, PartialEq)]
pub struct Rect {
    pub x: i32,
    pub y: i32,
    pub w: i32,
    pub h: i32,
}

/// What a commit applies; each `Some` replaces the current value.
#[derive(Default)]
pub struct Pending {
    /// `Some` once attach ran since the last commit (`Some(None)`: detach).
    pub buffer: Option<Option<wl_buffer::WlBuffer>>,
    /// The attach offset (or `offset` request), added to the position.
    pub offset: (i32, i32),
    pub scale: Option<i32>,
    pub transform: Option<u32>,
    /// The viewport's source rectangle (`Some(None)`: unset).
    pub source: Option<Option<[f64; 4]>>,
    /// The viewport's destination size (`Some(None)`: unset).
    pub destination: Option<Option<(i32, i32)>>,
    pub frames: Vec<wl_callback::WlCallback>,
}

impl Pending {
    /// Puts `newer` on top of this state (a synchronized subsurface's
    /// cache taking another commit).
    fn merge(&mut self, mut newer: Pending) {
        if newer.buffer.is_some() {
            self.buffer = newer.buffer;
        }
        self.offset = (self.offset.0 + newer.offset.0, self.offset.1 + newer.offset.1);
        self.scale = newer.scale.or(self.scale);
        self.transform = newer.transform.or(self.transform);
        self.source = newer.source.or(self.source);
        self.destination = newer.destination.or(self.destination);
        self.frames.append(&mut newer.frames);
    }
}

/// The applied state: what the screen shows of the surface.
pub struct Current {
    /// The buffer's size in pixels, while one is attached.
    pub buffer_size: Option<(i32, i32)>,
    /// Its pixels (copied only when pictures are written).
    pub image: Option<Arc<Image>>,
    /// Moved by attach offsets: where the contents sit against the role's
    /// position.
    pub offset: (i32, i32),
    pub scale: i32,
    pub transform: u32,
    pub source: Option<[f64; 4]>,
    pub destination: Option<(i32, i32)>,
}

impl Default for Current {
    fn default() -> Current {
        Current { buffer_size: None, image: None, offset: (0, 0), scale: 1, transform: 0, source: None, destination: None }
    }
}

impl Current {
    /// The surface's size in its own coordinates: the viewport's
    /// destination, else its source, else the buffer's size after scale
    /// and transform. `None` without a buffer.
    pub fn size(&self) -> Option<(i32, i32)> {
        let (bw, bh) = self.buffer_size?;
        if let Some(size) = self.destination {
            return Some(size);
        }
        if let Some([_, _, w, h]) = self.source {
            return Some((w as i32, h as i32));
        }
        let (w, h) = (bw / self.scale, bh / self.scale);
        Some(if self.transform % 2 == 1 { (h, w) } else { (w, h) })
    }
}

/// A surface's role.
pub enum Role {
    None,
    Xdg(XdgRole),
    Subsurface(Subsurface),
    /// A role given by another part of the compositor (a cursor, a drag
    /// icon): never on the screen.
    Other(&'static str),
}

impl Role {
    pub fn name(&self) -> &'static str {
        match self {
            Role::None => "none",
            Role::Xdg(_) => "xdg_surface",
            Role::Subsurface(_) => "wl_subsurface",
            Role::Other(name) => name,
        }
    }
}

/// The subsurface role: where the child sits on its parent.
pub struct Subsurface {
    pub parent: ObjectId,
    pub sync: bool,
    pub position: (i32, i32),
    pub pending_position: Option<(i32, i32)>,
    /// A synchronized child's committed state, applied with its parent's.
    pub cached: Option<Pending>,
}

/// State of one wl_surface, kept in `App::surfaces`.
pub struct Surface {
    pub resource: wl_surface::WlSurface,
    pub client: ClientId,
    pub pending: Pending,
    pub current: Current,
    pub role: Role,
    /// The viewport object made for it, if any.
    pub viewport: Option<wp_viewport::WpViewport>,
    /// This surface and its subsurfaces, bottom to top (applied order).
    pub stack: Vec<ObjectId>,
    /// The order that place_above / place_below made, for the next commit.
    pub pending_stack: Option<Vec<ObjectId>>,
    /// Pictures written of it so far.
    pub snapshots: u32,
}

impl Surface {
    /// The name its pictures carry: the client's number and the surface's
    /// id, unique among all clients.
    pub fn picture_name(&self) -> String {
        format!("{}.{}", self.client.key(), self.resource.id().protocol_id())
    }

    pub fn xdg(&self) -> Option<&XdgRole> {
        match &self.role {
            Role::Xdg(x) => Some(x),
            _ => None,
        }
    }

    pub fn xdg_mut(&mut self) -> Option<&mut XdgRole> {
        match &mut self.role {
            Role::Xdg(x) => Some(x),
            _ => None,
        }
    }

    pub fn subsurface(&self) -> Option<&Subsurface> {
        match &self.role {
            Role::Subsurface(s) => Some(s),
            _ => None,
        }
    }

    fn subsurface_mut(&mut self) -> Option<&mut Subsurface> {
        match &mut self.role {
            Role::Subsurface(s) => Some(s),
            _ => None,
        }
    }
}

/// How deep subsurfaces may nest (below their root surface).
const MAX_DEPTH: usize = 32;

/// Whether the surface commits in step with its parent: a subsurface set
/// synchronized, or one whose ancestor is.
pub fn is_synchronized(app: &App, id: &ObjectId) -> bool {
    let mut at = id.clone();
    // Bounded: the parent chain has no cycles (refused at creation), but a
    // broken map must not hang the compositor.
    for _ in 0..64 {
        let Some(sub) = app.surfaces.get(&at).and_then(|s| s.subsurface()) else { return false };
        if sub.sync {
            return true;
        }
        at = sub.parent.clone();
    }
    false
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
                let id = resource.id();
                let surface = Surface {
                    resource,
                    client: client.id(),
                    pending: Pending::default(),
                    current: Current::default(),
                    role: Role::None,
                    viewport: None,
                    stack: vec![id.clone()],
                    pending_stack: None,
                    snapshots: 0,
                };
                app.surfaces.insert(id, surface);
            }
            wl_compositor::Request::CreateRegion { id } => {
                init.init(id, ());
            }
            _ => {}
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
        if let wl_surface::Request::Frame { callback } = request {
            let callback = init.init(callback, ());
            if let Some(s) = app.surfaces.get_mut(&id) {
                s.pending.frames.push(callback);
            }
            return;
        }
        if let wl_surface::Request::Commit = request {
            return commit(app, &id);
        }
        let Some(s) = app.surfaces.get_mut(&id) else { return };
        match request {
            wl_surface::Request::Attach { buffer, x, y } => {
                if let Some(xdg) = s.xdg() {
                    if buffer.is_some() && xdg.configure_acked.is_none() {
                        xdg.resource.post_error(xdg_surface::Error::UnconfiguredBuffer as u32, "buffer attached before the first configure was acked");
                        return;
                    }
                }
                if (x, y) != (0, 0) && surface.version() >= 5 {
                    surface.post_error(wl_surface::Error::InvalidOffset as u32, "attach with an offset: use wl_surface.offset from version 5 on");
                    return;
                }
                s.pending.buffer = Some(buffer);
                s.pending.offset = (s.pending.offset.0 + x, s.pending.offset.1 + y);
            }
            wl_surface::Request::Offset { x, y } => s.pending.offset = (s.pending.offset.0 + x, s.pending.offset.1 + y),
            wl_surface::Request::SetBufferScale { scale } => {
                if scale < 1 {
                    surface.post_error(wl_surface::Error::InvalidScale as u32, format!("buffer scale {scale} is not positive"));
                    return;
                }
                s.pending.scale = Some(scale);
            }
            wl_surface::Request::SetBufferTransform { transform } => {
                let value: u32 = transform.into();
                if value > 7 {
                    surface.post_error(wl_surface::Error::InvalidTransform as u32, format!("buffer transform {value} is not a wl_output.transform"));
                    return;
                }
                s.pending.transform = Some(value);
            }
            // Damage, opaque and input regions change nothing here: the
            // whole surface is redrawn, and input goes by the surface's
            // bounds.
            _ => {}
        }
    }

    fn destroyed(app: &mut App, _: ClientId, surface: &wl_surface::WlSurface, _: &()) {
        let id = surface.id();
        let Some(s) = app.surfaces.remove(&id) else { return };
        app.toplevels.retain(|t| *t != id);
        app.popups.retain(|p| *p != id);
        if let Role::Subsurface(sub) = &s.role {
            remove_child(app, &sub.parent, &id);
        }
        // Its children stay (unmapped until their role object goes).
        app.screen_changed();
    }
}

fn remove_child(app: &mut App, parent: &ObjectId, child: &ObjectId) {
    if let Some(p) = app.surfaces.get_mut(parent) {
        p.stack.retain(|c| c != child);
        if let Some(stack) = &mut p.pending_stack {
            stack.retain(|c| c != child);
        }
    }
}

fn commit(app: &mut App, id: &ObjectId) {
    if is_synchronized(app, id) {
        let Some(s) = app.surfaces.get_mut(id) else { return };
        let pending = std::mem::take(&mut s.pending);
        if let Some(sub) = s.subsurface_mut() {
            match &mut sub.cached {
                Some(cached) => cached.merge(pending),
                None => sub.cached = Some(pending),
            }
        }
        return;
    }
    let Some(s) = app.surfaces.get_mut(id) else { return };
    let pending = std::mem::take(&mut s.pending);
    apply(app, id, pending);
}

/// Applies a committed state to the surface, then its synchronized
/// children's cached states.
fn apply(app: &mut App, id: &ObjectId, mut pending: Pending) {
    crate::xdg_shell::before_commit(app, id);
    if let Err((code, message)) = crate::viewporter::check(app, id, &pending) {
        if let Some(s) = app.surfaces.get(id) {
            crate::viewporter::post_error(s, code, message);
        }
        return;
    }
    let snapshots = app.snapshot_dir.is_some();
    let Some(s) = app.surfaces.get_mut(id) else { return };
    let new_buffer = matches!(pending.buffer, Some(Some(_)));
    let first_buffer = new_buffer && s.current.buffer_size.is_none();
    match pending.buffer.take() {
        Some(Some(buffer)) => {
            let Some(b) = buffer.data::<memory::Buffer>() else { return };
            s.current.buffer_size = Some((b.width as i32, b.height as i32));
            if snapshots {
                match b.copy() {
                    Ok(image) => s.current.image = Some(Arc::new(image)),
                    // The client broke its own pool: it is ended, the
                    // compositor carries on.
                    Err(e) => {
                        buffer.post_error(wl_shm::Error::InvalidFd as u32, format!("cannot read the buffer: {e}"));
                        return;
                    }
                }
            }
            // The contents were copied (or are not needed): the client may
            // reuse the buffer.
            buffer.release();
        }
        Some(None) => {
            s.current.buffer_size = None;
            s.current.image = None;
        }
        None => {}
    }
    let c = &mut s.current;
    c.offset = (c.offset.0 + pending.offset.0, c.offset.1 + pending.offset.1);
    c.scale = pending.scale.unwrap_or(c.scale);
    c.transform = pending.transform.unwrap_or(c.transform);
    c.source = pending.source.unwrap_or(c.source);
    c.destination = pending.destination.unwrap_or(c.destination);
    if let Some(stack) = s.pending_stack.take() {
        s.stack = stack;
    }
    if !pending.frames.is_empty() {
        app.frames.append(&mut pending.frames);
        app.request_frame();
    }
    crate::xdg_shell::after_commit(app, id);
    if first_buffer && app.surfaces.get(id).is_some_and(|s| s.subsurface().is_some()) {
        app.surface_mapped(id);
    }
    app.surface_committed(id, new_buffer);

    // Children: positions set since the parent's last commit, and the
    // cached states of synchronized ones.
    let children: Vec<ObjectId> = app.surfaces.get(id).map(|s| s.stack.iter().filter(|c| *c != id).cloned().collect()).unwrap_or_default();
    for child in children {
        let Some(sub) = app.surfaces.get_mut(&child).and_then(|c| c.subsurface_mut()) else { continue };
        let moved = sub.pending_position.take().map(|position| sub.position = position).is_some();
        let cached = sub.cached.take();
        if moved {
            app.screen_changed();
        }
        if let Some(cached) = cached {
            apply(app, &child, cached);
        }
    }
}

impl GlobalDispatch<wl_subcompositor::WlSubcompositor, ()> for App {
    fn bind(_: &mut App, _: &DisplayHandle, _: &Client, resource: New<wl_subcompositor::WlSubcompositor>, _: &(), init: &mut DataInit<'_, App>) {
        init.init(resource, ());
    }
}

impl Dispatch<wl_subcompositor::WlSubcompositor, ()> for App {
    fn request(
        app: &mut App,
        _: &Client,
        subcompositor: &wl_subcompositor::WlSubcompositor,
        request: wl_subcompositor::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        let wl_subcompositor::Request::GetSubsurface { id, surface, parent } = request else { return };
        init.init(id, surface.id());
        let (child, parent) = (surface.id(), parent.id());
        let refuse = |message: String| subcompositor.post_error(wl_subcompositor::Error::BadSurface as u32, message);
        match app.surfaces.get(&child).map(|s| s.role.name()) {
            Some("none") => {}
            Some(role) => return refuse(format!("{} has the role {role} already", surface.id())),
            None => return,
        }
        // The parent may be neither the surface itself nor one of its
        // descendants, and trees stay shallow enough to walk.
        let mut at = parent.clone();
        for depth in 0.. {
            if at == child {
                return refuse(format!("{} cannot be a subsurface of itself or of its own subsurface", surface.id()));
            }
            if depth >= MAX_DEPTH {
                return refuse(format!("subsurfaces nested deeper than {MAX_DEPTH}"));
            }
            match app.surfaces.get(&at).and_then(|s| s.subsurface()) {
                Some(sub) => at = sub.parent.clone(),
                None => break,
            }
        }
        let Some(p) = app.surfaces.get_mut(&parent) else { return };
        p.stack.push(child.clone());
        if let Some(stack) = &mut p.pending_stack {
            stack.push(child.clone());
        }
        let sub = Subsurface { parent, sync: true, position: (0, 0), pending_position: None, cached: None };
        if let Some(s) = app.surfaces.get_mut(&child) {
            s.role = Role::Subsurface(sub);
        }
    }
}

impl Dispatch<wl_subsurface::WlSubsurface, ObjectId> for App {
    fn request(
        app: &mut App,
        _: &Client,
        resource: &wl_subsurface::WlSubsurface,
        request: wl_subsurface::Request,
        child: &ObjectId,
        _: &DisplayHandle,
        _: &mut DataInit<'_, App>,
    ) {
        let Some(sub) = app.surfaces.get_mut(child).and_then(|s| s.subsurface_mut()) else { return };
        match request {
            wl_subsurface::Request::SetPosition { x, y } => sub.pending_position = Some((x, y)),
            wl_subsurface::Request::SetSync => sub.sync = true,
            wl_subsurface::Request::SetDesync => {
                sub.sync = false;
                // A cached state applies now, unless an ancestor still
                // holds it back.
                if !is_synchronized(app, child) {
                    if let Some(cached) = app.surfaces.get_mut(child).and_then(|s| s.subsurface_mut()).and_then(|s| s.cached.take()) {
                        apply(app, child, cached);
                    }
                }
            }
            wl_subsurface::Request::PlaceAbove { sibling } => restack(app, resource, child, &sibling.id(), 1),
            wl_subsurface::Request::PlaceBelow { sibling } => restack(app, resource, child, &sibling.id(), 0),
            _ => {}
        }
    }

    fn destroyed(app: &mut App, _: ClientId, _: &wl_subsurface::WlSubsurface, child: &ObjectId) {
        let Some(s) = app.surfaces.get_mut(child) else { return };
        let Role::Subsurface(sub) = std::mem::replace(&mut s.role, Role::None) else { return };
        // The surface leaves the screen and may get a role again.
        s.current = Current::default();
        remove_child(app, &sub.parent, child);
        app.screen_changed();
    }
}

/// Moves `child` just above (`after` 1) or below (0) `sibling` in its
/// parent's order for the parent's next commit.
fn restack(app: &mut App, resource: &wl_subsurface::WlSubsurface, child: &ObjectId, sibling: &ObjectId, after: usize) {
    let Some(parent) = app.surfaces.get(child).and_then(|s| s.subsurface()).map(|s| s.parent.clone()) else { return };
    let Some(p) = app.surfaces.get_mut(&parent) else { return };
    let mut stack = p.pending_stack.take().unwrap_or_else(|| p.stack.clone());
    if sibling == child || !stack.contains(sibling) {
        p.pending_stack = Some(stack);
        resource.post_error(wl_subsurface::Error::BadSurface as u32, format!("{sibling} is neither a sibling nor the parent"));
        return;
    }
    stack.retain(|c| c != child);
    let at = stack.iter().position(|c| c == sibling).unwrap_or(0) + after;
    stack.insert(at, child.clone());
    p.pending_stack = Some(stack);
}
