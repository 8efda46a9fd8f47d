//! The generated code of random protocols, compiled against the stand-in
//! runtimes. build.rs writes the protocols (`$WLGEN_RANDOM_PROTOCOLS`, seed
//! `$WLGEN_PROPERTY_SEED`, `$WLGEN_PROPERTY_COUNT` of them), runs the CLI
//! (`$WLGEN`) in its three modes on each and lays the outputs out as a user
//! crate does: per protocol `pN::protocol` with the descriptor statics and
//! `pN::client`, `pN::server` with the runtime in scope.
//!
//! Code brought in with `include!` is linted as the crate's own; the lints
//! that generated code and its random names trip are allowed. Errors are
//! what the test looks for.
#![allow(
    non_upper_case_globals,
    non_camel_case_types,
    non_snake_case,
    unused_unsafe,
    unused_imports,
    unused_variables,
    unused_mut,
    unused_parens,
    irrefutable_let_patterns,
    dead_code,
    uncommon_codepoints,
    mixed_script_confusables,
    confusable_idents,
    clippy::all
)]

include!(concat!(env!("OUT_DIR"), "/protocols.rs"));
