//! Compiles the C toolkit of the adoption test (src/toolkit.c) with the
//! system's C compiler into a static library. It declares what it calls of
//! libwayland-client by hand: no development package is installed.

use std::env;
use std::path::PathBuf;
use std::process::Command;

fn main() {
    let out = PathBuf::from(env::var_os("OUT_DIR").unwrap());
    let cc = env::var("CC").unwrap_or_else(|_| "cc".into());
    println!("cargo::rerun-if-changed=src/toolkit.c");
    println!("cargo::rerun-if-env-changed=CC");
    let object = out.join("toolkit.o");
    let status = Command::new(&cc)
        .args(["-c", "-O1", "-fPIC", "-std=c11", "-Wall", "-Wextra", "-Werror", "src/toolkit.c", "-o"])
        .arg(&object)
        .status()
        .unwrap_or_else(|e| panic!("cannot run {cc}: {e}"));
    assert!(status.success(), "{cc} failed on src/toolkit.c");
    let status = Command::new("ar").arg("rcs").arg(out.join("libtoolkit.a")).arg(&object).status().expect("cannot run ar");
    assert!(status.success(), "ar failed");
    println!("cargo::rustc-link-search=native={}", out.display());
    println!("cargo::rustc-link-lib=static=toolkit");
}
