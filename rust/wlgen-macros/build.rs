//! Builds the C++ core with CMake and links it into the macro crate.
//!
//! The core is configured without its tests and benchmarks into
//! `$OUT_DIR/build` and only the static library `wlgen_core` is built. It is
//! position-independent (the proc-macro is a shared object) and needs the C++
//! runtime and ICU's common library at link time.

use std::env;
use std::fs;
use std::path::{Path, PathBuf};
use std::process::Command;

fn run(cmd: &mut Command) {
    eprintln!("running {cmd:?}");
    let status = cmd.status().unwrap_or_else(|e| {
        panic!("failed to start {cmd:?}: {e} (are cmake and ninja installed?)")
    });
    if !status.success() {
        panic!("{cmd:?} failed with {status}");
    }
}

/// Tells cargo to rebuild when any file under `dir` changes; the directories
/// themselves are listed too so that added or removed files count.
fn watch_tree(dir: &Path) {
    println!("cargo::rerun-if-changed={}", dir.display());
    let Ok(entries) = fs::read_dir(dir) else {
        return;
    };
    let mut paths: Vec<PathBuf> = entries.filter_map(|e| e.ok().map(|e| e.path())).collect();
    paths.sort();
    for path in paths {
        if path.is_dir() {
            watch_tree(&path);
        } else {
            println!("cargo::rerun-if-changed={}", path.display());
        }
    }
}

fn main() {
    let manifest_dir = PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").unwrap());
    // rust/wlgen-macros -> repository root
    let root = manifest_dir
        .join("../..")
        .canonicalize()
        .expect("repository root");
    let out_dir = PathBuf::from(env::var_os("OUT_DIR").unwrap());
    let build_dir = out_dir.join("build");

    println!("cargo::rerun-if-changed=build.rs");
    println!(
        "cargo::rerun-if-changed={}",
        root.join("CMakeLists.txt").display()
    );
    watch_tree(&root.join("src"));
    println!("cargo::rerun-if-env-changed=WLGEN_CMAKE");

    let cmake = env::var_os("WLGEN_CMAKE").unwrap_or_else(|| "cmake".into());
    run(Command::new(&cmake)
        .arg("-S")
        .arg(&root)
        .arg("-B")
        .arg(&build_dir)
        .args(["-G", "Ninja"])
        .arg("-DWLGEN_BUILD_TESTS=OFF")
        .arg("-DWLGEN_BUILD_BENCHMARKS=OFF")
        .arg("-DCMAKE_POSITION_INDEPENDENT_CODE=ON")
        .arg("-DCMAKE_BUILD_TYPE=Release"));
    let mut build = Command::new(&cmake);
    build
        .arg("--build")
        .arg(&build_dir)
        .args(["--target", "wlgen_core"]);
    if let Ok(jobs) = env::var("NUM_JOBS") {
        build.args(["--parallel", &jobs]);
    }
    run(&mut build);

    println!("cargo::rustc-link-search=native={}", build_dir.display());
    println!("cargo::rustc-link-lib=static=wlgen_core");
    println!("cargo::rustc-link-lib=dylib=stdc++");
    println!("cargo::rustc-link-lib=dylib=icuuc");
}
