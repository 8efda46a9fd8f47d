//! Hostile clients for a soak run, and the server library's teardown
//! measured in one process.
//!
//! `soak-clients soak COMPOSITOR [--seconds N] [--workers N] [--kinds K,..]`
//! starts the
//! compositor (`COMPOSITOR --socket NAME` in a runtime directory of its
//! own), then for N seconds runs `--workers` threads of hostile clients,
//! each kind in turn: floods of `wl_display.sync` (one id, new ids),
//! `get_registry` and `bind` that never read, `create_region` floods (until
//! the object limit), clients that leave with many objects, a bind with a
//! 4,060-character interface name, garbage bytes, descriptors sent ahead,
//! and shm buffers attached to xdg toplevels without a commit. Meanwhile a
//! well-behaved client on `quorlin` connects, takes the registry and makes
//! round trips, timing each wait, and the compositor's resident memory and
//! descriptors are sampled. At the end the hostile clients stop, the
//! compositor has two seconds (`--settle S`) to settle, and it is sent
//! SIGTERM.
//!
//! `soak-clients teardown [--objects N]` gives one client of a display
//! `N` objects (default 2,000,000, the object limit raised for it), lets
//! it go and serves the teardown round by round, then drops a display
//! holding as many; last, ten clients of N/10 objects come and go one
//! after the other, and the resident memory after the first and the last
//! (free memory given back with `malloc_trim`) shows whether any is kept.
//!
//! Output: one `name value` line per figure.
#![deny(unsafe_op_in_unsafe_fn)]

use std::collections::HashMap;
use std::ffi::CString;
use std::io::{self, Write};
use std::os::fd::{AsFd, AsRawFd, BorrowedFd, FromRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::path::{Path, PathBuf};
use std::process::{Child, Command, ExitCode, Stdio};
use std::sync::atomic::{AtomicBool, AtomicU64, Ordering};
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

use mernhold::core::{WL_CALLBACK_INTERFACE, WL_DISPLAY_INTERFACE, WL_REGISTRY_INTERFACE};
use mernhold::protocol::{AllowNull, Argument, ArgumentType as T, Interface};
use mernhold::server::{Handle, Incoming, Limits};
use mernhold::buffer::InBuffer;
use mernhold::wire;

type Arg<'a> = Argument<u32, BorrowedFd<'a>>;

const BIND: &[T] = &[T::Uint, T::Str(AllowNull::No), T::Uint, T::NewId];

fn text<'a>(s: &str) -> Arg<'a> {
    Argument::Str(Some(Box::new(CString::new(s).expect("no nul"))))
}

fn encode(out: &mut Vec<u8>, object: u32, opcode: u16, signature: &[T], args: &[Arg<'_>]) {
    let mut fds = Vec::new();
    wire::encode(object, opcode, signature, args, out, &mut fds).expect("a valid request");
}

/// A client speaking raw bytes: what a hostile program sends.
struct Raw {
    stream: UnixStream,
    input: InBuffer,
}

impl Raw {
    fn connect(path: &Path) -> io::Result<Raw> {
        let stream = UnixStream::connect(path)?;
        stream.set_write_timeout(Some(Duration::from_secs(1)))?;
        Ok(Raw { stream, input: InBuffer::new() })
    }

    fn send(&mut self, bytes: &[u8]) -> io::Result<()> {
        self.stream.write_all(bytes)
    }

    /// The globals (interface → name, version), through registry 2 and a
    /// round trip on callback 3.
    fn globals(&mut self) -> io::Result<HashMap<String, (u32, u32)>> {
        let mut out = Vec::new();
        encode(&mut out, 1, 1, &[T::NewId], &[Argument::NewId(2)]);
        encode(&mut out, 1, 0, &[T::NewId], &[Argument::NewId(3)]);
        self.send(&out)?;
        let mut globals = HashMap::new();
        let deadline = Instant::now() + Duration::from_secs(5);
        loop {
            let left = deadline.saturating_duration_since(Instant::now());
            if !mernhold::socket::wait(self.stream.as_fd(), true, false, Some(left))? {
                return Err(io::Error::new(io::ErrorKind::TimedOut, "no registry in time"));
            }
            self.stream.set_nonblocking(true)?;
            let closed = mernhold::socket::fill(self.stream.as_fd(), &mut self.input);
            self.stream.set_nonblocking(false)?;
            let closed = closed?;
            loop {
                let (bytes, fds) = self.input.parts();
                let signature = |object: u32, opcode: u16| {
                    let interface: &Interface = match object {
                        1 => &WL_DISPLAY_INTERFACE,
                        2 => &WL_REGISTRY_INTERFACE,
                        _ => &WL_CALLBACK_INTERFACE,
                    };
                    interface
                        .events
                        .get(usize::from(opcode))
                        .map(|e| e.signature)
                        .ok_or(wire::WireError::UnknownObject { id: object })
                };
                let decoded = wire::decode_message(bytes, fds, signature)
                    .map_err(|e| io::Error::new(io::ErrorKind::InvalidData, e.to_string()))?;
                let Some((header, args)) = decoded else { break };
                self.input.consume(header.size);
                match (header.object, &args[..]) {
                    (2, [Argument::Uint(name), Argument::Str(Some(interface)), Argument::Uint(version)]) => {
                        globals.insert(interface.to_string_lossy().into_owned(), (*name, *version));
                    }
                    (3, _) => return Ok(globals),
                    _ => {}
                }
            }
            if closed {
                return Err(io::Error::new(io::ErrorKind::UnexpectedEof, "closed"));
            }
        }
    }

    /// `wl_registry.bind` of `interface` as `id`, at `version` at most.
    fn bind(&self, out: &mut Vec<u8>, globals: &HashMap<String, (u32, u32)>, interface: &str, version: u32, id: u32) -> Option<()> {
        let &(name, have) = globals.get(interface)?;
        encode(out, 2, 0, BIND, &[Argument::Uint(name), text(interface), Argument::Uint(have.min(version)), Argument::NewId(id)]);
        Some(())
    }
}

/// What a hostile client does.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash, PartialOrd, Ord)]
enum Kind {
    SyncOneId,
    SyncNewIds,
    GetRegistry,
    Bind,
    Regions,
    RegionsThenLeave,
    LongName,
    Garbage,
    FdsAhead,
    ShmNoCommit,
}

const KINDS: [Kind; 10] = [
    Kind::SyncOneId,
    Kind::SyncNewIds,
    Kind::GetRegistry,
    Kind::Bind,
    Kind::Regions,
    Kind::RegionsThenLeave,
    Kind::LongName,
    Kind::Garbage,
    Kind::FdsAhead,
    Kind::ShmNoCommit,
];

/// How long one flooding client goes on if nothing stops it.
const FLOOD_CAP: Duration = Duration::from_secs(4);

/// Sends batches of `make(i)`, i = 0, 1, …, without reading, until the
/// compositor closes the connection (`true`) or [`FLOOD_CAP`] passes.
fn flood(raw: &mut Raw, stop: &AtomicBool, mut make: impl FnMut(&mut Vec<u8>, u32)) -> bool {
    let start = Instant::now();
    let mut i = 0;
    let mut batch = Vec::new();
    while start.elapsed() < FLOOD_CAP && !stop.load(Ordering::Relaxed) {
        batch.clear();
        for _ in 0..512 {
            make(&mut batch, i);
            i += 1;
        }
        match raw.send(&batch) {
            Ok(()) => {}
            Err(e) if matches!(e.kind(), io::ErrorKind::WouldBlock | io::ErrorKind::TimedOut) => {}
            Err(_) => return true,
        }
    }
    false
}

/// Waits until the compositor closes the connection (reading and dropping
/// what it sends), up to `limit`. `true` when it closed.
fn until_closed(raw: &mut Raw, limit: Duration) -> bool {
    let deadline = Instant::now() + limit;
    let _ = raw.stream.set_nonblocking(true);
    loop {
        let left = deadline.saturating_duration_since(Instant::now());
        match mernhold::socket::wait(raw.stream.as_fd(), true, false, Some(left)) {
            Ok(true) => {}
            _ => return false,
        }
        match mernhold::socket::fill(raw.stream.as_fd(), &mut raw.input) {
            Ok(true) | Err(_) => return true,
            Ok(false) => {
                let n = raw.input.bytes().len();
                raw.input.consume(n);
                raw.input.fds().clear();
            }
        }
    }
}

fn memfd(size: usize) -> io::Result<OwnedFd> {
    let name = CString::new("soak").expect("no nul");
    // SAFETY: a valid name; the result is checked.
    let fd = unsafe { libc::memfd_create(name.as_ptr(), libc::MFD_CLOEXEC) };
    if fd < 0 {
        return Err(io::Error::last_os_error());
    }
    // SAFETY: `fd` is a fresh descriptor that nothing else owns.
    let fd = unsafe { OwnedFd::from_raw_fd(fd) };
    // SAFETY: plain system call on a valid descriptor.
    if unsafe { libc::ftruncate(fd.as_raw_fd(), size as libc::off_t) } < 0 {
        return Err(io::Error::last_os_error());
    }
    Ok(fd)
}

/// One hostile client of `kind`. `Ok(true)` when the compositor cut it off.
fn hostile(path: &Path, kind: Kind, stop: &AtomicBool, seed: u32) -> io::Result<bool> {
    let mut raw = Raw::connect(path)?;
    let cut = match kind {
        Kind::SyncOneId => flood(&mut raw, stop, |out, _| encode(out, 1, 0, &[T::NewId], &[Argument::NewId(2)])),
        Kind::SyncNewIds => flood(&mut raw, stop, |out, i| encode(out, 1, 0, &[T::NewId], &[Argument::NewId(2 + i)])),
        Kind::GetRegistry => flood(&mut raw, stop, |out, i| encode(out, 1, 1, &[T::NewId], &[Argument::NewId(2 + i)])),
        Kind::Bind => {
            let globals = raw.globals()?;
            let (name, version) = globals.get("wl_compositor").copied().unwrap_or((1, 1));
            flood(&mut raw, stop, |out, i| {
                let args = [Argument::Uint(name), text("wl_compositor"), Argument::Uint(version), Argument::NewId(4 + i)];
                encode(out, 2, 0, BIND, &args)
            })
        }
        Kind::Regions | Kind::RegionsThenLeave => {
            let globals = raw.globals()?;
            let mut out = Vec::new();
            raw.bind(&mut out, &globals, "wl_compositor", 4, 4);
            raw.send(&out)?;
            if kind == Kind::Regions {
                flood(&mut raw, stop, |out, i| encode(out, 4, 1, &[T::NewId], &[Argument::NewId(5 + i)]))
            } else {
                // Well under the object limit, then gone without a word.
                let mut out = Vec::new();
                for i in 0..60_000 {
                    encode(&mut out, 4, 1, &[T::NewId], &[Argument::NewId(5 + i)]);
                }
                raw.send(&out)?;
                false
            }
        }
        Kind::LongName => {
            let globals = raw.globals()?;
            let name = globals.get("wl_compositor").map_or(1, |g| g.0);
            let mut out = Vec::new();
            let long = "x".repeat(4060);
            encode(&mut out, 2, 0, BIND, &[Argument::Uint(name), text(&long), Argument::Uint(1), Argument::NewId(4)]);
            raw.send(&out)?;
            until_closed(&mut raw, Duration::from_secs(3))
        }
        Kind::Garbage => {
            // A few valid requests, then noise.
            let mut out = Vec::new();
            encode(&mut out, 1, 1, &[T::NewId], &[Argument::NewId(2)]);
            let mut x = seed.wrapping_mul(2_654_435_761).max(1);
            for _ in 0..4096 {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                out.push(x as u8);
            }
            let _ = raw.send(&out);
            until_closed(&mut raw, Duration::from_secs(3))
        }
        Kind::FdsAhead => {
            let fd = memfd(4096)?;
            let fds: Vec<BorrowedFd<'_>> = (0..wire::MAX_FDS_PER_MESSAGE).map(|_| fd.as_fd()).collect();
            let mut closed = false;
            // Descriptors with one sync each: more and more wait unused.
            for i in 0..64 {
                let mut out = Vec::new();
                encode(&mut out, 1, 0, &[T::NewId], &[Argument::NewId(2 + i)]);
                if mernhold::socket::send_with_fds(raw.stream.as_fd(), &out, &fds).is_err() {
                    closed = true;
                    break;
                }
            }
            closed || until_closed(&mut raw, Duration::from_secs(3))
        }
        Kind::ShmNoCommit => {
            let globals = raw.globals()?;
            let size = 256 * 256 * 4;
            let pool_fd = memfd(size)?;
            let mut out = Vec::new();
            raw.bind(&mut out, &globals, "wl_compositor", 4, 4);
            raw.bind(&mut out, &globals, "wl_shm", 1, 5);
            raw.bind(&mut out, &globals, "xdg_wm_base", 1, 6);
            raw.send(&out)?;
            let mut out = Vec::new();
            // wl_shm.create_pool(7, fd, size): its descriptor goes along.
            encode(&mut out, 5, 0, &[T::NewId, T::Fd, T::Int], &[Argument::NewId(7), Argument::Fd(pool_fd.as_fd()), Argument::Int(size as i32)]);
            mernhold::socket::send_with_fds(raw.stream.as_fd(), &out, &[pool_fd.as_fd()])?;
            let mut out = Vec::new();
            // wl_shm_pool.create_buffer(8, 0, 256, 256, 1024, argb8888)
            let buffer = [T::NewId, T::Int, T::Int, T::Int, T::Int, T::Uint];
            encode(&mut out, 7, 0, &buffer, &[Argument::NewId(8), Argument::Int(0), Argument::Int(256), Argument::Int(256), Argument::Int(1024), Argument::Uint(0)]);
            encode(&mut out, 4, 0, &[T::NewId], &[Argument::NewId(9)]); // create_surface
            encode(&mut out, 6, 2, &[T::NewId, T::Object(AllowNull::No)], &[Argument::NewId(10), Argument::Object(9)]); // get_xdg_surface
            encode(&mut out, 10, 1, &[T::NewId], &[Argument::NewId(11)]); // get_toplevel
            encode(&mut out, 9, 1, &[T::Object(AllowNull::Yes), T::Int, T::Int], &[Argument::Object(8), Argument::Int(0), Argument::Int(0)]); // attach
            if seed.is_multiple_of(2) {
                // Everything destroyed first, in the order a client would.
                encode(&mut out, 11, 0, &[], &[]);
                encode(&mut out, 10, 0, &[], &[]);
                encode(&mut out, 9, 0, &[], &[]);
                encode(&mut out, 8, 0, &[], &[]);
                encode(&mut out, 7, 1, &[], &[]);
            }
            encode(&mut out, 1, 0, &[T::NewId], &[Argument::NewId(12)]);
            raw.send(&out)?;
            // Leaves once the compositor has handled it all.
            until_sync(&mut raw, Duration::from_secs(2));
            false
        }
    };
    Ok(cut)
}

/// Reads until the connection has something and then is quiet (the sync
/// answered), up to `limit`.
fn until_sync(raw: &mut Raw, limit: Duration) {
    let _ = mernhold::socket::wait(raw.stream.as_fd(), true, false, Some(limit));
}

/// Resident memory (kB) and open descriptors of process `pid`.
fn sample(pid: u32) -> Option<(u64, u64)> {
    let status = std::fs::read_to_string(format!("/proc/{pid}/status")).ok()?;
    let rss = status.lines().find_map(|l| l.strip_prefix("VmRSS:"))?.trim().trim_end_matches("kB").trim().parse().ok()?;
    let fds = std::fs::read_dir(format!("/proc/{pid}/fd")).ok()?.count() as u64;
    Some((rss, fds))
}

struct Figures {
    peak_rss: AtomicU64,
    peak_fds: AtomicU64,
    /// Worst wait of the well-behaved client, in microseconds, and the
    /// start of the wait in progress (microseconds since `epoch`, 0: none).
    worst_wait: AtomicU64,
    waiting_since: AtomicU64,
    waits: AtomicU64,
    good_failures: AtomicU64,
    epoch: Instant,
}

impl Figures {
    fn now_us(&self) -> u64 {
        self.epoch.elapsed().as_micros() as u64 + 1
    }

    fn timed<R>(&self, f: impl FnOnce() -> R) -> R {
        self.waiting_since.store(self.now_us(), Ordering::Relaxed);
        let start = Instant::now();
        let r = f();
        self.waiting_since.store(0, Ordering::Relaxed);
        self.worst_wait.fetch_max(start.elapsed().as_micros() as u64, Ordering::Relaxed);
        self.waits.fetch_add(1, Ordering::Relaxed);
        r
    }

    /// The worst wait, the one in progress included.
    fn worst(&self) -> u64 {
        let since = self.waiting_since.load(Ordering::Relaxed);
        let current = if since == 0 { 0 } else { self.now_us().saturating_sub(since) };
        self.worst_wait.load(Ordering::Relaxed).max(current)
    }
}

/// The well-behaved client: connects, takes the registry, makes round
/// trips 10 ms apart, and starts again every 2 s.
fn good_client(path: &Path, figures: &Figures, stop: &AtomicBool) {
    while !stop.load(Ordering::Relaxed) {
        let Ok(stream) = UnixStream::connect(path) else {
            figures.good_failures.fetch_add(1, Ordering::Relaxed);
            std::thread::sleep(Duration::from_millis(100));
            continue;
        };
        let conn = match quorlin::Connection::from_socket(stream) {
            Ok(conn) => conn,
            Err(_) => {
                figures.good_failures.fetch_add(1, Ordering::Relaxed);
                continue;
            }
        };
        if figures.timed(|| quorlin::globals::GlobalList::new(&conn)).is_err() {
            figures.good_failures.fetch_add(1, Ordering::Relaxed);
            continue;
        }
        let start = Instant::now();
        while start.elapsed() < Duration::from_secs(2) && !stop.load(Ordering::Relaxed) {
            if figures.timed(|| conn.roundtrip()).is_err() {
                figures.good_failures.fetch_add(1, Ordering::Relaxed);
                break;
            }
            std::thread::sleep(Duration::from_millis(10));
        }
    }
}

fn start_compositor(compositor: &Path, dir: &Path) -> Result<(Child, PathBuf), String> {
    let mut child = Command::new(compositor)
        .args(["--socket", "soak-0"])
        .env("XDG_RUNTIME_DIR", dir)
        .stdout(Stdio::piped())
        .stderr(Stdio::null())
        .spawn()
        .map_err(|e| format!("cannot start {}: {e}", compositor.display()))?;
    let mut line = String::new();
    let stdout = child.stdout.take().ok_or("no stdout")?;
    io::BufRead::read_line(&mut io::BufReader::new(stdout), &mut line).map_err(|e| e.to_string())?;
    let name = line.trim().strip_prefix("listening on ").ok_or_else(|| format!("unexpected first line {line:?}"))?;
    Ok((child, dir.join(name)))
}

fn soak(compositor: &Path, seconds: u64, workers: usize, kinds: Vec<Kind>, settle: u64) -> Result<(), String> {
    let kinds = Arc::new(kinds);
    let dir = std::env::temp_dir().join(format!("wlgen-soak-{}", std::process::id()));
    std::fs::create_dir_all(&dir).map_err(|e| e.to_string())?;
    let (mut child, path) = start_compositor(compositor, &dir)?;
    let pid = child.id();
    let (start_rss, start_fds) = sample(pid).unwrap_or_default();
    let figures = Arc::new(Figures {
        peak_rss: AtomicU64::new(start_rss),
        peak_fds: AtomicU64::new(start_fds),
        worst_wait: AtomicU64::new(0),
        waiting_since: AtomicU64::new(0),
        waits: AtomicU64::new(0),
        good_failures: AtomicU64::new(0),
        epoch: Instant::now(),
    });
    let stop = Arc::new(AtomicBool::new(false));
    let runs: Arc<Mutex<HashMap<Kind, (u32, u32)>>> = Arc::default();
    let sampler = {
        let (figures, stop) = (figures.clone(), stop.clone());
        std::thread::spawn(move || {
            while !stop.load(Ordering::Relaxed) {
                if let Some((rss, fds)) = sample(pid) {
                    figures.peak_rss.fetch_max(rss, Ordering::Relaxed);
                    figures.peak_fds.fetch_max(fds, Ordering::Relaxed);
                }
                std::thread::sleep(Duration::from_millis(20));
            }
        })
    };
    let good = {
        let (figures, stop, path) = (figures.clone(), stop.clone(), path.clone());
        std::thread::spawn(move || good_client(&path, &figures, &stop))
    };
    let deadline = Instant::now() + Duration::from_secs(seconds);
    let hostile_threads: Vec<_> = (0..if kinds.is_empty() { 0 } else { workers })
        .map(|w| {
            let (stop, path, runs, kinds) = (stop.clone(), path.clone(), runs.clone(), kinds.clone());
            std::thread::spawn(move || {
                let mut n = w;
                while Instant::now() < deadline {
                    let kind = kinds[n % kinds.len()];
                    let cut = hostile(&path, kind, &stop, n as u32).unwrap_or(true);
                    let mut runs = runs.lock().unwrap_or_else(|p| p.into_inner());
                    let entry = runs.entry(kind).or_default();
                    entry.0 += 1;
                    entry.1 += u32::from(cut);
                    n += 1;
                }
            })
        })
        .collect();
    for t in hostile_threads {
        let _ = t.join();
    }
    // Without hostile clients: the well-behaved one alone, as a baseline.
    while Instant::now() < deadline {
        std::thread::sleep(Duration::from_millis(50));
    }
    // Settling: what the clients left is torn down.
    std::thread::sleep(Duration::from_secs(settle));
    let (final_rss, final_fds) = sample(pid).unwrap_or_default();
    let worst = figures.worst();
    stop.store(true, Ordering::Relaxed);
    let _ = sampler.join();
    // SAFETY: plain system call; `pid` is our child, not yet reaped.
    unsafe { libc::kill(pid as libc::pid_t, libc::SIGTERM) };
    let term = Instant::now();
    let mut status = None;
    while term.elapsed() < Duration::from_secs(10) {
        if let Ok(Some(s)) = child.try_wait() {
            status = Some(s);
            break;
        }
        std::thread::sleep(Duration::from_millis(2));
    }
    let sigterm_ms = term.elapsed().as_millis();
    if status.is_none() {
        let _ = child.kill();
        let _ = child.wait();
    }
    let _ = good.join();
    let _ = std::fs::remove_dir_all(&dir);

    let runs = runs.lock().unwrap_or_else(|p| p.into_inner());
    let mut kinds: Vec<_> = runs.iter().collect();
    kinds.sort();
    for (kind, (count, cut)) in kinds {
        println!("# {kind:?}: {count} clients, {cut} cut off by the compositor");
    }
    println!("seconds {seconds}");
    println!("hostile_clients {}", runs.values().map(|r| r.0).sum::<u32>());
    println!("start_rss_kb {start_rss}");
    println!("peak_rss_kb {}", figures.peak_rss.load(Ordering::Relaxed));
    println!("final_rss_kb {final_rss}");
    println!("start_fds {start_fds}");
    println!("peak_fds {}", figures.peak_fds.load(Ordering::Relaxed));
    println!("final_fds {final_fds}");
    println!("good_client_waits {}", figures.waits.load(Ordering::Relaxed));
    println!("good_client_failures {}", figures.good_failures.load(Ordering::Relaxed));
    println!("worst_wait_ms {:.1}", worst as f64 / 1000.0);
    match status {
        Some(s) => println!("sigterm_exit_ms {sigterm_ms} ({s})"),
        None => println!("sigterm_exit_ms over 10000 (killed)"),
    }
    Ok(())
}

static ITEM: Interface = Interface { name: "soak_item", version: 1, requests: &[], events: &[], c_ptr: None };

/// A display whose one client holds `objects` objects.
fn display_with(objects: usize) -> Result<(Handle, UnixStream), String> {
    let handle = Handle::new().map_err(|e| e.to_string())?;
    handle.set_limits(Limits { objects: objects + 16, ..Limits::default() });
    let (ours, theirs) = UnixStream::pair().map_err(|e| e.to_string())?;
    let client = handle.insert_client(ours, Arc::new(())).map_err(|e| e.to_string())?;
    for _ in 0..objects {
        handle.create_object(client, &ITEM, 1, Arc::new(()), &()).map_err(|e| e.to_string())?;
    }
    Ok((handle, theirs))
}

/// One round of a server loop that only tears down; `true` once a
/// disconnection was reported.
fn serve_round(handle: &Handle) -> Result<bool, String> {
    handle.read_clients().map_err(|e| e.to_string())?;
    let mut gone = false;
    while let Some(incoming) = handle.next_incoming() {
        gone |= matches!(incoming, Incoming::Disconnected { .. });
    }
    Ok(gone)
}

fn teardown(objects: usize) -> Result<(), String> {
    let (handle, big) = display_with(objects)?;
    drop(big);
    let start = Instant::now();
    let (mut rounds, mut destroyed) = (Vec::new(), 0usize);
    'serve: loop {
        handle.wait(Some(Duration::from_secs(5))).map_err(|e| e.to_string())?;
        let round = Instant::now();
        handle.read_clients().map_err(|e| e.to_string())?;
        let mut gone = false;
        while let Some(incoming) = handle.next_incoming() {
            match incoming {
                Incoming::Destroyed { data, .. } => {
                    destroyed += 1;
                    drop(data);
                }
                Incoming::Disconnected { .. } => gone = true,
                _ => {}
            }
        }
        handle.flush_clients();
        rounds.push(round.elapsed());
        if gone {
            break 'serve;
        }
        if start.elapsed() > Duration::from_secs(600) {
            return Err("the teardown did not end".into());
        }
    }
    let total = start.elapsed();
    let (held, _end) = display_with(objects)?;
    let drop_start = Instant::now();
    drop(held);
    let dropped = drop_start.elapsed();
    // A display that clients with many objects come to and leave, again
    // and again: what it keeps once the allocator gives back what is free.
    let handle = Handle::new().map_err(|e| e.to_string())?;
    handle.set_limits(Limits { objects: objects + 16, ..Limits::default() });
    let per_cycle = (objects / 10).max(1);
    let mut rss = Vec::new();
    for _ in 0..10 {
        let (ours, theirs) = UnixStream::pair().map_err(|e| e.to_string())?;
        let client = handle.insert_client(ours, Arc::new(())).map_err(|e| e.to_string())?;
        for _ in 0..per_cycle {
            handle.create_object(client, &ITEM, 1, Arc::new([0u64; 4]), &()).map_err(|e| e.to_string())?;
        }
        drop(theirs);
        loop {
            handle.wait(Some(Duration::from_secs(5))).map_err(|e| e.to_string())?;
            if serve_round(&handle)? {
                break;
            }
        }
        // SAFETY: plain call; glibc gives back the free memory it can.
        unsafe { libc::malloc_trim(0) };
        rss.push(sample(std::process::id()).map_or(0, |s| s.0));
    }
    println!("teardown_objects {objects}");
    println!("teardown_destroyed {destroyed}");
    println!("teardown_total_ms {:.1}", total.as_secs_f64() * 1e3);
    let worst_at = (0..rounds.len()).max_by_key(|&i| rounds[i]).unwrap_or(0);
    println!("# longest round: {} of {}", worst_at + 1, rounds.len());
    rounds.sort();
    let ms = |d: Duration| d.as_secs_f64() * 1e3;
    println!("teardown_rounds {}", rounds.len());
    println!("teardown_median_round_ms {:.3}", ms(rounds[rounds.len() / 2]));
    println!("teardown_longest_round_ms {:.3}", ms(rounds[rounds.len() - 1]));
    println!("drop_display_ms {:.1}", dropped.as_secs_f64() * 1e3);
    println!("# 10 clients of {per_cycle} objects one after the other, resident memory after each (malloc_trim)");
    println!("cycles_rss_kb_first {}", rss[0]);
    println!("cycles_rss_kb_last {}", rss[rss.len() - 1]);
    Ok(())
}

const USAGE: &str = "usage: soak-clients soak COMPOSITOR [--seconds N] [--workers N] [--kinds K,K,..] [--settle S] | soak-clients teardown [--objects N]\n\
kinds: SyncOneId SyncNewIds GetRegistry Bind Regions RegionsThenLeave LongName Garbage FdsAhead ShmNoCommit (default all; --workers 0: none)";

fn run() -> Result<(), String> {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let number = |name: &str, default: u64| -> Result<u64, String> {
        match args.iter().position(|a| a == name) {
            None => Ok(default),
            Some(i) => args.get(i + 1).and_then(|v| v.parse().ok()).ok_or(format!("{name} needs a number ({USAGE})")),
        }
    };
    match args.first().map(String::as_str) {
        Some("soak") => {
            let compositor = args.get(1).filter(|a| !a.starts_with("--")).ok_or(USAGE)?;
            let kinds: Vec<Kind> = match args.iter().position(|a| a == "--kinds") {
                None => KINDS.to_vec(),
                Some(i) => {
                    let names = args.get(i + 1).ok_or(format!("--kinds needs a list ({USAGE})"))?;
                    names
                        .split(',')
                        .map(|n| KINDS.iter().copied().find(|k| format!("{k:?}") == n).ok_or(format!("unknown kind {n}")))
                        .collect::<Result<_, _>>()?
                }
            };
            soak(Path::new(compositor), number("--seconds", 30)?, number("--workers", 4)? as usize, kinds, number("--settle", 2)?)
        }
        Some("teardown") => teardown(number("--objects", 2_000_000)? as usize),
        Some("-h" | "--help") => {
            println!("{USAGE}");
            Ok(())
        }
        _ => Err(USAGE.into()),
    }
}

fn main() -> ExitCode {
    match run() {
        Ok(()) => ExitCode::SUCCESS,
        Err(e) => {
            eprintln!("error: {e}");
            ExitCode::FAILURE
        }
    }
}
