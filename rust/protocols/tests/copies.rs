//! The protocol files in protocols/ are the installed wayland-protocols
//! package's own (found through pkg-config), all of them, each with its
//! cargo feature; the core protocol is the repository's.

use std::collections::BTreeMap;
use std::path::{Path, PathBuf};

/// Relative path → contents of every `.xml` file under `dir`.
fn xml_files(dir: &Path) -> BTreeMap<PathBuf, Vec<u8>> {
    let mut files = BTreeMap::new();
    let mut dirs = vec![dir.to_path_buf()];
    while let Some(at) = dirs.pop() {
        for entry in std::fs::read_dir(&at).unwrap_or_else(|e| panic!("{}: {e}", at.display())) {
            let path = entry.unwrap().path();
            if path.is_dir() {
                dirs.push(path);
            } else if path.extension().is_some_and(|e| e == "xml") {
                files.insert(path.strip_prefix(dir).unwrap().to_path_buf(), std::fs::read(&path).unwrap());
            }
        }
    }
    files
}

#[test]
fn copies_match_the_installed_package_and_have_features() {
    let out = std::process::Command::new("pkg-config")
        .args(["--variable=pkgdatadir", "wayland-protocols"])
        .output()
        .expect("pkg-config (scripts/setup installs it)");
    assert!(out.status.success(), "wayland-protocols is not installed (scripts/setup installs it)");
    let installed = PathBuf::from(String::from_utf8(out.stdout).unwrap().trim());
    let root = Path::new(env!("CARGO_MANIFEST_DIR"));
    let mut copies = xml_files(&root.join("protocols"));
    let core = copies.remove(Path::new("wayland.xml")).expect("protocols/wayland.xml");
    assert!(core == std::fs::read(root.join("../../tests/protocols/wayland.xml")).unwrap(), "wayland.xml differs from tests/protocols/wayland.xml");

    let theirs = xml_files(&installed);
    let names = |m: &BTreeMap<PathBuf, Vec<u8>>| m.keys().cloned().collect::<Vec<_>>();
    assert_eq!(names(&copies), names(&theirs), "the copies are not the files of {}", installed.display());
    for (path, bytes) in &copies {
        assert!(*bytes == theirs[path], "{} differs from the installed file", path.display());
    }

    let manifest = std::fs::read_to_string(root.join("Cargo.toml")).unwrap();
    let all = manifest.split("all = [").nth(1).and_then(|rest| rest.split(']').next()).expect("an `all` feature");
    for path in copies.keys() {
        let stem = path.file_stem().unwrap().to_str().unwrap();
        assert!(manifest.lines().any(|l| l.starts_with(&format!("{stem} = ["))), "no feature {stem}");
        assert!(all.contains(&format!("\"{stem}\"")), "`all` lacks {stem}");
        let lib = std::fs::read_to_string(root.join("src/lib.rs")).unwrap();
        assert!(lib.contains(&format!("\"protocols/{}\"", path.display())), "src/lib.rs has no module for {}", path.display());
    }

    // A protocol that names another extension's interfaces turns on that
    // extension's feature: with `all` on, a missing one would not show.
    let core_names = attribute_values(&core, "<interface name=\"");
    let defined: Vec<(String, Vec<String>)> = copies
        .iter()
        .map(|(path, bytes)| (path.file_stem().unwrap().to_str().unwrap().to_string(), attribute_values(bytes, "<interface name=\"")))
        .collect();
    for (path, bytes) in &copies {
        let stem = path.file_stem().unwrap().to_str().unwrap();
        let own = attribute_values(bytes, "<interface name=\"");
        let line = manifest.lines().find(|l| l.starts_with(&format!("{stem} = ["))).unwrap();
        for name in attribute_values(bytes, " interface=\"") {
            if own.contains(&name) || core_names.contains(&name) {
                continue;
            }
            let (other, _) = defined
                .iter()
                .find(|(other, names)| other != stem && names.contains(&name))
                .unwrap_or_else(|| panic!("{stem} names {name}, which no protocol defines"));
            assert!(line.contains(&format!("\"{other}\"")), "{stem} uses {name} of {other}, but its feature does not turn {other} on");
        }
    }
}

/// The values of the attribute that `prefix` (ending in `="`) begins.
fn attribute_values(xml: &[u8], prefix: &str) -> Vec<String> {
    let text = String::from_utf8_lossy(xml);
    text.split(prefix).skip(1).filter_map(|rest| rest.split('"').next()).map(str::to_string).collect()
}
