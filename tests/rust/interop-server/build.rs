//! Runs the wlgen CLI (the binary named by `WLGEN`) on the test protocol and
//! writes `interop_interfaces.rs` and `interop_server.rs` to OUT_DIR. The C
//! client library links by file name: only the runtime package is
//! installed, which ships no unversioned .so link.

use std::env;
use std::path::PathBuf;
use std::process::Command;

fn main() {
    let wlgen = PathBuf::from(
        env::var_os("WLGEN").expect("WLGEN must name the wlgen binary (tests/cargo.sh sets it)"),
    );
    let manifest_dir = PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").unwrap());
    let out_dir = PathBuf::from(env::var_os("OUT_DIR").unwrap());
    println!("cargo::rerun-if-env-changed=WLGEN");
    println!("cargo::rerun-if-changed={}", wlgen.display());
    let xml = manifest_dir.join("interop.xml");
    println!("cargo::rerun-if-changed={}", xml.display());
    for mode in ["interfaces", "server"] {
        let out = out_dir.join(format!("interop_{mode}.rs"));
        let output = Command::new(&wlgen)
            .arg(mode)
            .arg(&xml)
            .arg("-o")
            .arg(&out)
            .output()
            .unwrap_or_else(|e| panic!("cannot run {}: {e}", wlgen.display()));
        assert!(
            output.status.success(),
            "`wlgen {mode} {}` failed ({}):\n{}",
            xml.display(),
            output.status,
            String::from_utf8_lossy(&output.stderr)
        );
    }
}
