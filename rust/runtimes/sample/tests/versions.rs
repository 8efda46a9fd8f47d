// A global asked for above the version its protocol file gives is a bug of
// the program: never lowered without a word. The log's sink belongs to the
// process, so this file keeps it to itself.

use std::sync::{Arc, Mutex};

use mernhold::log::{self, Kind, Record};
use sample::server::foo_item as s_item;
use tavisk::{DataInit, DisplayHandle, New};

struct Server;

impl tavisk::GlobalDispatch<s_item::FooItem, ()> for Server {
    fn bind(_: &mut Self, _: &DisplayHandle, _: &tavisk::Client, resource: New<s_item::FooItem>, _: &(), init: &mut DataInit<'_, Self>) {
        init.init(resource, ());
    }
}

tavisk::ignore_requests!(Server: s_item::FooItem);

#[test]
fn versions_outside_the_protocol_file_are_refused_aloud() {
    let lines: Arc<Mutex<Vec<String>>> = Arc::default();
    let sink = lines.clone();
    log::set_sink(Some(Arc::new(move |r: &Record<'_>| {
        if r.kind == Kind::Message {
            sink.lock().unwrap().push(r.to_string());
        }
    })));
    let display = tavisk::Display::<Server>::new().unwrap();
    let dh = display.handle();
    // foo_item has version 3 in its file.
    for version in [1, 3] {
        let global = dh.create_global::<Server, s_item::FooItem, ()>(version, ());
        assert_eq!(dh.backend_handle().global_info(global).unwrap().version, version);
    }
    for (version, announced) in [(4, 3), (0, 1)] {
        let made = std::panic::catch_unwind(|| dh.create_global::<Server, s_item::FooItem, ()>(version, ()));
        let said = lines.lock().unwrap().pop().expect("a line in the log");
        let want = format!("server: create_global: foo_item version {version} asked for, but its protocol file gives version 3");
        assert!(said.starts_with(&want), "{said}");
        match made {
            // Debug builds stop at the bug, with the same words.
            Err(panic) if cfg!(debug_assertions) => {
                let text = panic.downcast_ref::<String>().cloned().unwrap_or_default();
                assert!(text.starts_with(&want["server: ".len()..]), "{text}");
            }
            Ok(global) if !cfg!(debug_assertions) => {
                assert_eq!(dh.backend_handle().global_info(global).unwrap().version, announced);
            }
            Ok(_) => panic!("a debug build made a global of version {version}"),
            Err(_) => panic!("a release build panicked for version {version}"),
        }
    }
    log::set_sink(None);
}
