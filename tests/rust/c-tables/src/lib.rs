//! The `wl_interface` tables that wlgen generates for the core protocol,
//! compared with the tables the Wayland C client library exports under the
//! same names, and the backend descriptors checked against the library's
//! tables too.
//!
//! For every table: name, version, request and event counts; for every
//! message: name, signature and, at every signature argument position, the
//! types entry (null, or the name of the interface it points at).
#![allow(non_upper_case_globals, non_camel_case_types, dead_code, unused_unsafe)]

use std::ffi::CStr;
use std::os::raw::{c_char, c_int};

use mernhold::protocol::{wl_interface, wl_message, AllowNull, ArgumentType, Interface};

/// `wlgen interfaces` output for tests/protocols/wayland.xml.
pub mod generated {
    include!(concat!(env!("OUT_DIR"), "/interfaces.rs"));
}

/// `wlgen interfaces` output for tests/fixtures/untyped_new_id.xml.
pub mod untyped_new_id {
    include!(concat!(env!("OUT_DIR"), "/untyped_new_id.rs"));
}

/// One interface: the generated table and descriptor, and the library's table.
pub struct Table {
    pub name: &'static str,
    pub generated: &'static wl_interface,
    pub descriptor: &'static Interface,
    pub library: &'static wl_interface,
}

mod tables {
    use super::Table;
    include!(concat!(env!("OUT_DIR"), "/tables.rs"));
}
pub use tables::all;

/// What a comparison looked at.
#[derive(Debug, Default, Clone, Copy, PartialEq, Eq)]
pub struct Tally {
    pub tables: usize,
    pub messages: usize,
    pub type_entries: usize,
}

unsafe fn text(p: *const c_char) -> Option<String> {
    if p.is_null() {
        None
    } else {
        Some(CStr::from_ptr(p).to_string_lossy().into_owned())
    }
}

unsafe fn message_slice<'a>(ptr: *const wl_message, count: c_int) -> &'a [wl_message] {
    if count <= 0 || ptr.is_null() {
        &[]
    } else {
        std::slice::from_raw_parts(ptr, count as usize)
    }
}

/// The since version and the argument letters of a signature (`?` dropped).
fn split_signature(sig: &str) -> (u32, Vec<char>) {
    let digits: String = sig.chars().take_while(|c| c.is_ascii_digit()).collect();
    let since = if digits.is_empty() {
        1
    } else {
        digits.parse().unwrap()
    };
    let letters = sig[digits.len()..].chars().filter(|&c| c != '?').collect();
    (since, letters)
}

/// The name of the interface a types entry points at, or None for null.
unsafe fn types_entry(message: &wl_message, index: usize) -> Option<String> {
    let entry = *message.types.add(index);
    if entry.is_null() {
        None
    } else {
        Some(text((*entry).name).unwrap_or_else(|| "<unnamed>".into()))
    }
}

/// Compares two `wl_interface` tables field by field; every difference is
/// pushed to `problems`, prefixed with `what`.
pub fn compare_c_tables(
    what: &str,
    generated: &wl_interface,
    library: &wl_interface,
    tally: &mut Tally,
    problems: &mut Vec<String>,
) {
    tally.tables += 1;
    unsafe {
        let mut check = |field: &str, g: String, l: String| {
            if g != l {
                problems.push(format!("{what}: {field}: generated {g}, library {l}"));
            }
        };
        check(
            "name",
            format!("{:?}", text(generated.name)),
            format!("{:?}", text(library.name)),
        );
        check(
            "version",
            generated.version.to_string(),
            library.version.to_string(),
        );
        check(
            "request_count",
            generated.request_count.to_string(),
            library.request_count.to_string(),
        );
        check(
            "event_count",
            generated.event_count.to_string(),
            library.event_count.to_string(),
        );
        let directions = [
            (
                "requests",
                generated.requests,
                generated.request_count,
                library.requests,
                library.request_count,
            ),
            (
                "events",
                generated.events,
                generated.event_count,
                library.events,
                library.event_count,
            ),
        ];
        for (dir, gp, gc, lp, lc) in directions {
            if gc > 0 && gp.is_null() {
                problems.push(format!("{what}: {dir}: null table for {gc} messages"));
                continue;
            }
            let (gm, lm) = (message_slice(gp, gc), message_slice(lp, lc));
            for (i, (g, l)) in gm.iter().zip(lm).enumerate() {
                tally.messages += 1;
                let at = format!("{what}.{dir}[{i}]");
                let (gname, lname) = (text(g.name), text(l.name));
                let (gsig, lsig) = (
                    text(g.signature).unwrap_or_default(),
                    text(l.signature).unwrap_or_default(),
                );
                if gname != lname {
                    problems.push(format!(
                        "{at}: name: generated {gname:?}, library {lname:?}"
                    ));
                }
                if gsig != lsig {
                    problems.push(format!(
                        "{at}: signature: generated {gsig:?}, library {lsig:?}"
                    ));
                    continue;
                }
                let positions = split_signature(&gsig).1.len();
                if positions > 0 && g.types.is_null() {
                    problems.push(format!("{at}: null types array"));
                    continue;
                }
                for k in 0..positions {
                    tally.type_entries += 1;
                    let (ge, le) = (types_entry(g, k), types_entry(l, k));
                    if ge != le {
                        problems.push(format!(
                            "{at}: types[{k}]: generated {ge:?}, library {le:?}"
                        ));
                    }
                }
            }
        }
    }
}

fn letters_of(signature: &[ArgumentType]) -> String {
    let null = |a: &AllowNull| if *a == AllowNull::Yes { "?" } else { "" };
    signature
        .iter()
        .map(|t| match t {
            ArgumentType::Int => "i".to_string(),
            ArgumentType::Uint => "u".into(),
            ArgumentType::Fixed => "f".into(),
            ArgumentType::Str(a) => format!("{}s", null(a)),
            ArgumentType::Object(a) => format!("{}o", null(a)),
            ArgumentType::NewId => "n".into(),
            ArgumentType::Array => "a".into(),
            ArgumentType::Fd => "h".into(),
        })
        .collect()
}

/// Checks a backend descriptor against the library's table: names, version,
/// counts, since and signature of every message, the created interface (the
/// first new_id position) and the interfaces of the object arguments.
pub fn compare_descriptor(table: &Table, tally: &mut Tally, problems: &mut Vec<String>) {
    let d = table.descriptor;
    let l = table.library;
    let what = table.name;
    tally.tables += 1;
    if d.name != table.name {
        problems.push(format!("{what}: descriptor name {}", d.name));
    }
    if d.version as c_int != l.version {
        problems.push(format!(
            "{what}: descriptor version {}, library {}",
            d.version, l.version
        ));
    }
    match d.c_ptr {
        Some(p) if std::ptr::eq(p, table.generated) => {}
        _ => problems.push(format!(
            "{what}: c_ptr does not point at the generated table"
        )),
    }
    unsafe {
        for (dir, descs, lp, lc) in [
            ("requests", d.requests, l.requests, l.request_count),
            ("events", d.events, l.events, l.event_count),
        ] {
            let lm = message_slice(lp, lc);
            if descs.len() != lm.len() {
                problems.push(format!(
                    "{what}.{dir}: {} descriptors, library {}",
                    descs.len(),
                    lm.len()
                ));
            }
            for (i, (desc, lib)) in descs.iter().zip(lm).enumerate() {
                tally.messages += 1;
                let at = format!("{what}.{dir}[{i}] descriptor");
                let lsig = text(lib.signature).unwrap_or_default();
                let (since, letters) = split_signature(&lsig);
                if Some(desc.name.to_string()) != text(lib.name) {
                    problems.push(format!(
                        "{at}: name {}, library {:?}",
                        desc.name,
                        text(lib.name)
                    ));
                }
                if desc.since != since {
                    problems.push(format!("{at}: since {}, library {since}", desc.since));
                }
                let lib_letters: String = lsig
                    .trim_start_matches(|c: char| c.is_ascii_digit())
                    .to_string();
                if letters_of(desc.signature) != lib_letters {
                    problems.push(format!(
                        "{at}: signature {:?}, library {lsig:?}",
                        desc.signature
                    ));
                    continue;
                }
                let child = letters
                    .iter()
                    .position(|&c| c == 'n')
                    .and_then(|k| types_entry(lib, k));
                if desc.child_interface.map(|i| i.name.to_string()) != child {
                    problems.push(format!(
                        "{at}: child_interface {:?}, library {child:?}",
                        desc.child_interface.map(|i| i.name)
                    ));
                }
                let objects: Vec<String> = letters
                    .iter()
                    .enumerate()
                    .filter(|(_, &c)| c == 'o')
                    .map(|(k, _)| {
                        types_entry(lib, k)
                            .unwrap_or_else(|| mernhold::protocol::ANONYMOUS_INTERFACE.name.into())
                    })
                    .collect();
                let named: Vec<String> = desc
                    .arg_interfaces
                    .iter()
                    .map(|i| i.name.to_string())
                    .collect();
                tally.type_entries += letters.len();
                if named != objects {
                    problems.push(format!(
                        "{at}: arg_interfaces {named:?}, library {objects:?}"
                    ));
                }
            }
        }
    }
}

#[cfg(test)]
mod tests;
#[cfg(test)]
mod untyped_tests;
