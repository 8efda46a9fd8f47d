//! The runtime benchmark on generated code: a server on `tavisk` with
//! `wl_compositor` and `wl_seat`, and a client on `quorlin`, as two threads
//! of one process over a socket pair. `c/bench.c` is the same scenario on
//! the Wayland C libraries; `bench/runtime-vs-c` runs both and compares.
//!
//! Figures, each after a warm-up pass of a tenth of its count:
//! - flood: `wl_region.add` requests, then one round trip;
//! - roundtrip: sequential round trips (`wl_display.sync` and its `done`);
//! - events: `wl_pointer.motion` events from the server, as many as the
//!   serial of the client's `wl_pointer.set_cursor` says, paced by the
//!   writability of the server's end of the socket;
//! - allocations: heap allocations of both threads during the measured
//!   flood and events passes, per message.
//!
//! Output: one `name value` line per figure.
#![deny(unsafe_op_in_unsafe_fn)]

use std::alloc::{GlobalAlloc, Layout, System};
use std::os::fd::{AsRawFd, BorrowedFd};
use std::os::unix::net::UnixStream;
use std::sync::atomic::{AtomicU64, Ordering};
use std::sync::Arc;
use std::time::{Duration, Instant};

/// Counts every allocation of the process (both threads).
struct Counting;

static ALLOCATIONS: AtomicU64 = AtomicU64::new(0);

// SAFETY: every call is passed on unchanged to the system allocator.
unsafe impl GlobalAlloc for Counting {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        ALLOCATIONS.fetch_add(1, Ordering::Relaxed);
        // SAFETY: the caller's guarantees are those of `System.alloc`.
        unsafe { System.alloc(layout) }
    }

    unsafe fn alloc_zeroed(&self, layout: Layout) -> *mut u8 {
        ALLOCATIONS.fetch_add(1, Ordering::Relaxed);
        // SAFETY: as for `alloc`.
        unsafe { System.alloc_zeroed(layout) }
    }

    unsafe fn realloc(&self, ptr: *mut u8, layout: Layout, new_size: usize) -> *mut u8 {
        ALLOCATIONS.fetch_add(1, Ordering::Relaxed);
        // SAFETY: the caller's guarantees are those of `System.realloc`.
        unsafe { System.realloc(ptr, layout, new_size) }
    }

    unsafe fn dealloc(&self, ptr: *mut u8, layout: Layout) {
        // SAFETY: the caller's guarantees are those of `System.dealloc`.
        unsafe { System.dealloc(ptr, layout) }
    }
}

#[global_allocator]
static GLOBAL: Counting = Counting;

fn allocations() -> u64 {
    ALLOCATIONS.load(Ordering::Relaxed)
}

#[allow(
    non_upper_case_globals,
    non_camel_case_types,
    unused_imports,
    unused_mut,
    unused_variables,
    unused_parens,
    unused_unsafe,
    irrefutable_let_patterns,
    clippy::all
)]
pub mod client {
    use quorlin;
    include!(concat!(env!("OUT_DIR"), "/interfaces.rs"));
    include!(concat!(env!("OUT_DIR"), "/client.rs"));
}

#[allow(
    non_upper_case_globals,
    non_camel_case_types,
    unused_imports,
    unused_mut,
    unused_variables,
    unused_parens,
    unused_unsafe,
    irrefutable_let_patterns,
    clippy::all
)]
pub mod server {
    use tavisk;
    include!(concat!(env!("OUT_DIR"), "/interfaces.rs"));
    include!(concat!(env!("OUT_DIR"), "/server.rs"));
}

/// Events the server sends between two waits for the socket: its output
/// buffer flushes itself at 64 KiB, and 3200 motion events are 64000 bytes.
const EVENT_BATCH: u64 = 3200;

struct Counts {
    flood: u64,
    roundtrips: u64,
    events: u64,
}

fn parse_args() -> Counts {
    let mut counts = Counts { flood: 1_000_000, roundtrips: 20_000, events: 1_000_000 };
    let mut args = std::env::args().skip(1);
    while let Some(flag) = args.next() {
        let slot = match flag.as_str() {
            "--flood" => &mut counts.flood,
            "--roundtrips" => &mut counts.roundtrips,
            "--events" => &mut counts.events,
            _ => usage(&flag),
        };
        *slot = args.next().and_then(|v| v.parse().ok()).filter(|&n| n > 0).unwrap_or_else(|| usage(&flag));
    }
    counts
}

fn usage(flag: &str) -> ! {
    eprintln!("runtime-bench: bad argument {flag}");
    eprintln!("usage: runtime-bench [--flood N] [--roundtrips N] [--events N]");
    std::process::exit(2)
}

fn wait_writable(fd: BorrowedFd<'_>) {
    let mut pfd = libc::pollfd { fd: fd.as_raw_fd(), events: libc::POLLOUT, revents: 0 };
    // SAFETY: one valid pollfd; a bounded wait.
    unsafe { libc::poll(&mut pfd, 1, 10_000) };
}

// ----- server -----

mod srv {
    use super::server::{wl_compositor, wl_pointer, wl_region, wl_seat};
    use std::os::fd::AsFd;
    use std::os::unix::net::UnixStream;
    use tavisk::{Client, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New};

    pub struct State {
        /// Sum of the rectangles' coordinates, so that the work is not
        /// optimised away.
        pub area: i64,
        /// The server's end of the client's socket, to wait on while
        /// sending events.
        pub socket: UnixStream,
    }

    impl GlobalDispatch<wl_compositor::WlCompositor, ()> for State {
        fn bind(
            _: &mut State,
            _: &DisplayHandle,
            _: &Client,
            resource: New<wl_compositor::WlCompositor>,
            _: &(),
            init: &mut DataInit<'_, State>,
        ) {
            init.init(resource, ());
        }
    }

    impl Dispatch<wl_compositor::WlCompositor, ()> for State {
        fn request(
            _: &mut State,
            _: &Client,
            _: &wl_compositor::WlCompositor,
            request: wl_compositor::Request,
            _: &(),
            _: &DisplayHandle,
            init: &mut DataInit<'_, State>,
        ) {
            if let wl_compositor::Request::CreateRegion { id } = request {
                init.init(id, ());
            }
        }
    }

    impl Dispatch<wl_region::WlRegion, ()> for State {
        fn request(
            state: &mut State,
            _: &Client,
            _: &wl_region::WlRegion,
            request: wl_region::Request,
            _: &(),
            _: &DisplayHandle,
            _: &mut DataInit<'_, State>,
        ) {
            if let wl_region::Request::Add { x, y, width, height } = request {
                state.area += i64::from(x) + i64::from(y) + i64::from(width) * i64::from(height);
            }
        }
    }

    impl GlobalDispatch<wl_seat::WlSeat, ()> for State {
        fn bind(
            _: &mut State,
            _: &DisplayHandle,
            _: &Client,
            resource: New<wl_seat::WlSeat>,
            _: &(),
            init: &mut DataInit<'_, State>,
        ) {
            init.init(resource, ());
        }
    }

    impl Dispatch<wl_seat::WlSeat, ()> for State {
        fn request(
            _: &mut State,
            _: &Client,
            _: &wl_seat::WlSeat,
            request: wl_seat::Request,
            _: &(),
            _: &DisplayHandle,
            init: &mut DataInit<'_, State>,
        ) {
            if let wl_seat::Request::GetPointer { id } = request {
                init.init(id, ());
            }
        }
    }

    impl Dispatch<wl_pointer::WlPointer, ()> for State {
        /// `set_cursor` with serial N asks for N motion events.
        fn request(
            state: &mut State,
            _: &Client,
            pointer: &wl_pointer::WlPointer,
            request: wl_pointer::Request,
            _: &(),
            dh: &DisplayHandle,
            _: &mut DataInit<'_, State>,
        ) {
            if let wl_pointer::Request::SetCursor { serial, .. } = request {
                super::send_motions(dh, pointer, state.socket.as_fd(), u64::from(serial));
            }
        }
    }
}

/// The server thread: serves one client on `stream` until it disconnects
/// (or nothing happens for 10 s).
fn run_server(stream: UnixStream) {
    let mut display = tavisk::Display::<srv::State>::new().expect("display");
    let dh = display.handle();
    dh.create_global::<srv::State, server::wl_compositor::WlCompositor, ()>(4, ());
    dh.create_global::<srv::State, server::wl_seat::WlSeat, ()>(5, ());
    let socket = stream.try_clone().expect("dup of the server's socket");
    dh.insert_client(stream, Arc::new(())).expect("insert client");
    let mut state = srv::State { area: 0, socket };
    let backend = dh.backend_handle();
    while display.wait(Some(Duration::from_secs(10))).expect("wait") {
        display.dispatch_clients(&mut state).expect("dispatch");
        display.flush_clients();
        if backend.client_ids().is_empty() {
            break;
        }
    }
    std::hint::black_box(state.area);
}

fn send_motions(dh: &tavisk::DisplayHandle, pointer: &server::wl_pointer::WlPointer, socket: BorrowedFd<'_>, count: u64) {
    let mut sent = 0;
    while sent < count {
        wait_writable(socket);
        let batch = EVENT_BATCH.min(count - sent);
        for i in sent..sent + batch {
            pointer.motion(i as u32, (i & 1023) as f64, 0.5);
        }
        sent += batch;
        dh.flush_clients();
    }
}

// ----- client -----

mod cli {
    use super::client::{wl_compositor, wl_pointer, wl_region, wl_seat};
    use quorlin::{Connection, Dispatch, QueueHandle};

    #[derive(Default)]
    pub struct State {
        pub motions: u64,
        pub last_x: f64,
    }

    macro_rules! ignore_events {
        ($($module:ident::$proxy:ident),*) => {$(
            impl Dispatch<$module::$proxy, ()> for State {
                fn event(_: &mut State, _: &$module::$proxy, _: $module::Event, _: &(), _: &Connection, _: &QueueHandle<State>) {}
            }
        )*};
    }
    ignore_events!(wl_compositor::WlCompositor, wl_region::WlRegion, wl_seat::WlSeat);

    impl Dispatch<wl_pointer::WlPointer, ()> for State {
        fn event(
            state: &mut State,
            _: &wl_pointer::WlPointer,
            event: wl_pointer::Event,
            _: &(),
            _: &Connection,
            _: &QueueHandle<State>,
        ) {
            if let wl_pointer::Event::Motion { surface_x, .. } = event {
                state.motions += 1;
                state.last_x = surface_x;
            }
        }
    }
}

struct Figures {
    flood_s: f64,
    roundtrip_us: f64,
    events_s: f64,
    allocs_per_message: f64,
}

fn run_client(stream: UnixStream, counts: &Counts) -> Figures {
    use client::{wl_compositor, wl_pointer, wl_region, wl_seat};
    let conn = quorlin::Connection::from_socket(stream).expect("connection");
    let mut queue = conn.new_event_queue::<cli::State>();
    let qh = queue.handle();
    let mut state = cli::State::default();
    let globals = quorlin::globals::GlobalList::new(&conn).expect("registry");
    let compositor: wl_compositor::WlCompositor = globals.bind(&qh, 4..=4, ()).expect("wl_compositor");
    let seat: wl_seat::WlSeat = globals.bind(&qh, 5..=5, ()).expect("wl_seat");
    let region: wl_region::WlRegion = compositor.create_region(&qh, ());
    let pointer: wl_pointer::WlPointer = seat.get_pointer(&qh, ());
    queue.roundtrip(&mut state).expect("roundtrip");

    let mut flood = |n: u64, state: &mut cli::State| {
        let start = Instant::now();
        for i in 0..n {
            region.add(i as i32, 1, 2, 3);
        }
        queue.roundtrip(state).expect("roundtrip");
        start.elapsed()
    };
    flood(counts.flood / 10 + 1, &mut state);
    let before = allocations();
    let flood_time = flood(counts.flood, &mut state);
    let flood_allocs = allocations() - before;

    let roundtrips = |n: u64, queue: &mut quorlin::EventQueue<cli::State>, state: &mut cli::State| {
        let start = Instant::now();
        for _ in 0..n {
            queue.roundtrip(state).expect("roundtrip");
        }
        start.elapsed()
    };
    roundtrips(counts.roundtrips / 10 + 1, &mut queue, &mut state);
    let roundtrip_time = roundtrips(counts.roundtrips, &mut queue, &mut state);

    let events = |n: u64, queue: &mut quorlin::EventQueue<cli::State>, state: &mut cli::State| {
        let start = Instant::now();
        let target = state.motions + n;
        pointer.set_cursor(n as u32, None, 0, 0);
        queue.flush().expect("flush");
        while state.motions < target {
            queue.blocking_dispatch(state).expect("dispatch");
        }
        start.elapsed()
    };
    events(counts.events / 10 + 1, &mut queue, &mut state);
    let before = allocations();
    let events_time = events(counts.events, &mut queue, &mut state);
    let events_allocs = allocations() - before;

    // Returning drops the connection: the server sees it go and ends.
    std::hint::black_box(state.last_x);
    Figures {
        flood_s: flood_time.as_secs_f64(),
        roundtrip_us: roundtrip_time.as_secs_f64() * 1e6 / counts.roundtrips as f64,
        events_s: events_time.as_secs_f64(),
        allocs_per_message: (flood_allocs + events_allocs) as f64 / (counts.flood + counts.events) as f64,
    }
}

fn main() {
    let counts = parse_args();
    let (client_end, server_end) = UnixStream::pair().expect("socketpair");
    let server = std::thread::Builder::new().name("server".into()).spawn(move || run_server(server_end)).expect("server thread");
    let figures = run_client(client_end, &counts);
    server.join().expect("server thread");
    println!("flood_s {:.6}", figures.flood_s);
    println!("flood_msgs_per_s {:.0}", counts.flood as f64 / figures.flood_s);
    println!("roundtrip_us {:.3}", figures.roundtrip_us);
    println!("events_s {:.6}", figures.events_s);
    println!("events_msgs_per_s {:.0}", counts.events as f64 / figures.events_s);
    println!("allocs_per_message {:.3}", figures.allocs_per_message);
}
