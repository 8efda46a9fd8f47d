//! The state that every protocol's handlers share.
//!
//! Resources never hold each other: a resource's user data names other
//! objects by `ObjectId` only, and the objects' state lives here, keyed by
//! id, removed when the object is destroyed. A client that goes away thus
//! leaves nothing behind (no reference cycle keeps a pool mapped).

use std::collections::HashMap;
use std::path::PathBuf;
use std::time::{Duration, Instant};

use tavisk::{DisplayHandle, ObjectId};

use crate::compositor::Surface;
use crate::protocol::{wl_callback, wl_surface};
use crate::seat::Seat;
use crate::Options;

/// Time between two frames.
pub const FRAME: Duration = Duration::from_millis(16);

pub struct App {
    pub snapshot_dir: Option<PathBuf>,
    /// Every live wl_surface, by its id.
    pub surfaces: HashMap<ObjectId, Surface>,
    /// Mapped toplevels (their wl_surface ids), oldest first.
    pub toplevels: Vec<ObjectId>,
    /// Frame callbacks of committed states, fired at the next frame.
    pub frames: Vec<wl_callback::WlCallback>,
    /// When the next frame is due, while one is wanted.
    next_frame: Option<Instant>,
    last_frame: Instant,
    /// Frames ticked so far.
    pub frame_count: u64,
    /// The seat's state (pointer, keyboard, scripted input).
    #[allow(dead_code)]
    pub seat: Seat,
    serial: u32,
    pub start: Instant,
}

impl App {
    pub fn new(options: &Options) -> App {
        let now = Instant::now();
        App {
            snapshot_dir: options.snapshot_dir.clone(),
            surfaces: HashMap::new(),
            toplevels: Vec::new(),
            frames: Vec::new(),
            next_frame: None,
            last_frame: now - FRAME,
            frame_count: 0,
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

    /// The newest mapped toplevel, which takes the keyboard focus.
    #[allow(dead_code)]
    pub fn newest_toplevel(&self) -> Option<&Surface> {
        self.toplevels.last().and_then(|id| self.surfaces.get(id))
    }

    /// The topmost surface under the screen point (`x`, `y`), with the
    /// point in that surface's coordinates.
    #[allow(dead_code)]
    pub fn surface_at(&self, x: f64, y: f64) -> Option<(wl_surface::WlSurface, f64, f64)> {
        let top = self.newest_toplevel()?;
        Some((top.resource.clone(), x, y))
    }

    /// Where the surface's top left corner is on the screen, while it is
    /// shown.
    #[allow(dead_code)]
    pub fn screen_position(&self, id: &ObjectId) -> Option<(i32, i32)> {
        self.toplevels.contains(id).then_some((0, 0))
    }

    /// Writes the screen as it is now to `DIR/NAME.png` (DIR the
    /// `--snapshot` directory); gives the path.
    #[allow(dead_code)]
    pub fn snapshot_screen(&mut self, name: &str) -> Result<PathBuf, String> {
        let dir = self.snapshot_dir.as_ref().ok_or("a snapshot needs --snapshot DIR")?;
        Err(format!("{}: the screen is not composed yet", dir.join(name).display()))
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

    /// One frame: the frame callbacks fire.
    fn tick(&mut self, now: Instant) {
        self.next_frame = None;
        self.last_frame = now;
        self.frame_count += 1;
        let time = self.time();
        for callback in self.frames.drain(..) {
            callback.done(time);
        }
    }
}
