//! The generated code of the test protocols, placed the way a user crate
//! places it: the descriptor statics in one module, the client and the server
//! modules beside it, each with its runtime in scope and the statics
//! re-exported so that `super::<IFACE>_INTERFACE` resolves. The tests in
//! tests/ carry messages through it and the runtimes over a socket pair.

macro_rules! generated {
    ($name:ident, $file:literal) => {
        pub mod $name {
            // Lints that the generated shapes trip by design: lower-case
            // C-layout statics, imports that not every module needs, the
            // hidden `__phantom_lifetime` variant, single patterns in
            // parentheses.
            #[allow(non_upper_case_globals, unused_unsafe)]
            pub mod protocol {
                include!(concat!(env!("OUT_DIR"), "/", $file, "_interfaces.rs"));
            }

            #[allow(non_camel_case_types, unused_imports, unused_mut, unused_variables, unused_parens, irrefutable_let_patterns)]
            pub mod client {
                use quorlin;
                pub use super::protocol::*;
                include!(concat!(env!("OUT_DIR"), "/", $file, "_client.rs"));
            }

            #[allow(non_camel_case_types, unused_imports, unused_mut, unused_variables, unused_parens, irrefutable_let_patterns)]
            pub mod server {
                use tavisk;
                pub use super::protocol::*;
                include!(concat!(env!("OUT_DIR"), "/", $file, "_server.rs"));
            }
        }
    };
}

generated!(wayland, "wayland");
generated!(roundtrip, "roundtrip");
generated!(every_arg, "every_arg");
