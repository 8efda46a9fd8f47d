//! The functions of the Wayland C client library that the tests call,
//! declared by hand. Interface tables are passed as untyped pointers: the
//! tests hand the library wlgen's generated `wl_interface` statics, and the
//! library's own exported `wl_registry_interface`.
#![allow(non_camel_case_types, non_upper_case_globals)]

use std::ffi::{c_char, c_int, c_void};

/// `struct wl_array`.
#[repr(C)]
pub struct wl_array {
    pub size: usize,
    pub alloc: usize,
    pub data: *mut c_void,
}

/// `union wl_argument`.
#[repr(C)]
#[derive(Clone, Copy)]
pub union wl_argument {
    pub i: i32,
    pub u: u32,
    pub f: i32,
    pub s: *const c_char,
    pub o: *mut c_void,
    pub n: u32,
    pub a: *mut wl_array,
    pub h: i32,
}

/// `wl_dispatcher_func_t`: implementation, target object, opcode, message
/// description, arguments.
pub type Dispatcher =
    unsafe extern "C" fn(*const c_void, *mut c_void, u32, *const c_void, *mut wl_argument) -> c_int;

/// `wl_log_func_t`: a printf format and its `va_list`, which on x86_64
/// reaches the callee as a pointer.
pub type LogHandler = unsafe extern "C" fn(*const c_char, *mut c_void);

// Linked by file name: only the runtime package is installed, which ships
// no unversioned .so link.
#[link(name = "libwayland-client.so.0", kind = "dylib", modifiers = "+verbatim")]
extern "C" {
    pub static wl_registry_interface: c_void;

    pub fn wl_display_connect_to_fd(fd: c_int) -> *mut c_void;
    pub fn wl_display_disconnect(display: *mut c_void);
    pub fn wl_display_roundtrip(display: *mut c_void) -> c_int;
    pub fn wl_display_flush(display: *mut c_void) -> c_int;
    pub fn wl_display_get_error(display: *mut c_void) -> c_int;
    pub fn wl_display_get_protocol_error(
        display: *mut c_void,
        interface: *mut *const c_void,
        id: *mut u32,
    ) -> u32;

    pub fn wl_proxy_marshal_array_flags(
        proxy: *mut c_void,
        opcode: u32,
        interface: *const c_void,
        version: u32,
        flags: u32,
        args: *mut wl_argument,
    ) -> *mut c_void;
    pub fn wl_proxy_add_dispatcher(
        proxy: *mut c_void,
        dispatcher: Dispatcher,
        implementation: *const c_void,
        data: *mut c_void,
    ) -> c_int;
    pub fn wl_proxy_get_id(proxy: *mut c_void) -> u32;
    pub fn wl_proxy_get_version(proxy: *mut c_void) -> u32;
    pub fn wl_proxy_get_class(proxy: *mut c_void) -> *const c_char;
    pub fn wl_proxy_destroy(proxy: *mut c_void);

    pub fn wl_log_set_handler_client(handler: LogHandler);
}

extern "C" {
    pub fn vsnprintf(buf: *mut c_char, size: usize, format: *const c_char, args: *mut c_void) -> c_int;
}

/// `WL_MARSHAL_FLAG_DESTROY`.
pub const MARSHAL_FLAG_DESTROY: u32 = 1;
