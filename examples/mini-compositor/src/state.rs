//! The state that every protocol's handlers share.
//!
//! Resources never hold each other: a resource's user data names other
//! objects by `ObjectId` only, and the objects' state lives here, keyed by
//! id, removed when the object is destroyed. A client that goes away thus
//! leaves nothing behind (no reference cycle keeps a pool mapped).

use std::collections::HashMap;
use std::path::PathBuf;
use std::time::{Duration, Instant};

use tavisk::{ClientId, DisplayHandle, ObjectId};

use crate::compositor::Surface;
use crate::protocol::{wl_callback, wl_output, wl_surface};
use crate::seat::Seat;
use crate::snapshot::{Pixels, Writer};
use crate::Options;

/// Time between two frames.
pub const FRAME: Duration = Duration::from_millis(16);

pub struct App {
    pub snapshot_dir: Option<PathBuf>,
    /// The screen's size in pixels.
    pub screen_size: (i32, i32),
    /// Every live wl_surface, by its id.
    pub surfaces: HashMap<ObjectId, Surface>,
    /// Mapped toplevels (their wl_surface ids), bottom to top: the order
    /// they mapped in.
    pub toplevels: Vec<ObjectId>,
    /// Mapped popups, in the order they mapped.
    pub popups: Vec<ObjectId>,
    /// Toplevels placed so far (for the cascade).
    pub placed: u32,
    /// Windows with a decoration object (their wl_surface ids).
    pub decorated: Vec<ObjectId>,
    /// The wl_output objects bound, each with its client.
    pub outputs: Vec<(ClientId, wl_output::WlOutput)>,
    /// Frame callbacks of committed states, fired at the next frame.
    pub frames: Vec<wl_callback::WlCallback>,
    /// When the next frame is due, while one is wanted.
    next_frame: Option<Instant>,
    last_frame: Instant,
    /// Frames ticked so far.
    pub frame_count: u64,
    /// Whether the screen changed since its last picture.
    screen_dirty: bool,
    /// The last screen picture, to write only changes.
    last_screen: Vec<u8>,
    /// Screen pictures written so far.
    pub screen_pictures: u32,
    writer: Option<Writer>,
    /// The seat's state (pointer, keyboard, scripted input).
    pub seat: Seat,
    serial: u32,
    pub start: Instant,
}

impl App {
    pub fn new(options: &Options) -> App {
        let now = Instant::now();
        App {
            snapshot_dir: options.snapshot_dir.clone(),
            screen_size: options.screen,
            surfaces: HashMap::new(),
            toplevels: Vec::new(),
            popups: Vec::new(),
            placed: 0,
            decorated: Vec::new(),
            outputs: Vec::new(),
            frames: Vec::new(),
            next_frame: None,
            last_frame: now - FRAME,
            frame_count: 0,
            screen_dirty: false,
            last_screen: Vec::new(),
            screen_pictures: 0,
            writer: options.snapshot_dir.as_ref().map(|_| Writer::start()),
            seat: Seat::default(),
            serial: 0,
            start: now,
        }
    }

    pub fn next_serial(&mut self) -> u32 {
        self.serial = self.serial.wrapping_add(1);
        self.serial
    }

    /// Milliseconds since the compositor started (event timestamps).
    pub fn time(&self) -> u32 {
        self.start.elapsed().as_millis() as u32
    }

    /// Asks for a frame: the next one ticks one frame period after the
    /// last (at once when the last is that long ago).
    pub fn request_frame(&mut self) {
        if self.next_frame.is_none() {
            self.next_frame = Some(self.last_frame + FRAME);
        }
    }

    /// Something on the screen changed: its picture is made at the next
    /// frame.
    pub fn screen_changed(&mut self) {
        if self.snapshot_dir.is_some() {
            self.screen_dirty = true;
            self.request_frame();
        }
    }

    /// A surface's state was applied (`new_buffer`: with a new buffer).
    pub fn surface_committed(&mut self, id: &ObjectId, new_buffer: bool) {
        if new_buffer {
            self.surface_picture(id);
        }
        self.screen_changed();
    }

    /// A window or popup was mapped: it is on the one output.
    pub fn surface_mapped(&mut self, id: &ObjectId) {
        let Some(s) = self.surfaces.get(id) else { return };
        for (client, output) in &self.outputs {
            if *client == s.client {
                s.resource.enter(output);
            }
        }
        self.screen_changed();
    }

    /// Writes the surface's new contents as `surface-C.ID-N.png`.
    fn surface_picture(&mut self, id: &ObjectId) {
        let (Some(dir), Some(writer)) = (&self.snapshot_dir, &mut self.writer) else { return };
        let Some(s) = self.surfaces.get_mut(id) else { return };
        let Some(image) = s.current.image.clone() else { return };
        s.snapshots += 1;
        let path = dir.join(format!("surface-{}-{}.png", s.picture_name(), s.snapshots));
        writer.write(path, Pixels::Image(image));
    }

    /// The topmost surface under the screen point (`x`, `y`), with the
    /// point in that surface's coordinates.
    pub fn surface_at(&self, x: f64, y: f64) -> Option<(wl_surface::WlSurface, f64, f64)> {
        let (id, lx, ly) = crate::screen::surface_at(self, x, y)?;
        Some((self.surfaces.get(&id)?.resource.clone(), lx, ly))
    }

    /// Writes the screen as it is now to `DIR/NAME.png` (DIR the
    /// `--snapshot` directory), in the background; gives the path.
    pub fn snapshot_screen(&mut self, name: &str) -> Result<PathBuf, String> {
        let dir = self.snapshot_dir.as_ref().ok_or("a snapshot needs --snapshot DIR")?;
        if name.is_empty() || name.contains('/') {
            return Err(format!("{name:?} is not a file name"));
        }
        let path = dir.join(format!("{name}.png"));
        let rgba = crate::screen::compose(self);
        let (width, height) = (self.screen_size.0 as u32, self.screen_size.1 as u32);
        if let Some(writer) = &mut self.writer {
            writer.write(path.clone(), Pixels::Rgba { rgba, width, height });
        }
        Ok(path)
    }

    /// When the loop must wake up next, if anything waits for a time.
    pub fn next_deadline(&self) -> Option<Instant> {
        [self.next_frame, crate::seat::deadline(self)].into_iter().flatten().min()
    }

    /// Runs after every round of dispatching (and at each deadline).
    pub fn after_dispatch(&mut self, dh: &DisplayHandle, now: Instant) {
        if self.next_frame.is_some_and(|at| now >= at) {
            self.tick(now);
        }
        crate::seat::after_dispatch(self, dh, now);
    }

    /// One frame: the screen's picture if it changed, then the frame
    /// callbacks.
    fn tick(&mut self, now: Instant) {
        self.next_frame = None;
        self.last_frame = now;
        self.frame_count += 1;
        if std::mem::take(&mut self.screen_dirty) {
            self.screen_picture();
        }
        let time = self.time();
        for callback in self.frames.drain(..) {
            callback.done(time);
        }
    }

    fn screen_picture(&mut self) {
        let rgba = crate::screen::compose(self);
        if rgba == self.last_screen {
            return;
        }
        let (Some(dir), Some(writer)) = (&self.snapshot_dir, &mut self.writer) else { return };
        self.screen_pictures += 1;
        let path = dir.join(format!("screen-{}.png", self.screen_pictures));
        let (width, height) = (self.screen_size.0 as u32, self.screen_size.1 as u32);
        writer.write(path, Pixels::Rgba { rgba: rgba.clone(), width, height });
        self.last_screen = rgba;
    }

    /// At exit: the pictures queued are written (for at most `limit`).
    pub fn finish(&mut self, limit: Duration) {
        if self.screen_dirty {
            self.screen_picture();
        }
        if let Some(writer) = &mut self.writer {
            writer.finish(limit);
        }
    }

    /// One line on what the compositor holds now (for leak checks).
    pub fn status(&self) -> String {
        format!(
            "surfaces {} toplevels {} popups {} outputs {} callbacks {} mappings {}",
            self.surfaces.len(),
            self.toplevels.len(),
            self.popups.len(),
            self.outputs.len(),
            self.frames.len(),
            crate::memory::live_mappings()
        )
    }
}
