//! Links the C++ core into the macro crate: an installed core when there is
//! one, else the core built with CMake from the bundled sources.
//!
//! An installed core (`cmake --install` of the wlgen tree) is looked for, in
//! this order, unless `WLGEN_CORE=bundled`:
//!
//! 1. under the prefix that `WLGEN_CORE_PREFIX` names;
//! 2. through pkg-config (`wlgen.pc`, found along `PKG_CONFIG_PATH` and the
//!    system's directories);
//! 3. through its CMake package (`lib*/cmake/wlgen/wlgenConfig.cmake`) under
//!    the prefixes of `CMAKE_PREFIX_PATH`, `/usr/local` and `/usr`.
//!
//! Its version must match this crate's in major and minor (the C interface
//! may change between minor versions). With `WLGEN_CORE=installed` a missing
//! or mismatched installed core fails the build instead of falling back.
//!
//! The bundled sources are those of the repository around this crate
//! (`../..`), or else a copy in `core/` made by `scripts/bundle-core.sh`
//! for a crate that travels without the repository. They are configured without
//! tests and benchmarks into `$OUT_DIR/build`, and only the static,
//! position-independent library `wlgen_core` is built (the proc-macro is a
//! shared object). Either way the core needs the C++ runtime at link time.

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

/// An installed core: the directory of `libwlgen_core.a` and its version.
struct Installed {
    libdir: PathBuf,
    version: String,
    found_by: String,
}

/// `major.minor` of a version text.
fn major_minor(version: &str) -> String {
    version.split('.').take(2).collect::<Vec<_>>().join(".")
}

/// The library directories of a prefix, the multiarch ones included.
fn libdirs(prefix: &Path) -> Vec<PathBuf> {
    let mut dirs = Vec::new();
    for name in ["lib", "lib64"] {
        let dir = prefix.join(name);
        if let Ok(entries) = fs::read_dir(&dir) {
            let mut sub: Vec<PathBuf> = entries
                .filter_map(|e| e.ok().map(|e| e.path()))
                .filter(|p| {
                    p.is_dir()
                        && p.file_name()
                            .is_some_and(|n| n.to_string_lossy().contains("-linux-"))
                })
                .collect();
            sub.sort();
            dirs.push(dir);
            dirs.extend(sub);
        }
    }
    dirs
}

/// The version a CMake package's version file declares.
fn cmake_package_version(config_dir: &Path) -> Option<String> {
    let text = fs::read_to_string(config_dir.join("wlgenConfigVersion.cmake")).ok()?;
    let line = text
        .lines()
        .find(|l| l.trim_start().starts_with("set(PACKAGE_VERSION "))?;
    Some(line.split('"').nth(1)?.to_owned())
}

/// The version a pkg-config file declares.
fn pc_version(pc: &Path) -> Option<String> {
    let text = fs::read_to_string(pc).ok()?;
    let line = text.lines().find(|l| l.starts_with("Version:"))?;
    Some(line["Version:".len()..].trim().to_owned())
}

/// The installed core under `prefix`, if it holds one.
fn under_prefix(prefix: &Path, found_by: &str) -> Option<Installed> {
    for libdir in libdirs(prefix) {
        if !libdir.join("libwlgen_core.a").is_file() {
            continue;
        }
        let version = pc_version(&libdir.join("pkgconfig/wlgen.pc"))
            .or_else(|| cmake_package_version(&libdir.join("cmake/wlgen")))?;
        return Some(Installed {
            libdir,
            version,
            found_by: found_by.to_owned(),
        });
    }
    None
}

fn from_pkg_config() -> Option<Installed> {
    let query = |args: &[&str]| -> Option<String> {
        let out = Command::new("pkg-config")
            .args(args)
            .arg("wlgen")
            .output()
            .ok()?;
        out.status
            .success()
            .then(|| String::from_utf8_lossy(&out.stdout).trim().to_owned())
    };
    let version = query(&["--modversion"])?;
    let libdir = PathBuf::from(query(&["--variable=libdir"])?);
    libdir.join("libwlgen_core.a").is_file().then(|| Installed {
        libdir,
        version,
        found_by: "pkg-config".to_owned(),
    })
}

fn from_cmake_package() -> Option<Installed> {
    let mut prefixes: Vec<PathBuf> = env::var_os("CMAKE_PREFIX_PATH")
        .map(|v| env::split_paths(&v).collect())
        .unwrap_or_default();
    prefixes.extend([PathBuf::from("/usr/local"), PathBuf::from("/usr")]);
    prefixes.iter().find_map(|prefix| {
        libdirs(prefix).into_iter().find_map(|libdir| {
            let config = libdir.join("cmake/wlgen");
            let version = cmake_package_version(&config)?;
            libdir.join("libwlgen_core.a").is_file().then(|| Installed {
                libdir: libdir.clone(),
                version,
                found_by: format!("its CMake package in {}", config.display()),
            })
        })
    })
}

/// The first installed core found whose version fits, with notes on the
/// ones passed over.
fn find_installed(wanted: &str, notes: &mut Vec<String>) -> Option<Installed> {
    let mut found = Vec::new();
    if let Some(prefix) = env::var_os("WLGEN_CORE_PREFIX") {
        let prefix = PathBuf::from(prefix);
        match under_prefix(&prefix, "WLGEN_CORE_PREFIX") {
            Some(installed) => found.push(installed),
            None => notes.push(format!(
                "WLGEN_CORE_PREFIX={} holds no installed core",
                prefix.display()
            )),
        }
    }
    found.extend(from_pkg_config());
    found.extend(from_cmake_package());
    let mut chosen = None;
    for installed in found {
        if chosen.is_some() {
            break;
        }
        if major_minor(&installed.version) == wanted {
            chosen = Some(installed);
        } else {
            notes.push(format!(
                "passed over the core found by {} in {}: version {}, this crate needs {wanted}",
                installed.found_by,
                installed.libdir.display(),
                installed.version
            ));
        }
    }
    chosen
}

/// The bundled sources: the repository around the crate, or else a copy
/// beside this file.
fn bundled_sources(manifest_dir: &Path) -> Option<PathBuf> {
    let is_tree = |dir: &Path| {
        dir.join("CMakeLists.txt").is_file() && dir.join("src/capi/wlgen_capi.h").is_file()
    };
    [manifest_dir.join("../.."), manifest_dir.join("core")]
        .into_iter()
        .find(|dir| is_tree(dir))
        .map(|dir| dir.canonicalize().unwrap_or(dir))
}

fn build_bundled(root: &Path, out_dir: &Path) -> PathBuf {
    let build_dir = out_dir.join("build");
    println!(
        "cargo::rerun-if-changed={}",
        root.join("CMakeLists.txt").display()
    );
    watch_tree(&root.join("src"));
    watch_tree(&root.join("cmake"));

    let cmake = env::var_os("WLGEN_CMAKE").unwrap_or_else(|| "cmake".into());
    run(Command::new(&cmake)
        .arg("-S")
        .arg(root)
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
    build_dir
}

fn main() {
    let manifest_dir = PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").unwrap());
    let out_dir = PathBuf::from(env::var_os("OUT_DIR").unwrap());
    let wanted = major_minor(&env::var("CARGO_PKG_VERSION").unwrap());

    println!("cargo::rerun-if-changed=build.rs");
    for var in [
        "WLGEN_CORE",
        "WLGEN_CORE_PREFIX",
        "WLGEN_CMAKE",
        "PKG_CONFIG_PATH",
        "CMAKE_PREFIX_PATH",
    ] {
        println!("cargo::rerun-if-env-changed={var}");
    }

    let choice = env::var("WLGEN_CORE").unwrap_or_default();
    let mut notes = Vec::new();
    let installed = match choice.as_str() {
        "bundled" => None,
        "" | "installed" => find_installed(&wanted, &mut notes),
        other => panic!("WLGEN_CORE={other}: expected `installed` or `bundled`"),
    };
    for note in &notes {
        println!("cargo::warning={note}");
    }

    let libdir = match installed {
        Some(installed) => {
            eprintln!(
                "using the installed core {} in {} (found by {})",
                installed.version,
                installed.libdir.display(),
                installed.found_by
            );
            println!(
                "cargo::rerun-if-changed={}",
                installed.libdir.join("libwlgen_core.a").display()
            );
            installed.libdir
        }
        None if choice == "installed" => {
            panic!("WLGEN_CORE=installed, but no installed core {wanted} was found: {notes:?}")
        }
        None => {
            let root = bundled_sources(&manifest_dir).unwrap_or_else(|| {
                panic!(
                    "no installed wlgen core {wanted} and no bundled sources: install the core \
                     (cmake --install) and set WLGEN_CORE_PREFIX, or run scripts/bundle-core.sh"
                )
            });
            build_bundled(&root, &out_dir)
        }
    };

    println!("cargo::rustc-link-search=native={}", libdir.display());
    println!("cargo::rustc-link-lib=static=wlgen_core");
    println!("cargo::rustc-link-lib=dylib=stdc++");
}
