//! Generates the bindings with the wlgen command-line tool into OUT_DIR.
//! The tool is taken from the WLGEN environment variable, or from PATH.

use std::env;
use std::path::PathBuf;
use std::process::Command;

const PROTOCOL: &str = "protocols/wayland.xml";

fn main() {
    let out_dir = PathBuf::from(env::var_os("OUT_DIR").unwrap());
    let wlgen = env::var_os("WLGEN").unwrap_or_else(|| "wlgen".into());
    println!("cargo::rerun-if-changed={PROTOCOL}");
    println!("cargo::rerun-if-env-changed=WLGEN");

    for mode in ["interfaces", "client", "server"] {
        // Relative paths are resolved against CARGO_MANIFEST_DIR, which
        // cargo sets for build scripts as it does for the macros.
        let status = Command::new(&wlgen)
            .args([mode, PROTOCOL, "-o"])
            .arg(out_dir.join(format!("{mode}.rs")))
            .status()
            .unwrap_or_else(|e| panic!("cannot run {wlgen:?} (set WLGEN or PATH): {e}"));
        assert!(status.success(), "wlgen {mode} {PROTOCOL} failed");
    }
}
