//! Many clients one after another leave nothing behind: descriptors are
//! counted in /proc/self/fd, so this file holds one test only (tests of one
//! binary run side by side).

use wlgen_interop_server_test::cclient::{CClient, Proxy};
use wlgen_interop_server_test::server::{ClientInfo, Server};
use wlgen_interop_server_test::{bounded, open_fds, Values};

/// Resident memory of this process, in KiB.
fn rss_kib() -> usize {
    let status = std::fs::read_to_string("/proc/self/status").unwrap();
    let line = status.lines().find(|l| l.starts_with("VmRSS:")).unwrap();
    line.split_whitespace().nth(1).unwrap().parse().unwrap()
}

#[test]
fn a_thousand_connections_leave_no_descriptor_or_memory_behind() {
    bounded(std::time::Duration::from_secs(300), || {
        let server = Server::start();
        let cycle = |server: &Server| {
            let (_, stream) = server.connect(ClientInfo::default());
            let c = CClient::connect(stream);
            c.roundtrip().unwrap();
            let peer = c.bind_peer(3);
            let child = c.make_child(peer, 1);
            c.spawn(peer, 2);
            c.hello(child, 3);
            c.send_all(peer, &Values {
                i: 1, u: 2, f: 3, s: "s".into(), ns: None, o: c.id(peer), no: 0, a: vec![1; 100], h: vec![2; 100],
            }, peer, Proxy::NULL);
            c.roundtrip().unwrap();
            // The test's own records are not what is measured.
            let mut seen = server.seen();
            seen.values.clear();
            seen.destroyed.clear();
            seen.binds.clear();
            seen.children.clear();
        };
        let settle = |server: &Server| {
            server.wait_for("every client gone", |_| server.dh.backend_handle().client_ids().is_empty());
        };
        // Warm up: allocations that stay (thread buffers, the C library's
        // log handler, the test's records) happen here.
        for _ in 0..100 {
            cycle(&server);
        }
        settle(&server);
        let (fds, rss) = (open_fds(), rss_kib());
        for _ in 0..1000 {
            cycle(&server);
        }
        settle(&server);
        let (fds_after, rss_after) = (open_fds(), rss_kib());
        assert_eq!(fds_after, fds, "descriptors open before and after 1000 connections");
        // A few hundred bytes a connection would show as 300 KiB and more.
        assert!(rss_after < rss + 256, "resident memory grew from {rss} KiB to {rss_after} KiB");
        eprintln!("1000 connections: {fds} -> {fds_after} descriptors, {rss} -> {rss_after} KiB resident");
    });
}
