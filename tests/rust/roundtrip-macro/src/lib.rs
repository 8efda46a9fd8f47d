//! The generated code of the round-trip test protocols, laid out as in
//! tests/rust/roundtrip but produced by the three macros, with the path
//! forwarded through `macro_rules!` and resolved against this crate's
//! manifest directory.

macro_rules! generated {
    ($name:ident, $file:literal) => {
        pub mod $name {
            pub mod protocol {
                wlgen_macros::generate_interfaces!($file);
            }

            pub mod client {
                pub use super::protocol::*;
                use quorlin;
                wlgen_macros::generate_client_code!($file);
            }

            pub mod server {
                pub use super::protocol::*;
                use tavisk;
                wlgen_macros::generate_server_code!($file);
            }
        }
    };
}

generated!(wayland, "../../protocols/wayland.xml");
generated!(roundtrip, "../../fixtures/roundtrip.xml");
generated!(every_arg, "../../fixtures/every_arg.xml");

/// Every test file of tests/rust/roundtrip is also run here: a new one
/// needs its `[[test]]` entry in this crate's Cargo.toml.
#[test]
fn every_roundtrip_test_file_is_listed() {
    let dir = concat!(env!("CARGO_MANIFEST_DIR"), "/../roundtrip/tests");
    let mut files: Vec<String> = std::fs::read_dir(dir)
        .unwrap()
        .filter_map(|e| e.ok()?.file_name().into_string().ok())
        .filter_map(|name| name.strip_suffix(".rs").map(str::to_owned))
        .collect();
    files.sort();
    let manifest = include_str!("../Cargo.toml");
    let mut listed: Vec<String> = manifest
        .lines()
        .filter_map(|l| l.strip_prefix("path = \"../roundtrip/tests/"))
        .filter_map(|l| l.strip_suffix(".rs\""))
        .map(str::to_owned)
        .collect();
    listed.sort();
    assert_eq!(listed, files);
}

/// The same protocols as there, under the same module names.
#[test]
fn every_roundtrip_protocol_is_generated() {
    let names = |source: &str| {
        let mut names: Vec<String> = source
            .lines()
            .filter_map(|l| l.strip_prefix("generated!("))
            .filter_map(|l| l.split(',').next())
            .map(str::to_owned)
            .collect();
        names.sort();
        names
    };
    let theirs = include_str!("../../roundtrip/src/lib.rs");
    assert_eq!(names(include_str!("lib.rs")), names(theirs));
}
