//! The client side the tests share: a state that records every event the
//! generated code hands to its `Dispatch` implementations, and the set-up of
//! a connection to a fresh C server with `it_peer` bound.

use std::os::fd::AsFd;
use std::sync::mpsc;
use std::time::Duration;

use quorlin::globals::GlobalList;
use quorlin::{Connection, Dispatch, EventQueue, Proxy, QueueHandle};

use crate::interop::{it_child, it_peer};
use crate::server::{AllArgs, Server};
use crate::wayland::{wl_registry, wl_shm};

/// An event as the client's handlers saw it. Objects are protocol ids;
/// `label` is the user data of the object the event is for.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum Ev {
    Global {
        name: u32,
        interface: String,
        version: u32,
    },
    All {
        peer: &'static str,
        args: AllArgs,
    },
    Child {
        id: u32,
        label: String,
        tag: u32,
    },
    Ping {
        id: u32,
        label: String,
        tag: u32,
    },
    File {
        id: u32,
        label: String,
        n: u32,
        contents: Vec<u8>,
    },
}

/// The user data of children made by a server event.
pub const SPAWNED: &str = "spawned";

#[derive(Default)]
pub struct State {
    pub events: Vec<Ev>,
    /// Children that server events made, kept to send requests to.
    pub spawned: Vec<it_child::ItChild>,
}

impl State {
    pub fn take(&mut self) -> Vec<Ev> {
        std::mem::take(&mut self.events)
    }
}

impl Dispatch<wl_registry::WlRegistry, ()> for State {
    fn event(
        state: &mut Self,
        _: &wl_registry::WlRegistry,
        event: wl_registry::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        if let wl_registry::Event::Global {
            name,
            interface,
            version,
        } = event
        {
            state.events.push(Ev::Global {
                name,
                interface,
                version,
            });
        }
    }
}

/// Bound only to be refused (the server has no such global).
impl Dispatch<wl_shm::WlShm, ()> for State {
    fn event(_: &mut Self, _: &wl_shm::WlShm, _: wl_shm::Event, _: &(), _: &Connection, _: &QueueHandle<Self>) {}
}

/// Peers carry a name as their user data.
impl Dispatch<it_peer::ItPeer, &'static str> for State {
    fn event(
        state: &mut Self,
        _: &it_peer::ItPeer,
        event: it_peer::Event,
        data: &&'static str,
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        match event {
            it_peer::Event::All {
                i,
                u,
                f,
                s,
                ns,
                o,
                no,
                a,
                h,
            } => {
                let args = AllArgs {
                    i,
                    u,
                    f: (f * 256.0) as i32,
                    s: s.into_bytes(),
                    ns: ns.map(String::into_bytes),
                    o: o.id().protocol_id(),
                    no: no.map(|p| p.id().protocol_id()),
                    a,
                    h: crate::contents(h.as_fd()),
                };
                state.events.push(Ev::All { peer: data, args });
            }
            it_peer::Event::Child { id, tag } => {
                state.events.push(Ev::Child {
                    id: id.id().protocol_id(),
                    label: label(&id),
                    tag,
                });
                state.spawned.push(id);
            }
        }
    }

    fn event_created_child(
        opcode: u16,
        qh: &QueueHandle<Self>,
    ) -> Option<std::sync::Arc<dyn quorlin::backend::ObjectData>> {
        (opcode == it_peer::EVT_CHILD_OPCODE).then(|| qh.make_data::<it_child::ItChild, String>(SPAWNED.to_owned()))
    }
}

fn label(child: &it_child::ItChild) -> String {
    child.data::<String>().cloned().unwrap_or_else(|| "<no data>".into())
}

/// Children carry a label as their user data.
impl Dispatch<it_child::ItChild, String> for State {
    fn event(
        state: &mut Self,
        child: &it_child::ItChild,
        event: it_child::Event,
        data: &String,
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        let (id, label) = (child.id().protocol_id(), data.clone());
        match event {
            it_child::Event::Ping { tag } => state.events.push(Ev::Ping { id, label, tag }),
            it_child::Event::File { fd, n } => {
                let contents = crate::contents(fd.as_fd());
                state.events.push(Ev::File { id, label, n, contents });
            }
        }
    }
}

/// A connection to a fresh C server, with its queue and globals.
pub struct Setup {
    pub server: Server,
    pub conn: Connection,
    pub queue: EventQueue<State>,
    pub qh: QueueHandle<State>,
    pub state: State,
    pub globals: GlobalList,
}

impl Setup {
    pub fn new() -> Setup {
        let (server, stream) = Server::start();
        let conn = Connection::from_socket(stream).expect("from_socket");
        let queue = conn.new_event_queue();
        let qh = queue.handle();
        let globals = GlobalList::new(&conn).expect("registry");
        Setup {
            server,
            conn,
            queue,
            qh,
            state: State::default(),
            globals,
        }
    }

    /// `it_peer` bound at the highest version in `versions`, named `name`.
    pub fn peer(&self, name: &'static str, versions: std::ops::RangeInclusive<u32>) -> it_peer::ItPeer {
        self.globals.bind(&self.qh, versions, name).expect("bind it_peer")
    }

    /// A round trip on the queue; the events it dispatched, in order.
    pub fn roundtrip(&mut self) -> Vec<Ev> {
        self.queue.roundtrip(&mut self.state).expect("roundtrip");
        self.state.take()
    }
}

impl Default for Setup {
    fn default() -> Self {
        Setup::new()
    }
}

/// Runs `test` on a thread of its own and fails if it has not finished
/// within `limit`: a client that waits forever fails its test instead of
/// hanging the run. A panic in `test` is passed on.
pub fn bounded<T: Send + 'static>(limit: Duration, test: impl FnOnce() -> T + Send + 'static) -> T {
    let (done_tx, done_rx) = mpsc::channel();
    let thread = std::thread::spawn(move || {
        let value = test();
        let _ = done_tx.send(());
        value
    });
    match done_rx.recv_timeout(limit) {
        Ok(()) | Err(mpsc::RecvTimeoutError::Disconnected) => match thread.join() {
            Ok(value) => value,
            Err(panic) => std::panic::resume_unwind(panic),
        },
        Err(mpsc::RecvTimeoutError::Timeout) => panic!("the test did not finish within {limit:?}"),
    }
}

/// The time every test gets.
pub const LIMIT: Duration = Duration::from_secs(20);
