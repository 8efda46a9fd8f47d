//! Writes random protocols with the generator of the C++ test tree and runs
//! the wlgen CLI on each in its three modes; every protocol it writes is
//! sane, so a CLI that stops fails the build, naming the file. The outputs
//! are laid out in `protocols.rs` (see src/lib.rs).

use std::env;
use std::fmt::Write as _;
use std::fs;
use std::path::{Path, PathBuf};
use std::process::Command;
use std::sync::atomic::{AtomicUsize, Ordering};
use std::sync::Mutex;
use std::thread;

const MODES: [&str; 3] = ["interfaces", "client", "server"];

fn required(var: &str) -> PathBuf {
    println!("cargo::rerun-if-env-changed={var}");
    let path = PathBuf::from(env::var_os(var).unwrap_or_else(|| panic!("{var} is not set")));
    println!("cargo::rerun-if-changed={}", path.display());
    path
}

fn number(var: &str, default: u64) -> u64 {
    println!("cargo::rerun-if-env-changed={var}");
    env::var(var).ok().map_or(default, |v| {
        v.parse()
            .unwrap_or_else(|_| panic!("{var}={v} is not a number"))
    })
}

fn main() {
    let out_dir = PathBuf::from(env::var_os("OUT_DIR").expect("OUT_DIR"));
    let wlgen = required("WLGEN");
    let random = required("WLGEN_RANDOM_PROTOCOLS");
    let seed = number("WLGEN_PROPERTY_SEED", 1);
    let count = number("WLGEN_PROPERTY_COUNT", 300) as usize;

    let xml_dir = out_dir.join("xml");
    let _ = fs::remove_dir_all(&xml_dir);
    fs::create_dir_all(&xml_dir).expect("create the protocol directory");
    let status = Command::new(&random)
        .arg(seed.to_string())
        .arg(count.to_string())
        .arg(&xml_dir)
        .status()
        .expect("run the protocol generator");
    assert!(status.success(), "the protocol generator failed");

    // The CLI runs on every core; the outputs land beside the protocols.
    let next = AtomicUsize::new(0);
    let failures = Mutex::new(Vec::new());
    let workers = thread::available_parallelism().map_or(4, |n| n.get());
    thread::scope(|scope| {
        for _ in 0..workers {
            scope.spawn(|| loop {
                let i = next.fetch_add(1, Ordering::Relaxed);
                if i >= count {
                    break;
                }
                for mode in MODES {
                    if let Err(message) = generate(&wlgen, &xml_dir, i, mode) {
                        failures.lock().unwrap().push(message);
                    }
                }
            });
        }
    });
    let failures = failures.into_inner().unwrap();
    assert!(
        failures.is_empty(),
        "wlgen stopped on {} sane protocol output(s) (seed {seed}):\n{}",
        failures.len(),
        failures.join("\n")
    );

    let mut s = String::new();
    for i in 0..count {
        let file = |mode: &str| xml_dir.join(format!("p{i}.{mode}.rs"));
        writeln!(
            s,
            "pub mod p{i} {{\n    pub mod protocol {{ include!({:?}); }}\n    \
             pub mod client {{ use quorlin; pub use super::protocol::*; include!({:?}); }}\n    \
             pub mod server {{ use tavisk; pub use super::protocol::*; include!({:?}); }}\n}}",
            file("interfaces"),
            file("client"),
            file("server")
        )
        .unwrap();
    }
    fs::write(out_dir.join("protocols.rs"), s).expect("write protocols.rs");
}

fn generate(wlgen: &Path, dir: &Path, i: usize, mode: &str) -> Result<(), String> {
    let xml = dir.join(format!("p{i}.xml"));
    let out = dir.join(format!("p{i}.{mode}.rs"));
    let result = Command::new(wlgen)
        .arg(mode)
        .arg(&xml)
        .arg("-o")
        .arg(&out)
        .env_remove("CARGO_MANIFEST_DIR")
        .output()
        .map_err(|e| format!("cannot run {}: {e}", wlgen.display()))?;
    if result.status.success() {
        Ok(())
    } else {
        Err(format!(
            "{mode} {}: {}",
            xml.display(),
            String::from_utf8_lossy(&result.stderr)
                .lines()
                .next()
                .unwrap_or("")
        ))
    }
}
