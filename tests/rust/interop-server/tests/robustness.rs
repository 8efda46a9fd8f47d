//! Clients that misbehave: malformed bytes, unknown objects and opcodes,
//! bad new ids, missing descriptors, random noise, a client gone in the
//! middle of a message, one that never reads. Each ends with that client
//! alone; a C client connected all along keeps being served.

use std::os::unix::net::UnixStream;
use std::sync::Arc;
use std::time::Duration;

use tavisk::DisconnectReason;
use wlgen_interop_server_test::cclient::{CClient, Event};
use wlgen_interop_server_test::raw::{self, bind_peer, message, read_until_closed, send, string};
use wlgen_interop_server_test::server::{ClientInfo, Server};
use wlgen_interop_server_test::{bounded, LIMIT};

const READ_LIMIT: Duration = Duration::from_secs(10);

/// A C client that checks, each time, that it is still served.
struct Bystander {
    c: CClient,
    child: wlgen_interop_server_test::cclient::Proxy,
    tag: u32,
}

impl Bystander {
    fn new(server: &Server) -> Bystander {
        let (_, stream) = server.connect(ClientInfo::default());
        let c = CClient::connect(stream);
        c.roundtrip().unwrap();
        let peer = c.bind_peer(3);
        let child = c.make_child(peer, 0);
        c.roundtrip().unwrap();
        Bystander { c, child, tag: 0 }
    }

    fn still_served(&mut self, after: &str) {
        self.tag += 1;
        self.c.hello(self.child, self.tag);
        self.c.roundtrip().unwrap_or_else(|e| panic!("bystander lost after {after}: error {e}"));
        let ping = Event::Ping { on: self.c.id(self.child), tag: self.tag, payload: 0 };
        assert!(self.c.take_events().contains(&ping), "bystander not answered after {after}");
    }
}

fn raw_client(server: &Server) -> (Arc<ClientInfo>, UnixStream) {
    let info = Arc::new(ClientInfo::default());
    let (_, stream) = server.dh.insert_client_pair(info.clone()).unwrap();
    (info, stream)
}

/// How the C server library answers a case of
/// `malformed_messages_end_that_client_with_an_error` where it differs.
#[cfg(feature = "c-backend")]
enum CAnswer {
    Same,
    /// An error on another object.
    Error(u32, u32),
    /// No error: the client stays (it is not read further for a header
    /// above 4096 bytes, which the library waits to complete forever).
    Accepted,
}

#[cfg(feature = "c-backend")]
fn c_library_answer(what: &str) -> CAnswer {
    match what {
        // It reports an unknown opcode about the display, not the object.
        "unknown opcode" => CAnswer::Error(1, 1),
        // It reads a string up to its first NUL: the request reaches the
        // server, whose code answers `fail` with an error of code 1.
        "string with a NUL inside" => CAnswer::Error(3, 1),
        "size above 4096" | "bytes after the last argument" => CAnswer::Accepted,
        _ => CAnswer::Same,
    }
}

#[test]
fn malformed_messages_end_that_client_with_an_error() {
    // (what, bytes after get_registry + bind of is_peer as id 3, object and
    // code of the error expected)
    let mut header_only = Vec::new();
    header_only.extend_from_slice(&3u32.to_ne_bytes());
    let cases: Vec<(&str, Vec<u8>, u32, u32)> = vec![
        ("size below the header", [header_only.clone(), (4u32 << 16).to_ne_bytes().to_vec()].concat(), 1, 1),
        ("size not a multiple of 4", [header_only.clone(), (10u32 << 16).to_ne_bytes().to_vec(), vec![0; 4]].concat(), 1, 1),
        ("size above 4096", [header_only.clone(), (4100u32 << 16).to_ne_bytes().to_vec()].concat(), 1, 1),
        ("unknown object", message(50, 0, &[]), 1, 0),
        ("unknown opcode", message(3, 9, &[]), 3, 1),
        ("unknown opcode of the display", message(1, 5, &[]), 1, 1),
        ("string without its NUL", message(3, 3, &[0, 1, 3, u32::from_ne_bytes(*b"abcd")]), 1, 1),
        ("string with a NUL inside", message(3, 3, &[0, 1, 4, u32::from_ne_bytes(*b"a\0c\0")]), 1, 1),
        ("null string where none is allowed", message(3, 3, &[0, 1, 0]), 1, 1),
        ("fd missing", {
            let mut words = vec![1, 2, 3];
            words.extend(string("s"));
            words.extend([0, 3, 0, 0]);
            message(3, 0, &words)
        }, 1, 1),
        ("new id skipping ahead", message(3, 1, &[9, 0]), 1, 1),
        ("new id of the server's range", message(3, 1, &[0xFF00_0005, 0]), 1, 1),
        ("new id in use", message(3, 1, &[3, 0]), 1, 1),
        ("new id 0", message(3, 1, &[0, 0]), 1, 1),
        ("object of another interface", message(3, 4, &[3, 1]), 1, 1),
        ("unknown object argument", message(3, 4, &[40, 1]), 1, 1),
        ("arguments past the end", message(3, 1, &[4]), 1, 1),
        ("bytes after the last argument", message(3, 2, &[1, 2]), 1, 1),
        ("sync with a used id", message(1, 0, &[3]), 1, 1),
        ("bind to a used id", {
            let mut bind = vec![1];
            bind.extend(string("is_peer"));
            bind.extend([3, 2]);
            message(2, 0, &bind)
        }, 1, 1),
    ];
    bounded(LIMIT, move || {
        let server = Server::start();
        let mut bystander = Bystander::new(&server);
        for (what, bytes, object, code) in cases {
            let (info, mut stream) = raw_client(&server);
            send(&mut stream, &[bind_peer(), bytes].concat());
            #[cfg(feature = "c-backend")]
            let (object, code) = match c_library_answer(what) {
                CAnswer::Same => (object, code),
                CAnswer::Error(object, code) => (object, code),
                CAnswer::Accepted => {
                    let outcome = read_until_closed(&mut stream, Duration::from_millis(300));
                    assert!(outcome.is_err(), "{what}: {outcome:?}");
                    assert!(info.disconnected.lock().unwrap().is_none(), "{what}");
                    bystander.still_served(what);
                    continue;
                }
            };
            let error = read_until_closed(&mut stream, READ_LIMIT).unwrap_or_else(|e| panic!("{what}: {e}"));
            let error = error.unwrap_or_else(|| panic!("{what}: no error event"));
            assert_eq!((error.object, error.code), (object, code), "{what}: {error:?}");
            assert!(!error.message.is_empty(), "{what}");
            server.wait_for(what, |_| info.disconnected.lock().unwrap().is_some());
            let reason = info.disconnected.lock().unwrap().clone().unwrap();
            assert!(matches!(reason, DisconnectReason::ProtocolError(ref e) if e.code == code), "{what}: {reason:?}");
            bystander.still_served(what);
        }
    });
}

#[test]
fn messages_for_an_object_in_flight_after_its_destruction_are_dropped() {
    bounded(LIMIT, || {
        let server = Server::start();
        let (_, mut stream) = raw_client(&server);
        // make_child 4, destroy it, then a hello still addressed to it (as
        // a client may send before it learns of a destruction), then sync.
        let bytes = [bind_peer(), message(3, 1, &[4, 0]), message(4, 1, &[]), message(4, 0, &[1]), message(1, 0, &[5])].concat();
        send(&mut stream, &bytes);
        stream.shutdown(std::net::Shutdown::Write).unwrap();
        let (error, callbacks) = raw::read_until_closed_counting(&mut stream, READ_LIMIT, 5).unwrap();
        assert_eq!(error, None);
        assert_eq!(callbacks, 1, "the sync sent before closing is answered");
        assert_eq!(server.seen().hellos, 0);
    });
}

/// Bytes of a fixed-seed xorshift generator.
fn noise(seed: u64, len: usize) -> Vec<u8> {
    let mut x = seed.wrapping_mul(0x9E37_79B9_7F4A_7C15) | 1;
    (0..len)
        .map(|_| {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            x as u8
        })
        .collect()
}

#[test]
fn noise_and_clients_gone_mid_message_leave_the_others_alone() {
    bounded(LIMIT, || {
        let server = Server::start();
        let mut bystander = Bystander::new(&server);
        for seed in 0..200u64 {
            let (info, mut stream) = raw_client(&server);
            // Half of the runs start from a valid prefix, so that noise
            // reaches live objects too.
            let prefix = if seed % 2 == 0 { bind_peer() } else { Vec::new() };
            send(&mut stream, &[prefix, noise(seed, 64 + (seed as usize * 37) % 2000)].concat());
            stream.shutdown(std::net::Shutdown::Write).unwrap();
            read_until_closed(&mut stream, READ_LIMIT).unwrap_or_else(|e| panic!("seed {seed}: {e}"));
            server.wait_for("the disconnection", |_| info.disconnected.lock().unwrap().is_some());
        }
        bystander.still_served("noise");

        // Killed in the middle of a message: the part stays undecoded.
        let (info, mut stream) = raw_client(&server);
        let hello = message(3, 1, &[4, 7]);
        send(&mut stream, &[bind_peer(), hello[..6].to_vec()].concat());
        drop(stream);
        server.wait_for("the disconnection", |_| info.disconnected.lock().unwrap().is_some());
        assert_eq!(*info.disconnected.lock().unwrap(), Some(DisconnectReason::ConnectionClosed));
        bystander.still_served("a client gone mid-message");
    });
}

#[test]
fn a_client_that_never_reads_is_disconnected_at_the_bound() {
    bounded(LIMIT, || {
        let server = Server::start();
        let mut bystander = Bystander::new(&server);
        let (info, mut stream) = raw_client(&server);
        // 20,000 pings of about 1 KiB each: far above the 4 MiB bound.
        send(&mut stream, &[bind_peer(), message(3, 1, &[4, 0]), message(3, 4, &[4, 20_000])].concat());
        if cfg!(feature = "c-backend") {
            // The C library keeps no more than its 4 KiB buffer beyond the
            // socket: once both are full it drops the events and marks the
            // client failed, ending it only when it next sends something.
            // The others are served all along.
            bystander.still_served("a client that does not read");
            send(&mut stream, &message(1, 0, &[5]));
            server.wait_for("the disconnection", |_| info.disconnected.lock().unwrap().is_some());
            drop(stream);
            return;
        }
        server.wait_for("the disconnection", |_| info.disconnected.lock().unwrap().is_some());
        let reason = info.disconnected.lock().unwrap().clone().unwrap();
        match reason {
            DisconnectReason::NotReading { pending } => assert!(pending > 4 * 1024 * 1024, "{pending}"),
            other => panic!("{other:?}"),
        }
        bystander.still_served("a client that does not read");
        drop(stream);
    });
}

#[test]
fn a_client_that_does_not_read_its_protocol_error_is_cut_off_anyway() {
    bounded(LIMIT, || {
        let server = Server::start();
        let (info, mut stream) = raw_client(&server);
        // About 2 MB of events (more than the socket holds, less than the
        // bound), then a request that ends in a protocol error.
        let mut fail = vec![0, 5];
        fail.extend(string("bye"));
        send(&mut stream, &[bind_peer(), message(3, 1, &[4, 0]), message(3, 4, &[4, 2000]), message(3, 3, &fail)].concat());
        server.wait_for("the disconnection", |_| info.disconnected.lock().unwrap().is_some());
        let reason = info.disconnected.lock().unwrap().clone().unwrap();
        assert!(matches!(reason, DisconnectReason::ProtocolError(ref e) if e.code == 5), "{reason:?}");
        drop(stream);
    });
}

#[test]
fn a_client_that_never_reads_cannot_pile_up_descriptors() {
    use std::os::fd::AsFd;
    bounded(LIMIT, || {
        let server = Server::start();
        let mut bystander = Bystander::new(&server);
        let (info, stream) = raw_client(&server);
        let fd = wlgen_interop_server_test::memfd(b"x");
        let mut send_all = vec![1, 2, 3];
        send_all.extend(string("s"));
        send_all.extend([0, 3, 0, 3000]);
        send_all.extend(std::iter::repeat_n(0, 750));
        let send_all = message(3, 0, &send_all);
        mernhold::socket::send_with_fds(stream.as_fd(), &bind_peer(), &[]).unwrap();
        // Each send_all is echoed with a descriptor and 3000 bytes: the
        // socket fills long before the byte bound, the descriptors pile up.
        for _ in 0..400 {
            if info.disconnected.lock().unwrap().is_some() {
                break;
            }
            let mut sent = 0;
            let with_fd = [fd.as_fd()];
            while sent < send_all.len() {
                let fds: &[_] = if sent == 0 { &with_fd } else { &[] };
                match mernhold::socket::send_with_fds(stream.as_fd(), &send_all[sent..], fds) {
                    Ok(n) => sent += n,
                    Err(e) if e.kind() == std::io::ErrorKind::WouldBlock => {
                        std::thread::sleep(Duration::from_millis(1));
                        if info.disconnected.lock().unwrap().is_some() {
                            break;
                        }
                    }
                    Err(_) => break,
                }
            }
        }
        server.wait_for("the disconnection", |_| info.disconnected.lock().unwrap().is_some());
        let reason = info.disconnected.lock().unwrap().clone().unwrap();
        match reason {
            DisconnectReason::NotReading { pending } => assert!(pending < 4 * 1024 * 1024, "cut off by descriptors: {pending}"),
            // The C library ends the client itself when its buffer is full,
            // without saying why.
            DisconnectReason::ConnectionClosed if cfg!(feature = "c-backend") => {}
            other => panic!("{other:?}"),
        }
        bystander.still_served("a client piling up descriptors");
    });
}

#[test]
fn a_client_writing_after_its_error_still_reads_it() {
    bounded(LIMIT, || {
        let server = Server::start();
        let (info, mut stream) = raw_client(&server);
        send(&mut stream, &[bind_peer(), message(50, 0, &[])].concat());
        server.wait_for("the disconnection", |_| info.disconnected.lock().unwrap().is_some());
        // The server is done with the client; writing still succeeds (no
        // broken pipe), and the error is there to read, then the end. The
        // C library closes the socket at once: the write may fail with a
        // broken pipe, the error is there to read all the same.
        let written = std::io::Write::write_all(&mut stream, &message(1, 0, &[9]));
        if !cfg!(feature = "c-backend") {
            written.expect("writing after the error");
        }
        let error = read_until_closed(&mut stream, READ_LIMIT).unwrap().expect("the error");
        assert_eq!((error.object, error.code), (1, 0));
    });
}
