//! Shared parts of the tests: the generated client code of the core
//! protocol and xdg-shell, the C toolkit's entry points, and the
//! egl-triangle binary (built by cargo on first use).

use std::ffi::{c_char, c_int, c_void};
use std::path::{Path, PathBuf};
use std::process::{Command, Stdio};
use std::sync::OnceLock;
use std::time::Duration;

pub use wlgen_paint_e2e_test::{read_png, wait_bounded, Compositor, TempDir, RUN_TIMEOUT};

/// The client side of the core protocol and of xdg-shell.
#[allow(non_upper_case_globals, non_camel_case_types, unused_imports, unused_mut, unused_variables, unused_parens, unused_unsafe, irrefutable_let_patterns, clippy::all)]
pub mod protocol {
    pub use quorlin;
    wlgen_macros::generate_interfaces!("../../protocols/wayland.xml");
    wlgen_macros::generate_client_code!("../../protocols/wayland.xml");

    pub mod xdg {
        pub use super::*;
        wlgen_macros::generate_interfaces!("../../protocols/xdg-shell.xml");
        wlgen_macros::generate_client_code!("../../protocols/xdg-shell.xml");
    }
}

/// `struct toolkit` of src/toolkit.c.
#[repr(C)]
pub struct Toolkit {
    pub display: *mut c_void,
    pub registry: *mut c_void,
    pub compositor: *mut c_void,
    pub surface: *mut c_void,
    pub compositor_name: u32,
    pub compositor_version: u32,
    pub globals_seen: u32,
}

extern "C" {
    pub fn toolkit_open(t: *mut Toolkit, socket: *const c_char) -> c_int;
    pub fn toolkit_roundtrip(t: *mut Toolkit) -> c_int;
    pub fn toolkit_close(t: *mut Toolkit);
}

/// The pictures of single surfaces the compositor wrote into `dir`
/// (`surface-…png`; the composed screen's are left aside), sorted.
pub fn surface_pictures(dir: &Path) -> Vec<PathBuf> {
    let mut files: Vec<PathBuf> = std::fs::read_dir(dir)
        .unwrap()
        .map(|e| e.unwrap().path())
        .filter(|p| p.file_name().and_then(|n| n.to_str()).is_some_and(|n| n.starts_with("surface-")))
        .collect();
    files.sort();
    files
}

const BUILD_TIMEOUT: Duration = Duration::from_secs(900);

/// examples/egl-triangle's binary, built once per process.
pub fn egl_triangle_binary() -> &'static Path {
    static BIN: OnceLock<PathBuf> = OnceLock::new();
    BIN.get_or_init(|| {
        let dir = Path::new(env!("CARGO_MANIFEST_DIR")).join("../../../examples/egl-triangle");
        let target = match std::env::var_os("CARGO_TARGET_DIR") {
            Some(dir) => std::env::current_dir().unwrap().join(dir),
            None => std::env::current_exe().unwrap().ancestors().nth(3).unwrap().to_path_buf(),
        };
        // From the example's directory, so that cargo reads the repository's
        // configuration (offline, local registry).
        let mut build = Command::new(env!("CARGO"))
            .args(["build", "--offline", "--quiet", "--manifest-path"])
            .arg(dir.join("Cargo.toml"))
            .arg("--target-dir")
            .arg(&target)
            .current_dir(&dir)
            .stdin(Stdio::null())
            .spawn()
            .expect("cannot run cargo");
        let status = wait_bounded(&mut build, BUILD_TIMEOUT).expect("building examples/egl-triangle timed out");
        assert!(status.success(), "building examples/egl-triangle failed: {status}");
        target.join("debug/egl-triangle")
    })
}
