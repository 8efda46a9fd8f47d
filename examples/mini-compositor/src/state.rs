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
use crate::protocol::wl_callback;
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
