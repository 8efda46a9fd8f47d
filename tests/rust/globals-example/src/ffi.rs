//! The few items of the Wayland C server library that the fixture server
//! uses, declared by hand.

use std::ffi::{c_char, c_int, c_void};

/// The leading fields of `struct wl_interface`; the statics are only read
/// through these and otherwise passed by address.
#[repr(C)]
pub struct wl_interface {
    pub name: *const c_char,
    pub version: c_int,
}

/// `struct wl_list`.
#[repr(C)]
pub struct wl_list {
    pub prev: *mut wl_list,
    pub next: *mut wl_list,
}

/// `struct wl_listener`: the library links it into a signal's list and calls
/// `notify` with the listener and the signal's data.
#[repr(C)]
pub struct wl_listener {
    pub link: wl_list,
    pub notify: unsafe extern "C" fn(*mut wl_listener, *mut c_void),
}

/// `wl_global_bind_func_t`: client, data, version, id.
pub type GlobalBind = unsafe extern "C" fn(*mut c_void, *mut c_void, u32, u32);

// Linked by file name: only the runtime package is installed, which ships no
// unversioned .so link.
#[link(name = "libwayland-server.so.0", kind = "dylib", modifiers = "+verbatim")]
extern "C" {
    pub static wl_compositor_interface: wl_interface;
    pub static wl_shm_interface: wl_interface;
    pub static wl_output_interface: wl_interface;
    pub static wl_seat_interface: wl_interface;
    pub static wl_subcompositor_interface: wl_interface;

    pub fn wl_display_create() -> *mut c_void;
    pub fn wl_display_destroy(display: *mut c_void);
    pub fn wl_display_destroy_clients(display: *mut c_void);
    pub fn wl_display_get_event_loop(display: *mut c_void) -> *mut c_void;
    pub fn wl_display_flush_clients(display: *mut c_void);
    /// Takes over a listening socket; the display closes it when destroyed.
    pub fn wl_display_add_socket_fd(display: *mut c_void, fd: c_int) -> c_int;
    pub fn wl_display_add_client_created_listener(display: *mut c_void, listener: *mut wl_listener);
    pub fn wl_event_loop_dispatch(event_loop: *mut c_void, timeout: c_int) -> c_int;

    pub fn wl_global_create(
        display: *mut c_void,
        interface: *const wl_interface,
        version: c_int,
        data: *mut c_void,
        bind: GlobalBind,
    ) -> *mut c_void;

    /// Makes a client of a connected socket, which it then owns.
    pub fn wl_client_create(display: *mut c_void, fd: c_int) -> *mut c_void;
    pub fn wl_client_add_resource_created_listener(client: *mut c_void, listener: *mut wl_listener);
    pub fn wl_resource_get_class(resource: *mut c_void) -> *const c_char;
    pub fn wl_resource_post_error(resource: *mut c_void, code: u32, format: *const c_char, ...);
}

extern "C" {
    pub fn fcntl(fd: c_int, cmd: c_int, ...) -> c_int;
}
pub const F_SETFD: c_int = 2;
