//! The output of the wlgen CLI for every protocol in tests/protocols and
//! tests/fixtures, compiled against the stand-in runtimes. build.rs lays out
//! the modules:
//!
//! - `protocols::<name>`: the descriptor statics and C-layout tables
//!   (`wlgen interfaces`), with the statics of interfaces from other
//!   protocols that the file refers to re-exported beside its own;
//! - `client::<name>`, `server::<name>`: the client and server modules, each
//!   with the runtime in scope (`use quorlin;` / `use tavisk;`), the statics
//!   of `protocols::<name>`, and the modules of interfaces from other
//!   protocols that the file refers to.
//!
//! `<name>` is the file stem with `-` made `_` (xdg-shell.xml is `xdg_shell`).

include!(concat!(env!("OUT_DIR"), "/modules.rs"));
