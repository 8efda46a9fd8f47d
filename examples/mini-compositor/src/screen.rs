//! The one screen: where surfaces are on it, and the picture of it.
//!
//! Windows are stacked in the order they mapped, each with its
//! subsurfaces (in their order around the parent), then the popups of that
//! window, each with its subsurfaces; pixels are blended with their alpha
//! over a plain background.

use tavisk::ObjectId;

use crate::compositor::{Current, Rect, Surface};
use crate::state::App;
use crate::xdg_shell::XdgKind;

/// The screen's colour where no surface is.
pub const BACKGROUND: [u8; 4] = [0x20, 0x24, 0x28, 0xFF];

/// Where the `n`th window placed goes: down and to the right of the one
/// before, back to the top left corner after a few steps.
pub fn cascade(n: u32, (w, h): (i32, i32)) -> (i32, i32) {
    const STEP: i32 = 32;
    let steps = ((w.min(h) / 2) / STEP).max(1) as u32;
    let k = (n % steps) as i32;
    (STEP + k * STEP, STEP + k * STEP)
}

/// The window geometry of the surface's role: the one set, else the
/// surface's own bounds.
fn geometry(s: &Surface) -> Rect {
    let (w, h) = s.current.size().unwrap_or((0, 0));
    s.xdg().and_then(|x| x.geometry).unwrap_or(Rect { x: 0, y: 0, w, h })
}

/// Where the surface's top left corner is on the screen, while it is
/// shown (its role is mapped, and so are its parents).
pub fn surface_origin(app: &App, id: &ObjectId) -> Option<(i32, i32)> {
    let mut at = id.clone();
    let mut sum = (0, 0);
    // Parent chains are acyclic; the bound only guards a broken map.
    for _ in 0..64 {
        let s = app.surfaces.get(&at)?;
        s.current.buffer_size?;
        let (ox, oy) = s.current.offset;
        if let Some(sub) = s.subsurface() {
            sum = (sum.0 + sub.position.0 + ox, sum.1 + sub.position.1 + oy);
            at = sub.parent.clone();
            continue;
        }
        let xdg = s.xdg()?;
        let g = geometry(s);
        match &xdg.kind {
            XdgKind::Toplevel(t) => {
                if !app.toplevels.contains(&at) {
                    return None;
                }
                let (px, py) = if t.fullscreen || t.maximized { (0, 0) } else { t.place? };
                return Some((sum.0 + px - g.x + ox, sum.1 + py - g.y + oy));
            }
            XdgKind::Popup(p) => {
                if !app.popups.contains(&at) {
                    return None;
                }
                sum = (sum.0 + p.rect.x - g.x + ox, sum.1 + p.rect.y - g.y + oy);
                let Some(parent) = &p.parent else { return Some(sum) };
                let (gx, gy) = geometry_origin(app, parent)?;
                return Some((sum.0 + gx, sum.1 + gy));
            }
            XdgKind::None => return None,
        }
    }
    None
}

/// Where the window geometry of an xdg surface starts on the screen.
pub fn geometry_origin(app: &App, id: &ObjectId) -> Option<(i32, i32)> {
    let s = app.surfaces.get(id)?;
    let g = geometry(s);
    let (x, y) = surface_origin(app, id)?;
    Some((x + g.x, y + g.y))
}

/// The surfaces shown, bottom to top, with their origins on the screen.
pub fn shown(app: &App) -> Vec<(ObjectId, (i32, i32))> {
    let mut out = Vec::new();
    for toplevel in &app.toplevels {
        push_tree(app, toplevel, &mut out);
        for popup in app.popups.iter().filter(|p| root_of(app, p).as_ref() == Some(toplevel)) {
            push_tree(app, popup, &mut out);
        }
    }
    // Popups without a parent window (given their parent otherwise) last.
    for popup in app.popups.iter().filter(|p| root_of(app, p).is_none()) {
        push_tree(app, popup, &mut out);
    }
    out
}

/// The window a popup belongs to, through its chain of parents.
fn root_of(app: &App, popup: &ObjectId) -> Option<ObjectId> {
    let mut at = popup.clone();
    for _ in 0..64 {
        let xdg = app.surfaces.get(&at)?.xdg()?;
        match &xdg.kind {
            XdgKind::Toplevel(_) => return Some(at),
            XdgKind::Popup(p) => at = p.parent.clone()?,
            XdgKind::None => return None,
        }
    }
    None
}

/// A surface and its mapped subsurfaces in stacking order.
fn push_tree(app: &App, id: &ObjectId, out: &mut Vec<(ObjectId, (i32, i32))>) {
    let Some(s) = app.surfaces.get(id) else { return };
    for entry in &s.stack {
        if entry == id {
            if let Some(origin) = surface_origin(app, id) {
                out.push((id.clone(), origin));
            }
        } else if out.len() < 4096 {
            push_tree(app, entry, out);
        }
    }
}

/// The topmost surface under the screen point, with the point in that
/// surface's coordinates.
pub fn surface_at(app: &App, x: f64, y: f64) -> Option<(ObjectId, f64, f64)> {
    shown(app).into_iter().rev().find_map(|(id, (ox, oy))| {
        let (w, h) = app.surfaces.get(&id)?.current.size()?;
        let (lx, ly) = (x - f64::from(ox), y - f64::from(oy));
        (lx >= 0.0 && ly >= 0.0 && lx < f64::from(w) && ly < f64::from(h)).then_some((id, lx, ly))
    })
}

/// The screen's picture: straight RGBA rows, `size` pixels.
pub fn compose(app: &App) -> Vec<u8> {
    let (sw, sh) = (app.screen_size.0.max(0) as usize, app.screen_size.1.max(0) as usize);
    let mut out = BACKGROUND.repeat(sw * sh);
    for (id, origin) in shown(app) {
        if let Some(s) = app.surfaces.get(&id) {
            draw(&mut out, (sw, sh), &s.current, origin);
        }
    }
    out
}

/// Blends one surface onto the screen. The screen stays opaque, so its
/// straight and premultiplied colours are the same.
fn draw(out: &mut [u8], (sw, sh): (usize, usize), c: &Current, (ox, oy): (i32, i32)) {
    let (Some(image), Some((w, h))) = (&c.image, c.size()) else { return };
    if w <= 0 || h <= 0 {
        return;
    }
    let (bw, bh) = (image.width as f64, image.height as f64);
    let scale = f64::from(c.scale);
    // The buffer after transform and scale, in surface units.
    let (tw, th) = if c.transform % 2 == 1 { (bh / scale, bw / scale) } else { (bw / scale, bh / scale) };
    let [src_x, src_y, src_w, src_h] = c.source.unwrap_or([0.0, 0.0, tw, th]);
    let x0 = ox.max(0) as usize;
    let y0 = oy.max(0) as usize;
    let x1 = (ox + w).clamp(0, sw as i32) as usize;
    let y1 = (oy + h).clamp(0, sh as i32) as usize;
    for y in y0..y1 {
        let v = src_y + ((y as i32 - oy) as f64 + 0.5) * src_h / f64::from(h);
        for x in x0..x1 {
            let u = src_x + ((x as i32 - ox) as f64 + 0.5) * src_w / f64::from(w);
            let Some((bx, by)) = buffer_point(c.transform, u * scale, v * scale, bw, bh) else { continue };
            let [r, g, b, a] = image.pixel(bx, by);
            let at = (y * sw + x) * 4;
            let px = &mut out[at..at + 4];
            let keep = 255 - u32::from(a);
            px[0] = (u32::from(r) + (u32::from(px[0]) * keep + 127) / 255).min(255) as u8;
            px[1] = (u32::from(g) + (u32::from(px[1]) * keep + 127) / 255).min(255) as u8;
            px[2] = (u32::from(b) + (u32::from(px[2]) * keep + 127) / 255).min(255) as u8;
        }
    }
}

/// The buffer pixel for a point of the transformed buffer (`bw` x `bh`
/// the buffer's own size): the transform's inverse, as the client
/// rendered the contents already turned.
fn buffer_point(transform: u32, x: f64, y: f64, bw: f64, bh: f64) -> Option<(u32, u32)> {
    let (px, py) = match transform {
        0 => (x, y),
        1 => (bw - y, x),
        2 => (bw - x, bh - y),
        3 => (y, bh - x),
        4 => (bw - x, y),
        5 => (bw - y, bh - x),
        6 => (x, bh - y),
        _ => (y, x),
    };
    let (px, py) = (px.floor(), py.floor());
    (px >= 0.0 && py >= 0.0 && px < bw && py < bh).then_some((px as u32, py as u32))
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn every_transform_maps_the_corners_onto_the_buffer() {
        // A 4x2 buffer; transformed sizes 4x2 (even transforms) or 2x4.
        // (transform, point near the transformed top left, buffer pixel)
        let cases = [(0, (0, 0)), (1, (3, 0)), (2, (3, 1)), (3, (0, 1)), (4, (3, 0)), (5, (3, 1)), (6, (0, 1)), (7, (0, 0))];
        for (transform, want) in cases {
            assert_eq!(buffer_point(transform, 0.5, 0.5, 4.0, 2.0), Some(want), "transform {transform}");
        }
        // Points beyond the buffer are dropped, never read.
        assert_eq!(buffer_point(0, 4.5, 0.5, 4.0, 2.0), None);
    }

    #[test]
    fn the_cascade_steps_and_wraps_inside_the_screen() {
        assert_eq!(cascade(0, (1024, 768)), (32, 32));
        assert_eq!(cascade(1, (1024, 768)), (64, 64));
        assert_eq!(cascade(12, (1024, 768)), (32, 32));
        assert_eq!(cascade(3, (40, 40)), (32, 32));
    }
}
