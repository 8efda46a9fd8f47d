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

#[test]
fn events_sent_from_another_thread_arrive_in_order() {
    bounded(std::time::Duration::from_secs(120), || {
        let server = Server::start();
        let (_, stream) = server.connect(ClientInfo::default());
        let c = CClient::connect(stream);
        c.roundtrip().unwrap();
        let peer = c.bind_peer(3);
        let child = c.make_child(peer, 0);
        c.roundtrip().unwrap();
        let resource = server.seen().children[0].clone();
        // This thread sends while the server's thread dispatches and flushes
        // (the client's round trips keep it busy).
        let sender = std::thread::spawn(move || {
            for tag in 0..REQUESTS {
                resource.ping(tag, Vec::new());
            }
        });
        let mut tags = Vec::new();
        while tags.len() < REQUESTS as usize {
            c.roundtrip().unwrap();
            tags.extend(c.take_events().into_iter().filter_map(|e| match e {
                Event::Ping { on, tag, .. } if on == c.id(child) => Some(tag),
                _ => None,
            }));
        }
        sender.join().unwrap();
        assert_eq!(tags, (0..REQUESTS).collect::<Vec<_>>());
    });
}
