//! The runtime round-trip scenario, run against the code that the
//! generators make of tests/fixtures/runtime_sample.xml (the same scenario
//! runs against the hand-written code in rust/runtimes/sample).
#![cfg(wlgen_has = "runtime_sample")]

mod p {
    pub use gen_compile::client::runtime_sample as client;
    pub use gen_compile::protocols::runtime_sample::*;
    pub use gen_compile::server::runtime_sample as server;
}

include!("../../../../rust/runtimes/sample/tests/shared/scenario.rs");
