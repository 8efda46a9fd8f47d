//! Pictures: PNG files of what the clients show, encoded and written on a
//! thread of their own so that no client waits for them.
//!
//! The queue is bounded by pictures and bytes; a picture that finds it
//! full is dropped and counted (the count is printed at exit). Each file is
//! written under a temporary name and renamed, so a reader never sees half
//! a picture.

use std::error::Error;
use std::path::{Path, PathBuf};
use std::sync::atomic::{AtomicUsize, Ordering};
use std::sync::mpsc::{self, Receiver, SyncSender, TrySendError};
use std::sync::Arc;
use std::time::Duration;

use crate::memory::Image;

/// Pictures waiting at most.
const QUEUE_PICTURES: usize = 16;
/// Bytes of pixels waiting at most.
const QUEUE_BYTES: usize = 512 << 20;

/// The pixels of a picture.
pub enum Pixels {
    /// A surface's buffer, converted by the writer.
    Image(Arc<Image>),
    /// Straight RGBA rows, `width` x `height`.
    Rgba { rgba: Vec<u8>, width: u32, height: u32 },
}

impl Pixels {
    fn bytes(&self) -> usize {
        match self {
            Pixels::Image(image) => image.width as usize * image.height as usize * 4,
            Pixels::Rgba { rgba, .. } => rgba.len(),
        }
    }
}

struct Job {
    path: PathBuf,
    pixels: Pixels,
}

/// The background writer.
pub struct Writer {
    queue: Option<SyncSender<Job>>,
    queued_bytes: Arc<AtomicUsize>,
    finished: Receiver<()>,
    /// Pictures dropped because the writer was behind.
    pub dropped: u64,
}

impl Writer {
    pub fn start() -> Writer {
        let (queue, jobs) = mpsc::sync_channel::<Job>(QUEUE_PICTURES);
        let (done, finished) = mpsc::channel();
        let queued_bytes = Arc::new(AtomicUsize::new(0));
        let counter = queued_bytes.clone();
        crate::spawn_thread("pictures", move || {
            for Job { path, pixels } in jobs {
                let bytes = pixels.bytes();
                if let Err(e) = write(&path, pixels) {
                    eprintln!("mini-compositor: cannot write {}: {e}", path.display());
                }
                counter.fetch_sub(bytes, Ordering::Relaxed);
            }
            let _ = done.send(());
        })
        .expect("cannot start the picture writer");
        Writer { queue: Some(queue), queued_bytes, finished, dropped: 0 }
    }

    /// Queues a picture; drops it (counted) when the writer is behind.
    pub fn write(&mut self, path: PathBuf, pixels: Pixels) {
        let bytes = pixels.bytes();
        let Some(queue) = &self.queue else { return };
        if self.queued_bytes.load(Ordering::Relaxed) + bytes > QUEUE_BYTES {
            self.dropped += 1;
            return;
        }
        self.queued_bytes.fetch_add(bytes, Ordering::Relaxed);
        match queue.try_send(Job { path, pixels }) {
            Ok(()) => {}
            Err(TrySendError::Full(_) | TrySendError::Disconnected(_)) => {
                self.queued_bytes.fetch_sub(bytes, Ordering::Relaxed);
                self.dropped += 1;
            }
        }
    }

    /// Lets the writer finish what is queued, waiting at most `limit`.
    pub fn finish(&mut self, limit: Duration) {
        self.queue = None;
        let _ = self.finished.recv_timeout(limit);
        if self.dropped > 0 {
            eprintln!("mini-compositor: {} pictures dropped (the writer was behind)", self.dropped);
        }
    }
}

fn write(path: &Path, pixels: Pixels) -> Result<(), Box<dyn Error>> {
    let (rgba, width, height) = match pixels {
        Pixels::Image(image) => (image.to_rgba(), image.width, image.height),
        Pixels::Rgba { rgba, width, height } => (rgba, width, height),
    };
    let mut partial = path.as_os_str().to_owned();
    partial.push(".part");
    let partial = PathBuf::from(partial);
    write_png(&rgba, width, height, &partial)?;
    std::fs::rename(&partial, path)?;
    Ok(())
}

pub fn write_png(rgba: &[u8], width: u32, height: u32, path: &Path) -> Result<(), Box<dyn Error>> {
    let file = std::io::BufWriter::new(std::fs::File::create(path)?);
    let mut encoder = png::Encoder::new(file, width, height);
    encoder.set_color(png::ColorType::Rgba);
    encoder.set_depth(png::BitDepth::Eight);
    encoder.write_header()?.write_image_data(rgba)?;
    Ok(())
}
