//! The code that the generators are to make of
//! tests/fixtures/runtime_sample.xml, written by hand and placed the way a
//! user crate places macro output: descriptor statics in one module, the
//! client and the server modules beside them with the runtime in scope.
//! Its tests (tests/roundtrip.rs) carry messages through the runtimes over
//! a socket pair; the same scenario runs against the generated code in
//! tests/rust/gen-compile.

// The lints that the generated shapes trip by design (lower-case C-layout
// statics, the hidden `__phantom_lifetime` variant, imports that not every
// module needs, parenthesised single patterns, `unsafe` around a plain
// static reference), and clippy's style lints, which included code meets as
// the crate's own.
#[allow(non_upper_case_globals, unused_unsafe)]
pub mod protocol {
    include!("interfaces.rs");
}

#[allow(non_camel_case_types, unused_imports, unused_variables, unused_parens, irrefutable_let_patterns, clippy::all)]
pub mod client {
    use quorlin;
    pub use crate::protocol::*;
    include!("client.rs");
}

#[allow(non_camel_case_types, unused_imports, unused_variables, unused_parens, irrefutable_let_patterns, clippy::all)]
pub mod server {
    use tavisk;
    pub use crate::protocol::*;
    include!("server.rs");
}
