//! The shared message scenario, run against the hand-written code.
mod p {
    pub use sample::client;
    pub use sample::protocol::*;
    pub use sample::server;
}

include!("shared/scenario.rs");
