//! Generates the interface tables of the core protocol and of the
//! untyped_new_id fixture with the wlgen CLI (named by $WLGEN) and, from the
//! core protocol file itself, the list of tables to compare: for every
//! interface the generated statics and the C client library's exported
//! `<iface>_interface` symbol.

use std::env;
use std::fmt::Write as _;
use std::fs;
use std::path::PathBuf;
use std::process::Command;

// Linked by path: only the runtime packages are installed, which ship no
// unversioned .so link. Both libraries export the core tables; the client
// library comes first, so its tables are the ones the extern statics see.
const CLIENT_LIBRARY: &str = "/usr/lib/x86_64-linux-gnu/libwayland-client.so.0";
const SERVER_LIBRARY: &str = "/usr/lib/x86_64-linux-gnu/libwayland-server.so.0";

/// The `name` attribute of every `<interface` element, in file order.
fn interface_names(xml: &str) -> Vec<String> {
    let mut names = Vec::new();
    let mut rest = xml;
    while let Some(at) = rest.find("<interface") {
        rest = &rest[at + "<interface".len()..];
        if !rest.starts_with(|c: char| c.is_whitespace()) {
            continue;
        }
        let tag_end = rest.find('>').expect("unterminated interface tag");
        let tag = &rest[..tag_end];
        let start = tag.find("name=\"").expect("interface without a name") + "name=\"".len();
        let len = tag[start..].find('"').expect("unterminated name attribute");
        names.push(tag[start..start + len].to_string());
    }
    names
}

fn main() {
    let manifest = PathBuf::from(env::var("CARGO_MANIFEST_DIR").unwrap());
    let out_dir = PathBuf::from(env::var("OUT_DIR").unwrap());
    let xml = manifest.join("../../protocols/wayland.xml");
    let wlgen =
        env::var("WLGEN").expect("WLGEN must name the wlgen binary (run via tests/cargo.sh)");
    println!("cargo:rerun-if-env-changed=WLGEN");
    println!("cargo:rerun-if-changed={wlgen}");
    println!("cargo:rerun-if-changed={}", xml.display());

    let untyped = manifest.join("../../fixtures/untyped_new_id.xml");
    println!("cargo:rerun-if-changed={}", untyped.display());
    for (input, output) in [(&xml, "interfaces.rs"), (&untyped, "untyped_new_id.rs")] {
        let status = Command::new(&wlgen)
            .arg("interfaces")
            .arg(input)
            .arg("-o")
            .arg(out_dir.join(output))
            .status()
            .expect("cannot run wlgen");
        assert!(
            status.success(),
            "wlgen interfaces {} failed: {status}",
            input.display()
        );
    }

    let names = interface_names(&fs::read_to_string(&xml).unwrap());
    assert!(
        !names.is_empty(),
        "no interfaces found in {}",
        xml.display()
    );
    let mut tables = String::from("extern \"C\" {\n");
    for name in &names {
        let _ = writeln!(
            tables,
            "    #[link_name = \"{name}_interface\"]\n    static c_{name}: mernhold::protocol::wl_interface;"
        );
    }
    tables.push_str("}\n\n/// Every interface of the protocol file, in file order.\npub fn all() -> Vec<Table> {\n    vec![\n");
    for name in &names {
        let upper = name.to_ascii_uppercase();
        let _ = writeln!(
            tables,
            "        Table {{ name: \"{name}\", generated: &crate::generated::{name}_interface, \
             descriptor: &crate::generated::{upper}_INTERFACE, library: unsafe {{ &c_{name} }} }},"
        );
    }
    tables.push_str("    ]\n}\n");
    fs::write(out_dir.join("tables.rs"), tables).unwrap();

    println!("cargo:rustc-link-arg={CLIENT_LIBRARY}");
    println!("cargo:rustc-link-arg={SERVER_LIBRARY}");
}
