//! Runs the wlgen CLI (the binary named by `WLGEN`) in its three modes on
//! each test protocol and writes the outputs to OUT_DIR as
//! `<name>_interfaces.rs`, `<name>_client.rs` and `<name>_server.rs`.

use std::env;
use std::path::{Path, PathBuf};
use std::process::Command;

const PROTOCOLS: &[(&str, &str)] = &[
    ("wayland", "../../protocols/wayland.xml"),
    ("roundtrip", "../../fixtures/roundtrip.xml"),
    ("every_arg", "../../fixtures/every_arg.xml"),
];

const MODES: &[&str] = &["interfaces", "client", "server"];

fn main() {
    let wlgen = PathBuf::from(env::var_os("WLGEN").expect("WLGEN must name the wlgen binary (tests/cargo.sh sets it)"));
    let manifest_dir = PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").unwrap());
    let out_dir = PathBuf::from(env::var_os("OUT_DIR").unwrap());
    println!("cargo::rerun-if-env-changed=WLGEN");
    println!("cargo::rerun-if-changed={}", wlgen.display());

    for (name, relative) in PROTOCOLS {
        let xml = manifest_dir.join(relative);
        println!("cargo::rerun-if-changed={}", xml.display());
        for mode in MODES {
            generate(&wlgen, mode, &xml, &out_dir.join(format!("{name}_{mode}.rs")));
        }
    }
}

fn generate(wlgen: &Path, mode: &str, xml: &Path, out: &Path) {
    let output = Command::new(wlgen)
        .arg(mode)
        .arg(xml)
        .arg("-o")
        .arg(out)
        .output()
        .unwrap_or_else(|e| panic!("cannot run {}: {e}", wlgen.display()));
    if !output.status.success() {
        panic!(
            "`wlgen {mode} {}` failed ({}):\n{}",
            xml.display(),
            output.status,
            String::from_utf8_lossy(&output.stderr)
        );
    }
}
