// Every blocking call of the client library has a bounded variant: against
// a compositor that accepts the connection and never answers, each one
// ends after its timeout with an error that names what it waited for, and
// the connection stays usable.

use std::os::unix::net::{UnixListener, UnixStream};
use std::time::{Duration, Instant};

use quorlin::globals::GlobalList;
use quorlin::{Connection, Error};

const TIMEOUT: Duration = Duration::from_millis(150);

/// A listening socket in a fresh directory; connections are accepted and
/// kept open, and nothing is ever read or written.
struct Silent {
    dir: std::path::PathBuf,
    listener: UnixListener,
    accepted: Vec<UnixStream>,
}

impl Silent {
    fn new(tag: &str) -> Silent {
        let dir = std::env::temp_dir().join(format!("quorlin-silent-{tag}-{}", std::process::id()));
        let _ = std::fs::remove_dir_all(&dir);
        std::fs::create_dir_all(&dir).unwrap();
        let listener = UnixListener::bind(dir.join("wayland-0")).unwrap();
        Silent { dir, listener, accepted: Vec::new() }
    }

    fn connect(&mut self) -> Connection {
        let stream = UnixStream::connect(self.dir.join("wayland-0")).unwrap();
        self.accepted.push(self.listener.accept().unwrap().0);
        Connection::from_socket(stream).unwrap()
    }
}

impl Drop for Silent {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.dir);
    }
}

type Call = fn(&Connection) -> Result<(), Error>;

#[test]
fn bounded_waits_end_with_what_they_waited_for() {
    let cases: [(&str, Call, &str); 4] = [
        ("GlobalList::new_timeout", |c| GlobalList::new_timeout(c, TIMEOUT).map(drop), "the compositor's globals"),
        ("Connection::roundtrip_timeout", |c| c.roundtrip_timeout(TIMEOUT), "wl_display.sync"),
        ("EventQueue::roundtrip_timeout", |c| c.new_event_queue::<()>().roundtrip_timeout(&mut (), TIMEOUT).map(drop), "wl_display.sync"),
        (
            "EventQueue::blocking_dispatch_timeout",
            |c| c.new_event_queue::<()>().blocking_dispatch_timeout(&mut (), TIMEOUT).map(drop),
            "an event from the compositor",
        ),
    ];
    let mut server = Silent::new("waits");
    for (call, wait, names) in cases {
        let conn = server.connect();
        let start = Instant::now();
        let error = wait(&conn).expect_err(call);
        let took = start.elapsed();
        assert!(matches!(error, Error::Timeout { after, .. } if after == TIMEOUT), "{call}: {error:?}");
        let text = error.to_string();
        assert!(text.contains(names) && text.contains("150ms"), "{call}: {text}");
        // Not before its time; the bound above is loose for a busy machine.
        assert!(took >= TIMEOUT && took < Duration::from_secs(20), "{call}: took {took:?}");
        assert!(!error.is_fatal(), "{call}");
        // The connection lives on: a second wait times out the same way.
        let again = wait(&conn).expect_err(call);
        assert!(matches!(again, Error::Timeout { .. }), "{call}: then {again:?}");
    }
}

#[test]
fn a_bounded_wait_on_a_closed_connection_reports_the_end_at_once() {
    let mut server = Silent::new("closed");
    let conn = server.connect();
    server.accepted.clear();
    let start = Instant::now();
    let error = conn.roundtrip_timeout(Duration::from_secs(30)).unwrap_err();
    assert!(matches!(error, Error::Io(_)), "{error:?}");
    assert!(start.elapsed() < Duration::from_secs(5));
}
