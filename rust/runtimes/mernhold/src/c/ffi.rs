//! Types shared by both C libraries, declared by hand with the C layout.
#![allow(non_camel_case_types)]

use std::ffi::{c_char, c_int, c_void};

use crate::protocol::{wl_interface, wl_message, Interface};

/// `struct wl_array`.
#[repr(C)]
#[derive(Debug)]
pub struct wl_array {
    pub size: usize,
    pub alloc: usize,
    pub data: *mut c_void,
}

/// `union wl_argument`: one argument of a message as the libraries pass it.
#[repr(C)]
#[derive(Clone, Copy)]
pub union wl_argument {
    pub i: i32,
    pub u: u32,
    /// `wl_fixed_t`, 24.8 fixed point.
    pub f: i32,
    pub s: *const c_char,
    /// A `wl_proxy *` or `wl_resource *`.
    pub o: *mut c_void,
    pub n: u32,
    pub a: *mut wl_array,
    pub h: i32,
}

impl wl_argument {
    /// An all-zero argument (null pointer, 0).
    pub const ZERO: wl_argument = wl_argument { o: std::ptr::null_mut() };
}

/// `wl_dispatcher_func_t`: implementation, target object, opcode, message
/// description, arguments. Returns 0 (the libraries ignore it on the client
/// side; the server treats non-zero as failure).
pub type wl_dispatcher_func_t =
    unsafe extern "C" fn(*const c_void, *mut c_void, u32, *const wl_message, *mut wl_argument) -> c_int;

/// `WL_MARSHAL_FLAG_DESTROY`: destroy the proxy after marshalling.
pub const WL_MARSHAL_FLAG_DESTROY: u32 = 1;

/// The size of the C client library's output buffer, and the longest
/// message either library sends or takes, in bytes.
pub const MAX_MESSAGE_SIZE: usize = 4096;

/// The C table of a descriptor, or why there is none.
///
/// Descriptors of generated code point at their tables through `c_ptr`;
/// `core`'s own descriptors of `wl_display`, `wl_registry` and
/// `wl_callback` have none and are given the client library's tables.
pub fn c_interface(interface: &'static Interface) -> Result<*const wl_interface, String> {
    if let Some(table) = interface.c_ptr {
        return Ok(table);
    }
    crate::c::client_ffi::core_table(interface.name).ok_or_else(|| {
        format!("interface {} has no C tables (its code was generated without them)", interface.name)
    })
}
