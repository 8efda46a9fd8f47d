//! Runs the wlgen CLI over every protocol file in tests/protocols and
//! tests/fixtures and lays the outputs out the way a user crate places the
//! three macro outputs: per protocol a module of descriptor statics, a client
//! module and a server module, each protocol's modules seeing the interfaces
//! it refers to from other protocols (the core protocol first).
//!
//! The CLI is $WLGEN, or build/wlgen of the repository. A protocol in
//! tests/protocols on which the CLI stops fails the build. Fixtures include
//! deliberately broken files: where the CLI stops on a fixture, that output
//! is left out with a warning (the whole fixture when the descriptors stop,
//! the client or server side alone otherwise), and the fixtures listed in
//! exclude.txt are left out altogether.
//!
//! For every protocol whose three outputs are all non-empty the build sets
//! `cfg(wlgen_has = "<module>")`, so that tests of generated code can wait
//! for the generators.

use std::collections::BTreeMap;
use std::env;
use std::fmt::Write as _;
use std::fs;
use std::path::{Path, PathBuf};
use std::process::Command;

const MODES: [&str; 3] = ["interfaces", "client", "server"];
const CORE: &str = "wayland";

struct Protocol {
    /// Module name: the file stem with every non-identifier character made `_`.
    module: String,
    path: PathBuf,
    fixture: bool,
    /// Interfaces the file defines, in file order.
    defines: Vec<String>,
    /// Interfaces the file names in `interface` attributes and in
    /// `iface.enum` references, in first-seen order.
    references: Vec<String>,
    /// Output file per mode; `None` where the CLI stopped.
    outputs: [Option<PathBuf>; 3],
    /// Per mode, whether the output has any code.
    nonempty: [bool; 3],
}

impl Protocol {
    fn complete(&self) -> bool {
        self.nonempty.iter().all(|&n| n)
    }
}

fn main() {
    let manifest = PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").expect("CARGO_MANIFEST_DIR"));
    let out_dir = PathBuf::from(env::var_os("OUT_DIR").expect("OUT_DIR"));
    let tests_dir = manifest.join("../..");
    let wlgen = env::var_os("WLGEN")
        .map(PathBuf::from)
        .unwrap_or_else(|| manifest.join("../../../build/wlgen"));
    let wlgen = absolute(&wlgen);

    println!("cargo::rerun-if-env-changed=WLGEN");
    println!("cargo::rerun-if-changed={}", wlgen.display());
    println!("cargo::rerun-if-changed={}", manifest.join("exclude.txt").display());
    println!("cargo::rustc-check-cfg=cfg(wlgen_has, values(any()))");

    let excluded = read_exclusions(&manifest.join("exclude.txt"));
    let mut protocols = Vec::new();
    for (dir, fixture) in [("protocols", false), ("fixtures", true)] {
        let dir = absolute(&tests_dir.join(dir));
        println!("cargo::rerun-if-changed={}", dir.display());
        for path in xml_files(&dir) {
            println!("cargo::rerun-if-changed={}", path.display());
            let name = path.file_name().unwrap().to_string_lossy().into_owned();
            if fixture && excluded.contains(&name) {
                continue;
            }
            protocols.push(scan(path, fixture, &protocols));
        }
    }

    let mut skipped = Vec::new();
    protocols.retain_mut(|protocol| {
        for message in generate(&wlgen, protocol, &out_dir) {
            if !protocol.fixture {
                panic!("wlgen failed on {}: {message}", protocol.path.display());
            }
            println!("cargo::warning=leaving out of fixture {}: {message}", protocol.path.display());
            skipped.push((protocol.module.clone(), message));
        }
        protocol.outputs[0].is_some()
    });

    for protocol in protocols.iter().filter(|p| p.complete()) {
        println!("cargo::rustc-cfg=wlgen_has=\"{}\"", protocol.module);
    }
    let modules = module_tree(&protocols, &skipped);
    fs::write(out_dir.join("modules.rs"), modules).expect("write modules.rs");
}

fn absolute(path: &Path) -> PathBuf {
    fs::canonicalize(path).unwrap_or_else(|_| path.to_path_buf())
}

fn read_exclusions(path: &Path) -> Vec<String> {
    let text = fs::read_to_string(path).unwrap_or_default();
    text.lines()
        .map(str::trim)
        .filter(|line| !line.is_empty() && !line.starts_with('#'))
        .map(str::to_owned)
        .collect()
}

fn xml_files(dir: &Path) -> Vec<PathBuf> {
    let Ok(entries) = fs::read_dir(dir) else { return Vec::new() };
    let mut files: Vec<PathBuf> = entries
        .filter_map(|entry| entry.ok().map(|e| e.path()))
        .filter(|path| path.extension().is_some_and(|ext| ext == "xml"))
        .collect();
    files.sort();
    files
}

fn module_name(path: &Path, taken: &[Protocol]) -> String {
    let stem = path.file_stem().unwrap().to_string_lossy();
    let mut name: String = stem.chars().map(|c| if c.is_ascii_alphanumeric() { c } else { '_' }).collect();
    if name.is_empty() || name.starts_with(|c: char| c.is_ascii_digit()) {
        name.insert_str(0, "p_");
    }
    while taken.iter().any(|p| p.module == name) || matches!(name.as_str(), "client" | "server" | "protocols") {
        name.push_str("_fixture");
    }
    name
}

/// Reads the interface names a file defines and refers to. A light scan of
/// the tags is enough: the generator itself reads the file properly, and a
/// file it cannot read never reaches the module tree.
fn scan(path: PathBuf, fixture: bool, taken: &[Protocol]) -> Protocol {
    let text = fs::read_to_string(&path).unwrap_or_default();
    let mut defines = Vec::new();
    let mut references: Vec<String> = Vec::new();
    let mut rest = text.as_str();
    while let Some(start) = rest.find('<') {
        rest = &rest[start + 1..];
        if let Some(comment) = rest.strip_prefix("!--") {
            rest = comment.find("-->").map_or("", |end| &comment[end + 3..]);
            continue;
        }
        let end = rest.find('>').unwrap_or(rest.len());
        let tag = &rest[..end];
        rest = &rest[end..];
        let element = tag.split(|c: char| c.is_whitespace() || c == '/').next().unwrap_or("");
        for (name, value) in attributes(tag) {
            let referenced = match (element, name) {
                ("interface", "name") => {
                    defines.push(value.to_owned());
                    None
                }
                (_, "interface") => Some(value),
                (_, "enum") => value.split_once('.').map(|(iface, _)| iface),
                _ => None,
            };
            if let Some(iface) = referenced {
                if !references.iter().any(|r| r == iface) {
                    references.push(iface.to_owned());
                }
            }
        }
    }
    let module = module_name(&path, taken);
    Protocol { module, path, fixture, defines, references, outputs: [None, None, None], nonempty: [false; 3] }
}

/// The `name="value"` pairs of one tag (either quote).
fn attributes(tag: &str) -> Vec<(&str, &str)> {
    let mut pairs = Vec::new();
    let mut rest = tag;
    while let Some(eq) = rest.find('=') {
        let name = rest[..eq].trim().rsplit(char::is_whitespace).next().unwrap_or("");
        let after = rest[eq + 1..].trim_start();
        let Some(quote) = after.chars().next().filter(|c| *c == '"' || *c == '\'') else { break };
        let Some(len) = after[1..].find(quote) else { break };
        pairs.push((name, &after[1..1 + len]));
        rest = &after[len + 2..];
    }
    pairs
}

/// Runs the three modes; gives the messages of the modes that stopped.
fn generate(wlgen: &Path, protocol: &mut Protocol, out_dir: &Path) -> Vec<String> {
    let mut failures = Vec::new();
    for (index, mode) in MODES.into_iter().enumerate() {
        let output = Command::new(wlgen)
            .arg(mode)
            .arg(&protocol.path)
            .output()
            .unwrap_or_else(|e| panic!("cannot run {}: {e} (build the wlgen target or set WLGEN)", wlgen.display()));
        if !output.status.success() {
            let stderr = String::from_utf8_lossy(&output.stderr);
            failures.push(format!("`wlgen {mode}` exited with {}: {}", output.status, stderr.trim()));
            continue;
        }
        protocol.nonempty[index] = !output.stdout.iter().all(u8::is_ascii_whitespace);
        let file = out_dir.join(format!("{}.{mode}.rs", protocol.module));
        fs::write(&file, &output.stdout).expect("write generated code");
        protocol.outputs[index] = Some(file);
    }
    failures
}

/// Where each referenced interface comes from: the core protocol when it
/// defines the name, otherwise the first other protocol that does.
fn providers(protocols: &[Protocol]) -> BTreeMap<&str, &Protocol> {
    let mut map = BTreeMap::new();
    let core_first = protocols.iter().filter(|p| p.module == CORE).chain(protocols.iter().filter(|p| p.module != CORE));
    for protocol in core_first {
        for name in &protocol.defines {
            map.entry(name.as_str()).or_insert(protocol);
        }
    }
    map
}

fn upper_static(iface: &str) -> String {
    format!("{}_INTERFACE", iface.to_ascii_uppercase())
}

fn module_tree(protocols: &[Protocol], skipped: &[(String, String)]) -> String {
    let providers = providers(protocols);
    // Per protocol, the referenced interfaces it does not define, with the
    // protocol that provides each.
    let imports: Vec<Vec<(&str, &Protocol)>> = protocols
        .iter()
        .map(|p| {
            p.references
                .iter()
                .filter(|r| !p.defines.contains(r))
                .filter_map(|r| providers.get(r.as_str()).map(|m| (r.as_str(), *m)))
                .collect()
        })
        .collect();
    let lints = "#[allow(non_upper_case_globals, non_camel_case_types, unused_unsafe, unused_imports, \
                 unused_variables, unused_mut, unused_parens, irrefutable_let_patterns, non_snake_case, dead_code)]";

    let mut s = String::new();
    writeln!(s, "{lints}\npub mod protocols {{").unwrap();
    for (p, imports) in protocols.iter().zip(&imports) {
        writeln!(s, "    pub mod {} {{", p.module).unwrap();
        // Names are imported only from outputs that have code, so that the
        // tree also builds while the generators emit nothing.
        for (iface, provider) in imports.iter().filter(|(_, p)| p.nonempty[0]) {
            let provider = &provider.module;
            writeln!(s, "        pub use super::{provider}::{{{}, {iface}_interface}};", upper_static(iface)).unwrap();
        }
        writeln!(s, "        include!({:?});\n    }}", p.outputs[0].as_ref().unwrap()).unwrap();
    }
    writeln!(s, "}}").unwrap();

    for (side, runtime, index) in [("client", "quorlin", 1), ("server", "tavisk", 2)] {
        writeln!(s, "{lints}\npub mod {side} {{").unwrap();
        for (p, imports) in protocols.iter().zip(&imports) {
            let Some(output) = &p.outputs[index] else { continue };
            writeln!(s, "    pub mod {} {{\n        use {runtime};", p.module).unwrap();
            writeln!(s, "        pub use crate::protocols::{}::*;", p.module).unwrap();
            for (iface, provider) in imports.iter().filter(|(_, p)| p.nonempty[index]) {
                // The server side has no module for the display.
                if side == "server" && *iface == "wl_display" {
                    continue;
                }
                let provider = &provider.module;
                writeln!(s, "        pub use super::{provider}::{iface};").unwrap();
            }
            writeln!(s, "        include!({output:?});\n    }}").unwrap();
        }
        writeln!(s, "}}").unwrap();
    }

    writeln!(s, "/// Fixture outputs left out because the CLI stopped, with its message.").unwrap();
    writeln!(s, "pub const SKIPPED_FIXTURES: &[(&str, &str)] = &[").unwrap();
    for (module, message) in skipped {
        writeln!(s, "    ({module:?}, {message:?}),").unwrap();
    }
    writeln!(s, "];").unwrap();
    writeln!(s, "/// The protocols compiled, by module name.").unwrap();
    let names: Vec<String> = protocols.iter().map(|p| format!("{:?}", p.module)).collect();
    writeln!(s, "pub const COMPILED: &[&str] = &[{}];", names.join(", ")).unwrap();
    s
}
