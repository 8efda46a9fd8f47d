//! Generates the core protocol's bindings with the wlgen CLI into OUT_DIR:
//! `interfaces.rs`, `client.rs` and `server.rs`. The tool is the binary that
//! `WLGEN` names (tests/cargo.sh sets it), else `build/wlgen` of the
//! repository.

use std::env;
use std::path::PathBuf;
use std::process::Command;

fn main() {
    let manifest_dir = PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").unwrap());
    let root = manifest_dir.join("../..");
    let out_dir = PathBuf::from(env::var_os("OUT_DIR").unwrap());
    let wlgen = env::var_os("WLGEN").map(PathBuf::from).unwrap_or_else(|| root.join("build/wlgen"));
    let xml = root.join("tests/protocols/wayland.xml");
    println!("cargo::rerun-if-env-changed=WLGEN");
    println!("cargo::rerun-if-changed={}", wlgen.display());
    println!("cargo::rerun-if-changed={}", xml.display());
    for mode in ["interfaces", "client", "server"] {
        let output = Command::new(&wlgen)
            .arg(mode)
            .arg(&xml)
            .arg("-o")
            .arg(out_dir.join(format!("{mode}.rs")))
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
