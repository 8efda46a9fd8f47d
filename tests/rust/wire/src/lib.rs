//! Messages carried through the Wayland C libraries using nothing but the
//! C-layout tables that wlgen generates: the server global, the registry
//! binding, every request and every event are described to the libraries by
//! generated `wl_interface` statics.
#![allow(non_upper_case_globals, non_camel_case_types)]

/// The test protocol with every argument type.
pub mod wire {
    wlgen_macros::generate_interfaces!("../../fixtures/wire.xml");
}

/// The core protocol, for the registry.
pub mod core {
    wlgen_macros::generate_interfaces!("../../protocols/wayland.xml");
}

pub mod ffi;

#[cfg(test)]
mod tests;
