//! The functions of `libwayland-client.so.0` that the client side calls,
//! declared by hand, and the library's tables of the core interfaces.
#![allow(non_camel_case_types)]

use std::ffi::{c_char, c_int, c_void};

use crate::c::ffi::{wl_argument, wl_dispatcher_func_t};
use crate::protocol::wl_interface;

/// `struct wl_display` (opaque; it starts with the display's `wl_proxy`).
#[repr(C)]
pub struct wl_display {
    _opaque: [u8; 0],
}

/// `struct wl_proxy` (opaque).
#[repr(C)]
pub struct wl_proxy {
    _opaque: [u8; 0],
}

/// `struct wl_event_queue` (opaque).
#[repr(C)]
pub struct wl_event_queue {
    _opaque: [u8; 0],
}

/// `wl_log_func_t`: a printf format and its `va_list` (passed on as an
/// opaque pointer, the way the C ABI hands it to the callee).
pub type wl_log_func_t = unsafe extern "C" fn(*const c_char, *mut c_void);

// Linked by file name: only the runtime package is installed, which ships
// no unversioned .so link.
#[link(name = "libwayland-client.so.0", kind = "dylib", modifiers = "+verbatim")]
extern "C" {
    pub static wl_display_interface: wl_interface;
    pub static wl_registry_interface: wl_interface;
    pub static wl_callback_interface: wl_interface;

    pub fn wl_display_connect(name: *const c_char) -> *mut wl_display;
    pub fn wl_display_connect_to_fd(fd: c_int) -> *mut wl_display;
    pub fn wl_display_disconnect(display: *mut wl_display);
    pub fn wl_display_get_fd(display: *mut wl_display) -> c_int;
    pub fn wl_display_flush(display: *mut wl_display) -> c_int;
    pub fn wl_display_get_error(display: *mut wl_display) -> c_int;
    pub fn wl_display_get_protocol_error(
        display: *mut wl_display,
        interface: *mut *const wl_interface,
        id: *mut u32,
    ) -> u32;
    pub fn wl_display_create_queue(display: *mut wl_display) -> *mut wl_event_queue;
    pub fn wl_event_queue_destroy(queue: *mut wl_event_queue);
    pub fn wl_display_prepare_read_queue(display: *mut wl_display, queue: *mut wl_event_queue) -> c_int;
    pub fn wl_display_read_events(display: *mut wl_display) -> c_int;
    pub fn wl_display_cancel_read(display: *mut wl_display);
    pub fn wl_display_dispatch_queue_pending(display: *mut wl_display, queue: *mut wl_event_queue) -> c_int;

    pub fn wl_proxy_marshal_array_flags(
        proxy: *mut wl_proxy,
        opcode: u32,
        interface: *const wl_interface,
        version: u32,
        flags: u32,
        args: *mut wl_argument,
    ) -> *mut wl_proxy;
    pub fn wl_proxy_add_dispatcher(
        proxy: *mut wl_proxy,
        dispatcher: wl_dispatcher_func_t,
        implementation: *const c_void,
        data: *mut c_void,
    ) -> c_int;
    pub fn wl_proxy_get_listener(proxy: *mut wl_proxy) -> *const c_void;
    pub fn wl_proxy_destroy(proxy: *mut wl_proxy);
    pub fn wl_proxy_get_id(proxy: *mut wl_proxy) -> u32;
    pub fn wl_proxy_get_version(proxy: *mut wl_proxy) -> u32;
    pub fn wl_proxy_set_queue(proxy: *mut wl_proxy, queue: *mut wl_event_queue);
    pub fn wl_proxy_get_user_data(proxy: *mut wl_proxy) -> *mut c_void;
    pub fn wl_proxy_create_wrapper(proxy: *mut c_void) -> *mut c_void;
    pub fn wl_proxy_wrapper_destroy(wrapper: *mut c_void);

    pub fn wl_log_set_handler_client(handler: wl_log_func_t);
}

extern "C" {
    /// From the C library, to expand the library's log messages.
    pub fn vsnprintf(buf: *mut c_char, size: usize, format: *const c_char, args: *mut c_void) -> c_int;
}

/// The client library's own table of a core interface the runtimes serve
/// themselves, by name.
pub fn core_table(name: &str) -> Option<*const wl_interface> {
    match name {
        "wl_display" => Some(&raw const wl_display_interface),
        "wl_registry" => Some(&raw const wl_registry_interface),
        "wl_callback" => Some(&raw const wl_callback_interface),
        _ => None,
    }
}
