//! Wayland bindings generated while the crate compiles, by the wlgen macros.
//! The protocol path is relative to this crate's Cargo.toml.

/// Client side of the core protocol: descriptors, C tables and one module
/// per interface.
pub mod client {
    use quorlin;
    wlgen_macros::generate_interfaces!("protocols/wayland.xml");
    wlgen_macros::generate_client_code!("protocols/wayland.xml");
}

/// Server side. It gets its own module because client and server both
/// emit one module per interface, under the same names.
pub mod server {
    use tavisk;
    wlgen_macros::generate_interfaces!("protocols/wayland.xml");
    wlgen_macros::generate_server_code!("protocols/wayland.xml");
}

fn main() {
    use quorlin::Proxy;
    use tavisk::Resource;

    let compositor = client::wl_compositor::WlCompositor::interface();
    let surface = server::wl_surface::WlSurface::interface();
    println!("client: {} version {}", compositor.name, compositor.version);
    println!("server: {} version {}", surface.name, surface.version);
}
