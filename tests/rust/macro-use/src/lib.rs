//! The three macros on real protocols, with the argument in every form the
//! host hands over: a plain literal, a raw literal, a literal in
//! parentheses, and literals forwarded through `macro_rules!` (where the
//! compiler wraps an `expr` fragment in an invisible group). Paths are
//! relative to this crate's manifest directory.
#![allow(dead_code)]

macro_rules! forward_literal {
    ($mac:ident, $path:literal) => {
        wlgen_macros::$mac!($path);
    };
}

macro_rules! forward_expr {
    ($mac:ident, $path:expr) => {
        wlgen_macros::$mac!($path);
    };
}

/// Client side of the core protocol and of xdg-shell, which builds on it.
pub mod client {
    use quorlin;
    wlgen_macros::generate_interfaces!("../../protocols/wayland.xml");
    wlgen_macros::generate_client_code!(r"../../protocols/wayland.xml");

    pub mod xdg {
        // The core protocol's modules and tables, and the runtime, as seen
        // from here.
        use super::*;
        forward_literal!(generate_interfaces, r#"../../protocols/xdg-shell.xml"#);
        forward_expr!(generate_client_code, "../../protocols/xdg-shell.xml");
    }
}

/// Server side of the same protocols.
pub mod server {
    use tavisk;
    forward_expr!(generate_interfaces, ("../../protocols/wayland.xml"));
    // Nested parentheses, which a formatter would take away.
    #[rustfmt::skip]
    wlgen_macros::generate_server_code!((("../../protocols/wayland.xml")));

    pub mod xdg {
        use super::*;
        wlgen_macros::generate_interfaces!["../../protocols/xdg-shell.xml"];
        forward_literal!(generate_server_code, "../../protocols/xdg-shell.xml");
    }

    pub mod viewporter {
        use super::*;
        wlgen_macros::generate_interfaces! { "../../protocols/viewporter.xml" }
        // A literal suffix is ignored.
        wlgen_macros::generate_server_code!("../../protocols/viewporter.xml"suffix);
    }
}

#[cfg(test)]
mod tests {
    use super::*;
    use quorlin::Proxy;
    use tavisk::Resource;

    #[test]
    fn descriptors_point_at_their_c_tables() {
        for (desc, name, version) in [
            (&client::WL_COMPOSITOR_INTERFACE, "wl_compositor", 5),
            (&server::WL_SEAT_INTERFACE, "wl_seat", 8),
            (&client::xdg::XDG_WM_BASE_INTERFACE, "xdg_wm_base", 5),
            (&server::viewporter::WP_VIEWPORT_INTERFACE, "wp_viewport", 1),
        ] {
            assert_eq!((desc.name, desc.version), (name, version));
            let c = desc.c_ptr.expect("descriptor without C table");
            let c_name = unsafe { std::ffi::CStr::from_ptr(c.name) };
            assert_eq!(c_name.to_str().unwrap(), name);
            assert_eq!(c.version, version as i32);
        }
    }

    #[test]
    fn proxies_and_resources_name_their_interfaces() {
        for (interface, name) in [
            (client::wl_display::WlDisplay::interface(), "wl_display"),
            (
                client::xdg::xdg_toplevel::XdgToplevel::interface(),
                "xdg_toplevel",
            ),
            (server::wl_surface::WlSurface::interface(), "wl_surface"),
            (
                server::xdg::xdg_surface::XdgSurface::interface(),
                "xdg_surface",
            ),
            (
                server::viewporter::wp_viewporter::WpViewporter::interface(),
                "wp_viewporter",
            ),
        ] {
            assert_eq!(interface.name, name);
        }
    }
}
