//! The functions of the Wayland C server library that the harness calls,
//! declared by hand. Interface tables are passed as untyped pointers: the
//! harness hands the library wlgen's generated `wl_interface` statics.
#![allow(non_camel_case_types)]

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
pub type Dispatcher = unsafe extern "C" fn(*const c_void, *mut c_void, u32, *const c_void, *mut wl_argument) -> c_int;

/// `wl_global_bind_func_t`: client, data, version, id.
pub type GlobalBind = unsafe extern "C" fn(*mut c_void, *mut c_void, u32, u32);

// Linked by file name: only the runtime package is installed, which ships no
// unversioned .so link.
#[link(name = "libwayland-server.so.0", kind = "dylib", modifiers = "+verbatim")]
extern "C" {
    pub fn wl_display_create() -> *mut c_void;
    pub fn wl_display_destroy(display: *mut c_void);
    pub fn wl_display_destroy_clients(display: *mut c_void);
    pub fn wl_display_get_event_loop(display: *mut c_void) -> *mut c_void;
    pub fn wl_display_flush_clients(display: *mut c_void);
    pub fn wl_event_loop_dispatch(event_loop: *mut c_void, timeout: c_int) -> c_int;

    pub fn wl_global_create(
        display: *mut c_void,
        interface: *const c_void,
        version: c_int,
        data: *mut c_void,
        bind: GlobalBind,
    ) -> *mut c_void;
    pub fn wl_client_create(display: *mut c_void, fd: c_int) -> *mut c_void;

    pub fn wl_resource_create(client: *mut c_void, interface: *const c_void, version: c_int, id: u32) -> *mut c_void;
    pub fn wl_resource_set_dispatcher(
        resource: *mut c_void,
        dispatcher: Dispatcher,
        implementation: *const c_void,
        data: *mut c_void,
        destroy: Option<unsafe extern "C" fn(*mut c_void)>,
    );
    pub fn wl_resource_post_event_array(resource: *mut c_void, opcode: u32, args: *mut wl_argument);
    pub fn wl_resource_post_error(resource: *mut c_void, code: u32, msg: *const c_char, ...);
    pub fn wl_resource_get_id(resource: *mut c_void) -> u32;
    pub fn wl_resource_get_version(resource: *mut c_void) -> c_int;
    pub fn wl_resource_get_client(resource: *mut c_void) -> *mut c_void;
    pub fn wl_resource_get_class(resource: *mut c_void) -> *const c_char;
    pub fn wl_resource_destroy(resource: *mut c_void);
}
