//! The functions and structures of the Wayland C server library that the
//! server side uses, declared by hand (the types both libraries share are
//! in [`super::ffi`]). The library is linked by its
//! soname: only the runtime package is needed, which ships no unversioned
//! `.so` link and no headers.
#![allow(non_camel_case_types)]
// The C library's own functions and structures, named and documented there.
#![allow(missing_docs)]

use std::ffi::{c_char, c_int, c_void};

pub use super::ffi::{wl_argument, wl_array, wl_dispatcher_func_t};
use crate::protocol::{wl_interface, wl_message};

/// `struct wl_display` (opaque).
#[repr(C)]
pub struct wl_display {
    _opaque: [u8; 0],
}

/// `struct wl_client` (opaque).
#[repr(C)]
pub struct wl_client {
    _opaque: [u8; 0],
}

/// `struct wl_resource` (opaque; it starts with its `struct wl_object`).
#[repr(C)]
pub struct wl_resource {
    _opaque: [u8; 0],
}

/// `struct wl_global` (opaque).
#[repr(C)]
pub struct wl_global {
    _opaque: [u8; 0],
}

/// `struct wl_event_loop` (opaque).
#[repr(C)]
pub struct wl_event_loop {
    _opaque: [u8; 0],
}

/// `struct wl_event_source` (opaque).
#[repr(C)]
pub struct wl_event_source {
    _opaque: [u8; 0],
}

/// `wl_event_loop_fd_func_t`: descriptor, mask, data.
pub type wl_event_loop_fd_func_t = unsafe extern "C" fn(c_int, u32, *mut c_void) -> c_int;

/// `struct wl_protocol_logger` (opaque).
#[repr(C)]
pub struct wl_protocol_logger {
    _opaque: [u8; 0],
}

/// `struct wl_list`.
#[repr(C)]
pub struct wl_list {
    pub prev: *mut wl_list,
    pub next: *mut wl_list,
}

/// `wl_notify_func_t`.
pub type wl_notify_func_t = unsafe extern "C" fn(listener: *mut wl_listener, data: *mut c_void);

/// `struct wl_listener`: a list link and the function called.
#[repr(C)]
pub struct wl_listener {
    pub link: wl_list,
    pub notify: wl_notify_func_t,
}

/// `wl_resource_destroy_func_t`.
pub type wl_resource_destroy_func_t = unsafe extern "C" fn(*mut wl_resource);

/// The C library's implementation of `wl_display` (`struct
/// wl_display_interface`): `sync` and `get_registry`, each with the client,
/// the display resource and the new id.
#[repr(C)]
pub struct wl_display_implementation {
    pub sync: unsafe extern "C" fn(*mut wl_client, *mut wl_resource, u32),
    pub get_registry: unsafe extern "C" fn(*mut wl_client, *mut wl_resource, u32),
}

/// `wl_global_bind_func_t`: client, global data, version, new id.
pub type wl_global_bind_func_t = unsafe extern "C" fn(*mut wl_client, *mut c_void, u32, u32);

/// `wl_display_global_filter_func_t`.
pub type wl_display_global_filter_func_t = unsafe extern "C" fn(*const wl_client, *const wl_global, *mut c_void) -> bool;

/// `enum wl_protocol_logger_type`: an event that goes out.
pub const WL_PROTOCOL_LOGGER_EVENT: c_int = 1;

/// `struct wl_protocol_logger_message`.
#[repr(C)]
pub struct wl_protocol_logger_message {
    pub resource: *mut wl_resource,
    pub message_opcode: c_int,
    pub message: *const wl_message,
    pub arguments_count: c_int,
    pub arguments: *const wl_argument,
}

/// `wl_protocol_logger_func_t`.
pub type wl_protocol_logger_func_t = unsafe extern "C" fn(*mut c_void, c_int, *const wl_protocol_logger_message);

/// `WL_EVENT_READABLE`.
pub const WL_EVENT_READABLE: u32 = 0x01;

// Linked by file name: only the runtime package is installed, which ships
// no unversioned .so link.
#[link(name = "libwayland-server.so.0", kind = "dylib", modifiers = "+verbatim")]
extern "C" {
    pub static wl_display_interface: wl_interface;
    pub static wl_callback_interface: wl_interface;

    pub fn wl_display_create() -> *mut wl_display;
    pub fn wl_display_destroy(display: *mut wl_display);
    pub fn wl_display_destroy_clients(display: *mut wl_display);
    pub fn wl_display_get_event_loop(display: *mut wl_display) -> *mut wl_event_loop;
    pub fn wl_display_flush_clients(display: *mut wl_display);
    pub fn wl_display_set_global_filter(display: *mut wl_display, filter: wl_display_global_filter_func_t, data: *mut c_void);
    pub fn wl_display_add_client_created_listener(display: *mut wl_display, listener: *mut wl_listener);
    pub fn wl_display_add_protocol_logger(
        display: *mut wl_display,
        func: wl_protocol_logger_func_t,
        user_data: *mut c_void,
    ) -> *mut wl_protocol_logger;
    pub fn wl_protocol_logger_destroy(logger: *mut wl_protocol_logger);

    pub fn wl_event_loop_get_fd(event_loop: *mut wl_event_loop) -> c_int;
    pub fn wl_event_loop_dispatch(event_loop: *mut wl_event_loop, timeout: c_int) -> c_int;
    pub fn wl_event_loop_add_fd(
        event_loop: *mut wl_event_loop,
        fd: c_int,
        mask: u32,
        func: wl_event_loop_fd_func_t,
        data: *mut c_void,
    ) -> *mut wl_event_source;
    pub fn wl_event_source_remove(source: *mut wl_event_source) -> c_int;

    pub fn wl_client_create(display: *mut wl_display, fd: c_int) -> *mut wl_client;
    pub fn wl_client_destroy(client: *mut wl_client);
    pub fn wl_client_add_destroy_listener(client: *mut wl_client, listener: *mut wl_listener);
    pub fn wl_client_post_no_memory(client: *mut wl_client);
    pub fn wl_client_get_object(client: *mut wl_client, id: u32) -> *mut wl_resource;
    pub fn wl_client_get_display(client: *mut wl_client) -> *mut wl_display;
    pub fn wl_client_get_destroy_listener(client: *mut wl_client, notify: wl_notify_func_t) -> *mut wl_listener;

    pub fn wl_resource_create(client: *mut wl_client, interface: *const wl_interface, version: c_int, id: u32) -> *mut wl_resource;
    pub fn wl_resource_destroy(resource: *mut wl_resource);
    pub fn wl_resource_get_id(resource: *mut wl_resource) -> u32;
    pub fn wl_resource_get_client(resource: *mut wl_resource) -> *mut wl_client;
    pub fn wl_resource_get_version(resource: *mut wl_resource) -> c_int;
    pub fn wl_resource_get_class(resource: *mut wl_resource) -> *const c_char;
    pub fn wl_resource_set_dispatcher(
        resource: *mut wl_resource,
        dispatcher: wl_dispatcher_func_t,
        implementation: *const c_void,
        data: *mut c_void,
        destroy: Option<wl_resource_destroy_func_t>,
    );
    pub fn wl_resource_get_user_data(resource: *mut wl_resource) -> *mut c_void;
    pub fn wl_resource_instance_of(resource: *mut wl_resource, interface: *const wl_interface, implementation: *const c_void) -> c_int;
    pub fn wl_resource_add_destroy_listener(resource: *mut wl_resource, listener: *mut wl_listener);
    pub fn wl_resource_get_destroy_listener(resource: *mut wl_resource, notify: wl_notify_func_t) -> *mut wl_listener;
    pub fn wl_resource_post_event_array(resource: *mut wl_resource, opcode: u32, args: *mut wl_argument);
    pub fn wl_resource_post_error(resource: *mut wl_resource, code: u32, msg: *const c_char, ...);

    pub fn wl_list_remove(elm: *mut wl_list);
    pub fn wl_log_set_handler_server(handler: super::client_ffi::wl_log_func_t);

    pub fn wl_global_create(
        display: *mut wl_display,
        interface: *const wl_interface,
        version: c_int,
        data: *mut c_void,
        bind: wl_global_bind_func_t,
    ) -> *mut wl_global;
    pub fn wl_global_remove(global: *mut wl_global);
    pub fn wl_global_destroy(global: *mut wl_global);
    pub fn wl_global_get_user_data(global: *const wl_global) -> *mut c_void;
}
