//! What the compositor's tests share: the compositor started in a
//! temporary runtime directory, a bare client that writes requests and
//! reads events byte by byte (so that a test controls every message, also
//! wrong ones), and PNG reading.
#![allow(dead_code)]

use std::io::{BufRead, BufReader, Read, Write};
use std::os::fd::{AsRawFd, FromRawFd, OwnedFd, RawFd};
use std::os::unix::net::UnixStream;
use std::path::{Path, PathBuf};
use std::process::{Child, Command, Stdio};
use std::time::{Duration, Instant};

pub const TIMEOUT: Duration = Duration::from_secs(30);

/// A fresh empty directory, removed when dropped.
pub struct TempDir(pub PathBuf);

impl TempDir {
    pub fn new(tag: &str) -> TempDir {
        let path = std::env::temp_dir().join(format!("wlgen-compositor-{tag}-{}", std::process::id()));
        let _ = std::fs::remove_dir_all(&path);
        std::fs::create_dir_all(&path).unwrap();
        TempDir(path)
    }
}

impl Drop for TempDir {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.0);
    }
}

/// A running compositor in a runtime directory of its own.
pub struct Compositor {
    pub child: Child,
    pub runtime: TempDir,
    pub name: String,
    /// Lines the compositor printed after its first.
    lines: std::sync::mpsc::Receiver<String>,
}

impl Compositor {
    /// Starts the compositor with `args` (`--socket` chosen here) and
    /// reads its first line.
    pub fn start(tag: &str, args: &[&str]) -> Compositor {
        let runtime = TempDir::new(tag);
        let mut child = Command::new(env!("CARGO_BIN_EXE_mini-compositor"))
            .args(["--socket", "test-0"])
            .args(args)
            .env_clear()
            .env("XDG_RUNTIME_DIR", &runtime.0)
            .stdin(Stdio::null())
            .stdout(Stdio::piped())
            .spawn()
            .expect("start the compositor");
        let mut stdout = BufReader::new(child.stdout.take().unwrap());
        let (tx, lines) = std::sync::mpsc::channel();
        std::thread::spawn(move || {
            let mut line = String::new();
            while matches!(stdout.read_line(&mut line), Ok(n) if n > 0) {
                if tx.send(std::mem::take(&mut line)).is_err() {
                    break;
                }
            }
        });
        let first = lines.recv_timeout(TIMEOUT).expect("the compositor announced no socket");
        assert_eq!(first, "listening on test-0\n");
        Compositor { child, runtime, name: "test-0".into(), lines }
    }

    pub fn pid(&self) -> libc::pid_t {
        self.child.id() as libc::pid_t
    }

    pub fn connect(&self) -> Conn {
        Conn::connect(&self.runtime.0.join(&self.name))
    }

    /// The compositor's status line (what it holds now).
    pub fn status(&mut self) -> String {
        // SAFETY: signals our own child.
        unsafe { libc::kill(self.pid(), libc::SIGUSR1) };
        let line = self.lines.recv_timeout(TIMEOUT).expect("no status line");
        line.trim_end().to_string()
    }

    /// The environment a real client needs to reach the compositor.
    pub fn client(&self, program: &str) -> Command {
        let mut command = Command::new(program);
        command
            .env_clear()
            .env("PATH", std::env::var_os("PATH").unwrap_or_default())
            .env("HOME", &self.runtime.0)
            .env("XDG_RUNTIME_DIR", &self.runtime.0)
            .env("WAYLAND_DISPLAY", &self.name)
            .env("LIBGL_ALWAYS_SOFTWARE", "1")
            .stdin(Stdio::null())
            .stdout(Stdio::null())
            .stderr(Stdio::null());
        command
    }

    /// Sends SIGTERM and waits (bounded) for the exit.
    pub fn stop(mut self) -> std::process::ExitStatus {
        // SAFETY: signals our own child.
        unsafe { libc::kill(self.pid(), libc::SIGTERM) };
        wait_bounded(&mut self.child, TIMEOUT).expect("the compositor did not stop")
    }
}

impl Drop for Compositor {
    fn drop(&mut self) {
        let _ = self.child.kill();
        let _ = self.child.wait();
    }
}

/// Waits for `child` at most `limit`; kills it when the time is up.
pub fn wait_bounded(child: &mut Child, limit: Duration) -> Option<std::process::ExitStatus> {
    let deadline = Instant::now() + limit;
    loop {
        if let Some(status) = child.try_wait().unwrap() {
            return Some(status);
        }
        if Instant::now() >= deadline {
            let _ = child.kill();
            let _ = child.wait();
            return None;
        }
        std::thread::sleep(Duration::from_millis(10));
    }
}

/// Polls `f` until it gives `Some` or `TIMEOUT` passes.
pub fn eventually<T>(what: &str, mut f: impl FnMut() -> Option<T>) -> T {
    let deadline = Instant::now() + TIMEOUT;
    loop {
        if let Some(v) = f() {
            return v;
        }
        assert!(Instant::now() < deadline, "timed out waiting for {what}");
        std::thread::sleep(Duration::from_millis(20));
    }
}

/// One argument of a request.
pub enum Arg<'a> {
    U(u32),
    I(i32),
    /// A 24.8 fixed-point number.
    F(f64),
    S(&'a str),
    A(&'a [u8]),
}

/// One event as it came: sender, opcode, the argument bytes.
#[derive(Clone, Debug)]
pub struct Event {
    pub object: u32,
    pub opcode: u16,
    pub body: Vec<u8>,
}

impl Event {
    /// The 32-bit word at argument position `i` (for events whose
    /// arguments are all words).
    pub fn word(&self, i: usize) -> u32 {
        u32::from_ne_bytes(self.body[i * 4..i * 4 + 4].try_into().unwrap())
    }

    pub fn int(&self, i: usize) -> i32 {
        self.word(i) as i32
    }

    /// A string or array argument at byte offset `at`: its bytes and the
    /// offset after it.
    pub fn bytes_at(&self, at: usize) -> (&[u8], usize) {
        let len = u32::from_ne_bytes(self.body[at..at + 4].try_into().unwrap()) as usize;
        (&self.body[at + 4..at + 4 + len], at + 4 + len.div_ceil(4) * 4)
    }

    /// A string argument at byte offset `at`, without its nul.
    pub fn str_at(&self, at: usize) -> String {
        let (bytes, _) = self.bytes_at(at);
        String::from_utf8_lossy(bytes.strip_suffix(&[0]).unwrap_or(bytes)).into_owned()
    }
}

/// A bare client: requests encoded by hand, events kept as they come.
pub struct Conn {
    socket: UnixStream,
    next_id: u32,
    input: Vec<u8>,
    /// Events read and not taken yet.
    pub events: Vec<Event>,
    /// The registry's globals: name, interface, version.
    pub globals: Vec<(u32, String, u32)>,
    /// `wl_display.error` once one came: object, code, message.
    pub error: Option<(u32, u32, String)>,
    pub closed: bool,
}

impl Conn {
    pub fn connect(path: &Path) -> Conn {
        let socket = UnixStream::connect(path).unwrap();
        socket.set_read_timeout(Some(Duration::from_millis(50))).unwrap();
        socket.set_write_timeout(Some(Duration::from_secs(5))).unwrap();
        let mut conn = Conn { socket, next_id: 2, input: Vec::new(), events: Vec::new(), globals: Vec::new(), error: None, closed: false };
        let registry = conn.new_id();
        assert_eq!(registry, 2);
        conn.send(1, 1, &[Arg::U(registry)]);
        conn.roundtrip();
        for e in conn.take(2, 0) {
            let interface = e.str_at(4);
            let (_, after) = e.bytes_at(4);
            conn.globals.push((e.word(0), interface, u32::from_ne_bytes(e.body[after..after + 4].try_into().unwrap())));
        }
        conn
    }

    pub fn new_id(&mut self) -> u32 {
        let id = self.next_id;
        self.next_id += 1;
        id
    }

    /// Binds the global of `interface` at `version`; gives the new id.
    pub fn bind(&mut self, interface: &str, version: u32) -> u32 {
        let name = self.globals.iter().find(|g| g.1 == interface).unwrap_or_else(|| panic!("no global {interface}")).0;
        let id = self.new_id();
        self.send(2, 0, &[Arg::U(name), Arg::S(interface), Arg::U(version), Arg::U(id)]);
        id
    }

    pub fn send(&mut self, object: u32, opcode: u16, args: &[Arg]) {
        self.send_with_fd(object, opcode, args, None)
    }

    pub fn send_with_fd(&mut self, object: u32, opcode: u16, args: &[Arg], fd: Option<RawFd>) {
        let mut body = Vec::new();
        for arg in args {
            match arg {
                Arg::U(v) => body.extend_from_slice(&v.to_ne_bytes()),
                Arg::I(v) => body.extend_from_slice(&v.to_ne_bytes()),
                Arg::F(v) => body.extend_from_slice(&((v * 256.0) as i32).to_ne_bytes()),
                Arg::S(s) => {
                    body.extend_from_slice(&(s.len() as u32 + 1).to_ne_bytes());
                    body.extend_from_slice(s.as_bytes());
                    body.push(0);
                    body.resize(body.len().div_ceil(4) * 4, 0);
                }
                Arg::A(a) => {
                    body.extend_from_slice(&(a.len() as u32).to_ne_bytes());
                    body.extend_from_slice(a);
                    body.resize(body.len().div_ceil(4) * 4, 0);
                }
            }
        }
        let mut msg = Vec::with_capacity(8 + body.len());
        msg.extend_from_slice(&object.to_ne_bytes());
        msg.extend_from_slice(&((((8 + body.len()) as u32) << 16) | u32::from(opcode)).to_ne_bytes());
        msg.extend_from_slice(&body);
        match fd {
            None => {
                let _ = self.socket.write_all(&msg);
            }
            Some(fd) => send_fd(&self.socket, &msg, fd),
        }
    }

    /// Reads what arrived within `wait`.
    fn read(&mut self, wait: Duration) {
        let deadline = Instant::now() + wait;
        let mut buf = [0u8; 65536];
        loop {
            match self.socket.read(&mut buf) {
                Ok(0) => {
                    self.closed = true;
                    break;
                }
                Ok(n) => self.input.extend_from_slice(&buf[..n]),
                Err(e) if matches!(e.kind(), std::io::ErrorKind::WouldBlock | std::io::ErrorKind::TimedOut) => {}
                Err(_) => {
                    self.closed = true;
                    break;
                }
            }
            self.parse();
            if Instant::now() >= deadline {
                break;
            }
        }
        self.parse();
    }

    fn parse(&mut self) {
        while self.input.len() >= 8 {
            let object = u32::from_ne_bytes(self.input[0..4].try_into().unwrap());
            let word = u32::from_ne_bytes(self.input[4..8].try_into().unwrap());
            let len = (word >> 16) as usize;
            if len < 8 || self.input.len() < len {
                break;
            }
            let event = Event { object, opcode: (word & 0xFFFF) as u16, body: self.input[8..len].to_vec() };
            self.input.drain(..len);
            if object == 1 && event.opcode == 0 {
                self.error = Some((event.word(0), event.word(1), event.str_at(8)));
            }
            self.events.push(event);
        }
    }

    /// A `wl_display.sync` and the events up to its answer; false when the
    /// connection ended first.
    pub fn roundtrip(&mut self) -> bool {
        let callback = self.new_id();
        self.send(1, 0, &[Arg::U(callback)]);
        let deadline = Instant::now() + TIMEOUT;
        while Instant::now() < deadline {
            if self.events.iter().any(|e| e.object == callback && e.opcode == 0) {
                self.events.retain(|e| e.object != callback);
                return true;
            }
            if self.closed {
                return false;
            }
            self.read(Duration::from_millis(20));
        }
        panic!("no answer to a round trip");
    }

    /// Notes whether the server closed the connection, without waiting.
    pub fn poll_closed(&mut self) {
        self.read(Duration::ZERO);
    }

    /// Waits until the server closes the connection (after an error).
    pub fn wait_closed(&mut self) {
        let deadline = Instant::now() + TIMEOUT;
        while !self.closed && Instant::now() < deadline {
            self.read(Duration::from_millis(20));
        }
        assert!(self.closed, "the server did not close the connection");
    }

    /// Takes the events of `object` with `opcode`, in order.
    pub fn take(&mut self, object: u32, opcode: u16) -> Vec<Event> {
        let (taken, kept) = std::mem::take(&mut self.events).into_iter().partition(|e| e.object == object && e.opcode == opcode);
        self.events = kept;
        taken
    }
}

fn send_fd(socket: &UnixStream, msg: &[u8], fd: RawFd) {
    // SAFETY: one iovec over `msg` and a control buffer sized by CMSG_SPACE
    // for one descriptor, filled as cmsg(3) describes.
    unsafe {
        let mut iov = libc::iovec { iov_base: msg.as_ptr() as *mut _, iov_len: msg.len() };
        let space = libc::CMSG_SPACE(std::mem::size_of::<RawFd>() as u32) as usize;
        let mut control = vec![0u8; space];
        let mut hdr: libc::msghdr = std::mem::zeroed();
        hdr.msg_iov = &mut iov;
        hdr.msg_iovlen = 1;
        hdr.msg_control = control.as_mut_ptr().cast();
        hdr.msg_controllen = space as _;
        let cmsg = libc::CMSG_FIRSTHDR(&hdr);
        (*cmsg).cmsg_level = libc::SOL_SOCKET;
        (*cmsg).cmsg_type = libc::SCM_RIGHTS;
        (*cmsg).cmsg_len = libc::CMSG_LEN(std::mem::size_of::<RawFd>() as u32) as _;
        std::ptr::write_unaligned(libc::CMSG_DATA(cmsg).cast::<RawFd>(), fd);
        assert_eq!(libc::sendmsg(socket.as_raw_fd(), &hdr, 0), msg.len() as isize);
    }
}

/// An anonymous memory file of `len` bytes holding `pixels` (words) at
/// its start.
pub fn memfd(len: usize, pixels: &[u32]) -> OwnedFd {
    // SAFETY: plain system calls on a fresh descriptor; results checked.
    let fd = unsafe { libc::memfd_create(c"test-pool".as_ptr(), libc::MFD_CLOEXEC) };
    assert!(fd >= 0);
    // SAFETY: a fresh descriptor we own.
    let fd = unsafe { OwnedFd::from_raw_fd(fd) };
    // SAFETY: resizes our own memfd.
    assert_eq!(unsafe { libc::ftruncate(fd.as_raw_fd(), len as libc::off_t) }, 0);
    let bytes: Vec<u8> = pixels.iter().flat_map(|p| p.to_le_bytes()).collect();
    let mut file = std::fs::File::from(fd.try_clone().unwrap());
    file.write_all(&bytes).unwrap();
    fd
}

/// Opcodes of the requests the tests send.
pub mod op {
    pub const CREATE_SURFACE: u16 = 0;
    pub const CREATE_REGION: u16 = 1;
    pub const SURFACE_DESTROY: u16 = 0;
    pub const ATTACH: u16 = 1;
    pub const FRAME: u16 = 3;
    pub const COMMIT: u16 = 6;
    pub const CREATE_POOL: u16 = 0;
    pub const CREATE_BUFFER: u16 = 0;
    pub const POOL_DESTROY: u16 = 1;
    pub const BUFFER_DESTROY: u16 = 0;
    pub const GET_XDG_SURFACE: u16 = 2;
    pub const CREATE_POSITIONER: u16 = 1;
    pub const GET_TOPLEVEL: u16 = 1;
    pub const GET_POPUP: u16 = 2;
    pub const SET_WINDOW_GEOMETRY: u16 = 3;
    pub const ACK_CONFIGURE: u16 = 4;
    pub const XDG_DESTROY: u16 = 0;
    pub const SET_MAXIMIZED: u16 = 9;
    pub const UNSET_MAXIMIZED: u16 = 10;
    pub const SET_FULLSCREEN: u16 = 11;
    pub const UNSET_FULLSCREEN: u16 = 12;
    pub const GET_SUBSURFACE: u16 = 1;
    pub const SET_POSITION: u16 = 1;
}

/// The globals a window needs, bound.
pub struct Globals {
    pub compositor: u32,
    pub shm: u32,
    pub wm: u32,
}

impl Conn {
    pub fn bind_window_globals(&mut self) -> Globals {
        Globals { compositor: self.bind("wl_compositor", 4), shm: self.bind("wl_shm", 1), wm: self.bind("xdg_wm_base", 5) }
    }

    /// A buffer of `width` x `height` pixels, all `pixel`, in a pool of its
    /// own; gives (pool, buffer).
    pub fn buffer(&mut self, g: &Globals, width: i32, height: i32, format: u32, pixel: u32) -> (u32, u32) {
        self.buffer_of(g, width, height, format, &vec![pixel; (width * height) as usize])
    }

    /// A buffer of `width` x `height` pixels given row by row.
    pub fn buffer_of(&mut self, g: &Globals, width: i32, height: i32, format: u32, words: &[u32]) -> (u32, u32) {
        let fd = memfd(words.len() * 4, words);
        let pool = self.new_id();
        self.send_with_fd(g.shm, op::CREATE_POOL, &[Arg::U(pool), Arg::I(width * height * 4)], Some(fd.as_raw_fd()));
        let buffer = self.new_id();
        self.send(pool, op::CREATE_BUFFER, &[Arg::U(buffer), Arg::I(0), Arg::I(width), Arg::I(height), Arg::I(width * 4), Arg::U(format)]);
        (pool, buffer)
    }

    /// A window: surface, xdg_surface, toplevel, after `before_commit` ran
    /// on the toplevel; its initial commit and configure acked. Gives
    /// (surface, xdg_surface, toplevel) and the first configure's size.
    pub fn window(&mut self, g: &Globals, before_commit: &[u16]) -> ((u32, u32, u32), (i32, i32)) {
        let (surface, xdg, toplevel) = self.toplevel(g, before_commit);
        self.send(surface, op::COMMIT, &[]);
        let size = self.ack_latest(xdg, toplevel);
        ((surface, xdg, toplevel), size)
    }

    /// A surface with an xdg_surface and a toplevel, after `requests` ran
    /// on the toplevel (`set_fullscreen` without an output), not committed.
    pub fn toplevel(&mut self, g: &Globals, requests: &[u16]) -> (u32, u32, u32) {
        let surface = self.new_id();
        self.send(g.compositor, op::CREATE_SURFACE, &[Arg::U(surface)]);
        let xdg = self.new_id();
        self.send(g.wm, op::GET_XDG_SURFACE, &[Arg::U(xdg), Arg::U(surface)]);
        let toplevel = self.new_id();
        self.send(xdg, op::GET_TOPLEVEL, &[Arg::U(toplevel)]);
        for &request in requests {
            let args: &[Arg] = if request == op::SET_FULLSCREEN { &[Arg::U(0)] } else { &[] };
            self.send(toplevel, request, args);
        }
        (surface, xdg, toplevel)
    }

    /// Acks the newest configure of the xdg_surface; gives the size of
    /// the toplevel's configure that came with it.
    pub fn ack_latest(&mut self, xdg: u32, toplevel: u32) -> (i32, i32) {
        assert!(self.roundtrip(), "connection closed: {:?}", self.error);
        let serial = self.take(xdg, 0).last().expect("a configure").word(0);
        let size = self.take(toplevel, 0).last().map(|e| (e.int(0), e.int(1))).expect("a toplevel configure");
        self.send(xdg, op::ACK_CONFIGURE, &[Arg::U(serial)]);
        size
    }

    /// The states of the toplevel's newest configure.
    pub fn states(e: &Event) -> Vec<u32> {
        let (bytes, _) = e.bytes_at(8);
        bytes.chunks(4).map(|c| u32::from_ne_bytes(c.try_into().unwrap())).collect()
    }
}

/// The RGBA pixels, width and height of a PNG file.
pub fn read_png(path: &Path) -> (Vec<u8>, u32, u32) {
    let decoder = png::Decoder::new(std::fs::File::open(path).unwrap_or_else(|e| panic!("{}: {e}", path.display())));
    let mut reader = decoder.read_info().unwrap();
    let mut buf = vec![0; reader.output_buffer_size()];
    let info = reader.next_frame(&mut buf).unwrap();
    buf.truncate(info.buffer_size());
    (buf, info.width, info.height)
}

/// The newest `screen-N.png` in `dir`, with its N.
pub fn newest_screen(dir: &Path) -> Option<(u32, PathBuf)> {
    std::fs::read_dir(dir)
        .ok()?
        .filter_map(|e| {
            let name = e.ok()?.file_name().into_string().ok()?;
            let n = name.strip_prefix("screen-")?.strip_suffix(".png")?.parse().ok()?;
            Some((n, dir.join(name)))
        })
        .max()
}

/// Pixel (`x`, `y`) of an RGBA picture `width` wide.
pub fn pixel(rgba: &[u8], width: u32, x: u32, y: u32) -> [u8; 4] {
    let at = ((y * width + x) * 4) as usize;
    rgba[at..at + 4].try_into().unwrap()
}
