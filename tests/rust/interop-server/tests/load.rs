//! Many clients at once: every request answered, in order.

use std::sync::Arc;

use wlgen_interop_server_test::cclient::{CClient, Event};
use wlgen_interop_server_test::server::{ClientInfo, Server};
use wlgen_interop_server_test::bounded;

const CLIENTS: usize = 50;
const REQUESTS: u32 = 10_000;

#[test]
fn fifty_clients_ten_thousand_requests_each() {
    bounded(std::time::Duration::from_secs(300), || {
        let server = Arc::new(Server::start());
        let threads: Vec<_> = (0..CLIENTS)
            .map(|n| {
                let server = server.clone();
                std::thread::spawn(move || {
                    let (_, stream) = server.connect(ClientInfo::default());
                    let c = CClient::connect(stream);
                    c.roundtrip().unwrap();
                    let peer = c.bind_peer(3);
                    let child = c.make_child(peer, n as u32);
                    for tag in 0..REQUESTS {
                        c.hello(child, tag);
                        // The C library's buffer is small: flush as it fills
                        // (the answers are read by the round trip below).
                        if tag % 256 == 255 {
                            c.flush();
                        }
                    }
                    c.roundtrip().unwrap();
                    let tags: Vec<u32> = c
                        .take_events()
                        .into_iter()
                        .filter_map(|e| match e {
                            Event::Ping { tag, .. } => Some(tag),
                            _ => None,
                        })
                        .collect();
                    assert_eq!(tags, (0..REQUESTS).collect::<Vec<_>>(), "client {n}: answers in order, none lost");
                })
            })
            .collect();
        for t in threads {
            t.join().expect("client thread");
        }
        assert_eq!(server.seen().hellos, CLIENTS as u64 * u64::from(REQUESTS));
    });
}
