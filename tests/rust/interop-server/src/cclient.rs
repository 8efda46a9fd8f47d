//! A client on the Wayland C client library, speaking the test protocol
//! through raw marshalling calls and one dispatcher that records every
//! event it gets.

use std::cell::RefCell;
use std::ffi::{c_char, c_int, c_void, CStr, CString};
use std::os::fd::{AsFd, FromRawFd, IntoRawFd, OwnedFd};
use std::os::unix::net::UnixStream;
use std::ptr::null_mut;
use std::sync::{Mutex, Once};

use crate::ffi::{self, wl_argument, wl_array};
use crate::interop::{IS_CHILD_INTERFACE, IS_PEER_INTERFACE};
use crate::{contents, Values};

/// An event as the C client saw it. Objects are protocol ids.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum Event {
    Global { name: u32, interface: String, version: u32 },
    GlobalRemove { name: u32 },
    All(Values),
    Child { id: u32, tag: u32 },
    Ping { on: u32, tag: u32, payload: usize },
}

/// What the dispatcher fills; boxed so that its address stays put.
struct Recorder {
    events: RefCell<Vec<Event>>,
    /// Proxies the server created (child events), by id.
    spawned: RefCell<Vec<(u32, *mut c_void)>>,
    /// Every proxy not destroyed yet, destroyed with the connection.
    proxies: RefCell<Vec<*mut c_void>>,
}

static LOG: Mutex<Vec<String>> = Mutex::new(Vec::new());
static LOG_ONCE: Once = Once::new();

unsafe extern "C" fn log_handler(format: *const c_char, args: *mut c_void) {
    let mut buf = [0 as c_char; 2048];
    // SAFETY: the library passes a format and its matching va_list; the
    // buffer is writable for its length and always NUL-terminated.
    unsafe { ffi::vsnprintf(buf.as_mut_ptr(), buf.len(), format, args) };
    // SAFETY: vsnprintf terminated the buffer.
    let line = unsafe { CStr::from_ptr(buf.as_ptr()) }.to_string_lossy().into_owned();
    LOG.lock().unwrap().push(line);
}

/// Lines the C library logged so far (all clients of the process).
pub fn logged() -> Vec<String> {
    LOG.lock().unwrap().clone()
}

fn c_ptr(interface: &'static mernhold::protocol::Interface) -> *const c_void {
    interface.c_ptr.expect("generated tables") as *const mernhold::protocol::wl_interface as *const c_void
}

/// A proxy of a C client, as the C library gave it. Only meaningful with
/// the [`CClient`] it came from, while that lives.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub struct Proxy(*mut c_void);

impl Proxy {
    /// The null object, for nullable object arguments.
    pub const NULL: Proxy = Proxy(null_mut());
}

/// One C client connection.
pub struct CClient {
    display: *mut c_void,
    registry: *mut c_void,
    rec: Box<Recorder>,
}

unsafe extern "C" fn dispatch(
    implementation: *const c_void,
    proxy: *mut c_void,
    opcode: u32,
    _message: *const c_void,
    args: *mut wl_argument,
) -> c_int {
    // SAFETY: `implementation` is the Recorder this client registered; the
    // library calls the dispatcher on the client's own thread.
    let rec = unsafe { &*(implementation as *const Recorder) };
    // SAFETY: the proxy is live during its dispatch.
    let class = unsafe { CStr::from_ptr(ffi::wl_proxy_get_class(proxy)) }.to_string_lossy().into_owned();
    // SAFETY: the library passes one argument per signature element.
    let arg = |i: usize| unsafe { *args.add(i) };
    let string = |p: *const c_char| {
        // SAFETY: string arguments are NUL-terminated or null.
        (!p.is_null()).then(|| unsafe { CStr::from_ptr(p) }.to_string_lossy().into_owned())
    };
    let id_of = |p: *mut c_void| if p.is_null() { 0 } else { unsafe { ffi::wl_proxy_get_id(p) } };
    // SAFETY (for the union reads below): each read is of the member the
    // message's signature gives for that position.
    let event = unsafe {
        match (class.as_str(), opcode) {
            ("wl_registry", 0) => Event::Global {
                name: arg(0).u,
                interface: string(arg(1).s).unwrap_or_default(),
                version: arg(2).u,
            },
            ("wl_registry", 1) => Event::GlobalRemove { name: arg(0).u },
            ("is_peer", 0) => {
                let array = &*arg(7).a;
                let a = if array.size == 0 {
                    Vec::new()
                } else {
                    std::slice::from_raw_parts(array.data as *const u8, array.size).to_vec()
                };
                // The handler owns a received descriptor.
                let fd = OwnedFd::from_raw_fd(arg(8).h);
                Event::All(Values {
                    i: arg(0).i,
                    u: arg(1).u,
                    f: arg(2).f,
                    s: string(arg(3).s).unwrap_or_default(),
                    ns: string(arg(4).s),
                    o: id_of(arg(5).o),
                    no: id_of(arg(6).o),
                    a,
                    h: contents(fd.as_fd()),
                })
            }
            ("is_peer", 1) => {
                let child = arg(0).o;
                ffi::wl_proxy_add_dispatcher(child, dispatch, implementation, null_mut());
                let id = id_of(child);
                rec.spawned.borrow_mut().push((id, child));
                rec.proxies.borrow_mut().push(child);
                Event::Child { id, tag: arg(1).u }
            }
            ("is_child", 0) => Event::Ping { on: id_of(proxy), tag: arg(0).u, payload: (*arg(1).a).size },
            _ => panic!("unexpected event {class}.{opcode}"),
        }
    };
    rec.events.borrow_mut().push(event);
    0
}

impl CClient {
    /// Takes over `stream` as the connection and asks for the registry.
    pub fn connect(stream: UnixStream) -> CClient {
        LOG_ONCE.call_once(|| {
            // SAFETY: installs a handler with the library's signature.
            unsafe { ffi::wl_log_set_handler_client(log_handler) }
        });
        let fd = stream.into_raw_fd();
        // SAFETY: the library takes ownership of the connected socket.
        let display = unsafe { ffi::wl_display_connect_to_fd(fd) };
        assert!(!display.is_null(), "wl_display_connect_to_fd failed");
        let rec = Box::new(Recorder {
            events: RefCell::new(Vec::new()),
            spawned: RefCell::new(Vec::new()),
            proxies: RefCell::new(Vec::new()),
        });
        let mut client = CClient { display, registry: null_mut(), rec };
        // SAFETY: the registry table is the library's own.
        let registry_iface = unsafe { &ffi::wl_registry_interface as *const c_void };
        client.registry = client.marshal(display, 1, registry_iface, 1, 0, &mut [wl_argument { o: null_mut() }]);
        client
    }

    fn recorder(&self) -> *const c_void {
        &*self.rec as *const Recorder as *const c_void
    }

    fn marshal(
        &self,
        proxy: *mut c_void,
        opcode: u32,
        interface: *const c_void,
        version: u32,
        flags: u32,
        args: &mut [wl_argument],
    ) -> *mut c_void {
        // SAFETY: `proxy` is a live proxy of this display; `args` matches the
        // request's signature.
        let new = unsafe { ffi::wl_proxy_marshal_array_flags(proxy, opcode, interface, version, flags, args.as_mut_ptr()) };
        if flags & ffi::MARSHAL_FLAG_DESTROY != 0 {
            self.rec.proxies.borrow_mut().retain(|&p| p != proxy);
        }
        if !new.is_null() {
            // SAFETY: a fresh proxy; the recorder outlives the connection.
            unsafe { ffi::wl_proxy_add_dispatcher(new, dispatch, self.recorder(), null_mut()) };
            self.rec.proxies.borrow_mut().push(new);
        }
        new
    }

    /// `wl_display_roundtrip`; the error number when the connection died.
    pub fn roundtrip(&self) -> Result<(), i32> {
        // SAFETY: the display is live.
        if unsafe { ffi::wl_display_roundtrip(self.display) } < 0 {
            return Err(unsafe { ffi::wl_display_get_error(self.display) });
        }
        Ok(())
    }

    /// Sends what is buffered, without waiting for answers.
    pub fn flush(&self) {
        // SAFETY: the display is live.
        unsafe { ffi::wl_display_flush(self.display) };
    }

    /// The protocol error the connection died of: interface name, object
    /// id, code.
    pub fn protocol_error(&self) -> Option<(String, u32, u32)> {
        let mut interface: *const c_void = std::ptr::null();
        let mut id = 0;
        // SAFETY: the display is live; out-pointers are valid.
        let code = unsafe { ffi::wl_display_get_protocol_error(self.display, &mut interface, &mut id) };
        if interface.is_null() {
            return None;
        }
        // SAFETY: a wl_interface starts with its name.
        let name = unsafe { CStr::from_ptr(*(interface as *const *const c_char)) }.to_string_lossy().into_owned();
        Some((name, id, code))
    }

    pub fn take_events(&self) -> Vec<Event> {
        std::mem::take(&mut *self.rec.events.borrow_mut())
    }

    /// The globals announced so far, in order.
    pub fn globals(&self) -> Vec<(u32, String, u32)> {
        self.rec
            .events
            .borrow()
            .iter()
            .filter_map(|e| match e {
                Event::Global { name, interface, version } => Some((*name, interface.clone(), *version)),
                _ => None,
            })
            .collect()
    }

    /// `wl_registry.bind` of global `name` as `interface` at `version`.
    pub fn bind(&self, name: u32, interface: &'static mernhold::protocol::Interface, version: u32) -> Proxy {
        let iface_name = CString::new(interface.name).unwrap();
        let mut args = [
            wl_argument { u: name },
            wl_argument { s: iface_name.as_ptr() },
            wl_argument { u: version },
            wl_argument { o: null_mut() },
        ];
        Proxy(self.marshal(self.registry, 0, c_ptr(interface), version, 0, &mut args))
    }

    /// Binds the first global named `is_peer`.
    pub fn bind_peer(&self, version: u32) -> Proxy {
        let name = self.globals().iter().find(|g| g.1 == "is_peer").expect("is_peer is announced").0;
        self.bind(name, &IS_PEER_INTERFACE, version)
    }

    pub fn send_all(&self, peer: Proxy, v: &Values, o: Proxy, no: Proxy) {
        let s = CString::new(v.s.as_str()).unwrap();
        let ns = v.ns.as_ref().map(|ns| CString::new(ns.as_str()).unwrap());
        let mut bytes = v.a.clone();
        let mut array = wl_array { size: bytes.len(), alloc: bytes.len(), data: bytes.as_mut_ptr().cast() };
        let fd = crate::memfd(&v.h);
        let mut args = [
            wl_argument { i: v.i },
            wl_argument { u: v.u },
            wl_argument { f: v.f },
            wl_argument { s: s.as_ptr() },
            wl_argument { s: ns.as_ref().map_or(std::ptr::null(), |ns| ns.as_ptr()) },
            wl_argument { o: o.0 },
            wl_argument { o: no.0 },
            wl_argument { a: &mut array },
            wl_argument { h: std::os::fd::AsRawFd::as_raw_fd(&fd) },
        ];
        // The library duplicates the descriptor; ours closes on return.
        self.marshal(peer.0, 0, std::ptr::null(), 0, 0, &mut args);
    }

    pub fn make_child(&self, peer: Proxy, tag: u32) -> Proxy {
        let version = self.version(peer);
        Proxy(self.marshal(peer.0, 1, c_ptr(&IS_CHILD_INTERFACE), version, 0, &mut [wl_argument { o: null_mut() }, wl_argument { u: tag }]))
    }

    pub fn spawn(&self, peer: Proxy, tag: u32) {
        self.marshal(peer.0, 2, std::ptr::null(), 0, 0, &mut [wl_argument { u: tag }]);
    }

    pub fn fail(&self, peer: Proxy, target: Proxy, code: u32, message: &str) {
        let message = CString::new(message).unwrap();
        let mut args = [wl_argument { o: target.0 }, wl_argument { u: code }, wl_argument { s: message.as_ptr() }];
        self.marshal(peer.0, 3, std::ptr::null(), 0, 0, &mut args);
    }

    pub fn flood(&self, peer: Proxy, target: Proxy, count: u32) {
        self.marshal(peer.0, 4, std::ptr::null(), 0, 0, &mut [wl_argument { o: target.0 }, wl_argument { u: count }]);
    }

    pub fn forget(&self, peer: Proxy) -> Proxy {
        let version = self.version(peer);
        Proxy(self.marshal(peer.0, 5, c_ptr(&IS_CHILD_INTERFACE), version, 0, &mut [wl_argument { o: null_mut() }]))
    }

    /// `make_any` with an interface by name: the C library sends the name,
    /// the version and the id.
    pub fn make_any(&self, peer: Proxy, interface: &'static mernhold::protocol::Interface, name: &str, version: u32) -> Proxy {
        let name = CString::new(name).unwrap();
        let mut args = [wl_argument { s: name.as_ptr() }, wl_argument { u: version }, wl_argument { o: null_mut() }];
        Proxy(self.marshal(peer.0, 6, c_ptr(interface), version, 0, &mut args))
    }

    pub fn hello(&self, child: Proxy, tag: u32) {
        self.marshal(child.0, 0, std::ptr::null(), 0, 0, &mut [wl_argument { u: tag }]);
    }

    /// The destructor request; the proxy is gone afterwards.
    pub fn destroy(&self, child: Proxy) {
        self.marshal(child.0, 1, std::ptr::null(), 0, ffi::MARSHAL_FLAG_DESTROY, &mut []);
    }

    /// The proxy of an object the server created, by id.
    pub fn spawned(&self, id: u32) -> Proxy {
        Proxy(self.rec.spawned.borrow().iter().find(|s| s.0 == id).map(|s| s.1).expect("a spawned child"))
    }

    pub fn id(&self, proxy: Proxy) -> u32 {
        // SAFETY: a live proxy of this display.
        unsafe { ffi::wl_proxy_get_id(proxy.0) }
    }

    pub fn version(&self, proxy: Proxy) -> u32 {
        // SAFETY: a live proxy of this display.
        unsafe { ffi::wl_proxy_get_version(proxy.0) }
    }
}

impl Drop for CClient {
    fn drop(&mut self) {
        // SAFETY: every proxy in the list (the registry among them) is live
        // and destroyed once, before its display.
        unsafe {
            for proxy in self.rec.proxies.borrow_mut().drain(..) {
                ffi::wl_proxy_destroy(proxy);
            }
            ffi::wl_display_disconnect(self.display);
        }
    }
}
