use super::*;

fn report(problems: &[String]) -> String {
    problems.join("\n")
}

#[test]
fn every_generated_table_matches_the_client_library() {
    let tables = all();
    let mut tally = Tally::default();
    let mut problems = Vec::new();
    for t in &tables {
        compare_c_tables(t.name, t.generated, t.library, &mut tally, &mut problems);
    }
    println!(
        "C tables: {} interfaces, {} messages, {} types entries compared",
        tally.tables, tally.messages, tally.type_entries
    );
    assert!(
        problems.is_empty(),
        "{} differences:\n{}",
        problems.len(),
        report(&problems)
    );
    assert_eq!(tally.tables, tables.len());
    assert!(
        tally.messages > 100 && tally.type_entries > tally.messages,
        "{tally:?}"
    );
}

#[test]
fn every_descriptor_agrees_with_the_client_library() {
    let tables = all();
    let mut tally = Tally::default();
    let mut problems = Vec::new();
    for t in &tables {
        compare_descriptor(t, &mut tally, &mut problems);
    }
    println!(
        "descriptors: {} interfaces, {} messages compared",
        tally.tables, tally.messages
    );
    assert!(
        problems.is_empty(),
        "{} differences:\n{}",
        problems.len(),
        report(&problems)
    );
}

// The comparison itself must notice differences, down to one types entry.
#[test]
fn comparison_reports_differences() {
    let tables = all();
    let by_name = |n: &str| tables.iter().find(|t| t.name == n).unwrap();
    let mut tally = Tally::default();
    let mut problems = Vec::new();
    compare_c_tables(
        "x",
        by_name("wl_pointer").generated,
        by_name("wl_keyboard").library,
        &mut tally,
        &mut problems,
    );
    assert!(
        problems.iter().any(|p| p.contains("name")),
        "{}",
        report(&problems)
    );

    // wl_callback.done with its one argument pointing somewhere.
    struct Wrap<T>(T);
    unsafe impl<T> Sync for Wrap<T> {}
    static TYPES: Wrap<[*const wl_interface; 1]> =
        Wrap([&generated::wl_display_interface as *const wl_interface]);
    static EVENTS: Wrap<[wl_message; 1]> = Wrap([wl_message {
        name: b"done\0".as_ptr() as *const c_char,
        signature: b"u\0".as_ptr() as *const c_char,
        types: TYPES.0.as_ptr(),
    }]);
    let altered = wl_interface {
        events: EVENTS.0.as_ptr(),
        ..*by_name("wl_callback").generated
    };
    let mut problems = Vec::new();
    compare_c_tables(
        "wl_callback",
        &altered,
        by_name("wl_callback").library,
        &mut tally,
        &mut problems,
    );
    assert_eq!(
        problems,
        vec![
            "wl_callback.events[0]: types[0]: generated Some(\"wl_display\"), library None"
                .to_string()
        ]
    );
}

#[repr(C)]
struct DlInfo {
    fname: *const c_char,
    fbase: *mut std::ffi::c_void,
    sname: *const c_char,
    saddr: *mut std::ffi::c_void,
}

extern "C" {
    fn dladdr(addr: *const std::ffi::c_void, info: *mut DlInfo) -> c_int;
}

// Both libraries export the core tables; the comparison is with the client
// library's.
#[test]
fn library_tables_are_the_client_librarys() {
    for t in all() {
        let mut info = DlInfo {
            fname: std::ptr::null(),
            fbase: std::ptr::null_mut(),
            sname: std::ptr::null(),
            saddr: std::ptr::null_mut(),
        };
        let found = unsafe { dladdr(t.library as *const wl_interface as *const _, &mut info) };
        assert_ne!(found, 0, "{}: no shared object", t.name);
        let file = unsafe { text(info.fname) }.unwrap_or_default();
        assert!(
            file.ends_with("libwayland-client.so.0"),
            "{}: from {file}",
            t.name
        );
        let symbol = unsafe { text(info.sname) }.unwrap_or_default();
        assert_eq!(symbol, format!("{}_interface", t.name));
    }
}
