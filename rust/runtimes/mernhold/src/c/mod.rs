//! The backend over the Wayland C libraries (cargo feature `c-backend`).
//!
//! The same client [`Backend`](crate::Backend) and server
//! [`Handle`](crate::Handle) API as the wire backend, implemented on
//! `libwayland-client.so.0` and `libwayland-server.so.0`, so that a
//! connection or display can be shared with C code (EGL, Vulkan, a C
//! toolkit) through its `wl_display *`, `wl_proxy *` and `wl_resource *`.
//!
//! The libraries are linked by their sonames: only the
//! runtime packages are needed, which ship no unversioned `.so` link and no
//! headers, so every function is declared by hand. Linking, rather than
//! loading at run time, gives direct calls, and the one library instance
//! that EGL and other C code in the process load too.
//!
//! Layout: `ffi` holds the types both sides share (arguments, arrays, the
//! dispatcher function type, a descriptor's C table); `client_ffi` and
//! `server_ffi` declare each library's functions (and the client library's
//! tables of the core objects);
//! `client` and `server` are the two sides.

pub mod client;
pub(crate) mod client_ffi;
pub(crate) mod ffi;
pub mod server;
pub(crate) mod server_ffi;
