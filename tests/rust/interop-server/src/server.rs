//! The server under test: generated server code on `tavisk`, on a thread of
//! its own, recording what it receives.

use std::os::fd::AsFd;
use std::os::unix::net::UnixStream;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::{Arc, Mutex};
use std::thread::JoinHandle;
use std::time::Duration;

use tavisk::{
    Client, ClientData, ClientId, DataInit, DisconnectReason, Dispatch, Display, DisplayHandle, GlobalDispatch, GlobalId,
    New, Resource,
};

use crate::interop::{is_child, is_peer, is_secret};
use crate::{contents, Values};

/// What the server saw.
#[derive(Debug, Default)]
pub struct Seen {
    pub values: Vec<Values>,
    pub binds: Vec<(String, u32)>,
    pub hellos: u64,
    /// Objects whose `destroyed` ran, as `interface@id`.
    pub destroyed: Vec<String>,
    pub disconnected: Vec<(ClientId, DisconnectReason)>,
    /// Every child the clients made, as the server's code holds them.
    pub children: Vec<is_child::IsChild>,
}

/// Client data: whether the client may see the secret global.
#[derive(Debug, Default)]
pub struct ClientInfo {
    pub sees_secret: bool,
    pub disconnected: Mutex<Option<DisconnectReason>>,
}

impl ClientData for ClientInfo {
    fn disconnected(&self, _client: ClientId, reason: DisconnectReason) {
        *self.disconnected.lock().unwrap() = Some(reason);
    }
}

pub struct State {
    seen: Arc<Mutex<Seen>>,
}

impl State {
    fn seen(&self) -> std::sync::MutexGuard<'_, Seen> {
        self.seen.lock().unwrap()
    }
}

impl GlobalDispatch<is_peer::IsPeer, ()> for State {
    fn bind(
        state: &mut State,
        _dh: &DisplayHandle,
        _client: &Client,
        resource: New<is_peer::IsPeer>,
        _: &(),
        init: &mut DataInit<'_, State>,
    ) {
        let peer = init.init(resource, ());
        state.seen().binds.push(("is_peer".into(), peer.version()));
    }
}

impl GlobalDispatch<is_secret::IsSecret, ()> for State {
    fn bind(
        state: &mut State,
        _dh: &DisplayHandle,
        _client: &Client,
        resource: New<is_secret::IsSecret>,
        _: &(),
        init: &mut DataInit<'_, State>,
    ) {
        let secret = init.init(resource, ());
        state.seen().binds.push(("is_secret".into(), secret.version()));
    }

    fn can_view(client: Client, _: &()) -> bool {
        client.get_data::<ClientInfo>().is_some_and(|info| info.sees_secret)
    }
}

impl Dispatch<is_secret::IsSecret, ()> for State {
    fn request(
        _: &mut State,
        _: &Client,
        _: &is_secret::IsSecret,
        _: is_secret::Request,
        _: &(),
        _: &DisplayHandle,
        _: &mut DataInit<'_, State>,
    ) {
    }
}

impl Dispatch<is_peer::IsPeer, ()> for State {
    fn request(
        state: &mut State,
        client: &Client,
        peer: &is_peer::IsPeer,
        request: is_peer::Request,
        _: &(),
        dh: &DisplayHandle,
        init: &mut DataInit<'_, State>,
    ) {
        match request {
            is_peer::Request::SendAll { i, u, f, s, ns, o, no, a, h } => {
                let values = Values {
                    i,
                    u,
                    f: (f * 256.0) as i32,
                    s: s.clone(),
                    ns: ns.clone(),
                    o: o.id().protocol_id(),
                    no: no.as_ref().map_or(0, |no| no.id().protocol_id()),
                    a: a.clone(),
                    h: contents(h.as_fd()),
                };
                state.seen().values.push(values);
                peer.all(i, u, f, s, ns, &o, no.as_ref(), a, h.as_fd());
            }
            is_peer::Request::MakeChild { id, tag } => {
                let child = init.init(id, tag);
                state.seen().children.push(child);
            }
            is_peer::Request::Spawn { tag } => {
                let child = client
                    .create_resource::<is_child::IsChild, u32, State>(dh, peer.version(), tag)
                    .expect("the client is connected");
                peer.child(&child, tag);
            }
            is_peer::Request::Fail { target, code, message } => match target {
                Some(child) => child.post_error(code, message),
                None => peer.post_error(code, message),
            },
            is_peer::Request::Flood { target, count } => {
                for n in 0..count {
                    // Stops once the client is gone (cut off for not reading).
                    if target.send_event(is_child::Event::Ping { tag: n, payload: vec![7; 1000] }).is_err() {
                        break;
                    }
                }
            }
            is_peer::Request::MakeAny { id: (interface, version, id) } => {
                // The backend made an is_child (the only interface of that
                // name the globals lead to); its tag is its version.
                assert_eq!(interface, "is_child");
                let child = init.init_id::<is_child::IsChild, u32>(id, version).expect("a new is_child");
                state.seen().children.push(child);
            }
            is_peer::Request::Forget { id } => {
                // Left uninitialised on purpose: the client gets an error.
                let _ = id;
            }
        }
    }

    fn destroyed(state: &mut State, _: ClientId, peer: &is_peer::IsPeer, _: &()) {
        state.seen().destroyed.push(peer.id().to_string());
    }
}

impl Dispatch<is_child::IsChild, u32> for State {
    fn request(
        state: &mut State,
        _: &Client,
        child: &is_child::IsChild,
        request: is_child::Request,
        _tag: &u32,
        _: &DisplayHandle,
        _: &mut DataInit<'_, State>,
    ) {
        match request {
            is_child::Request::Hello { tag } => {
                state.seen().hellos += 1;
                child.ping(tag, Vec::new());
            }
            is_child::Request::Destroy => {}
        }
    }

    fn destroyed(state: &mut State, _: ClientId, child: &is_child::IsChild, _: &u32) {
        state.seen().destroyed.push(child.id().to_string());
    }
}

/// A running server: `is_peer` (version 3) and `is_secret` (only for
/// clients whose [`ClientInfo`] says so) as globals.
pub struct Server {
    pub dh: DisplayHandle,
    pub seen: Arc<Mutex<Seen>>,
    pub peer_global: GlobalId,
    stop: Arc<AtomicBool>,
    thread: Option<JoinHandle<()>>,
}

impl Server {
    pub fn start() -> Server {
        let mut display = Display::<State>::new().expect("display");
        let dh = display.handle();
        let peer_global = dh.create_global::<State, is_peer::IsPeer, ()>(3, ());
        dh.create_global::<State, is_secret::IsSecret, ()>(1, ());
        let seen = Arc::new(Mutex::new(Seen::default()));
        let stop = Arc::new(AtomicBool::new(false));
        let mut state = State { seen: seen.clone() };
        let thread = {
            let stop = stop.clone();
            std::thread::spawn(move || {
                while !stop.load(Ordering::Relaxed) {
                    display.wait(Some(Duration::from_millis(20))).expect("wait");
                    display.dispatch_clients(&mut state).expect("dispatch");
                    display.flush_clients();
                }
            })
        };
        Server { dh, seen, peer_global, stop, thread: Some(thread) }
    }

    /// A client connected through a socket pair; the client's end.
    pub fn connect(&self, info: ClientInfo) -> (Client, UnixStream) {
        self.dh.insert_client_pair(Arc::new(info)).expect("insert client")
    }

    pub fn seen(&self) -> std::sync::MutexGuard<'_, Seen> {
        self.seen.lock().unwrap()
    }

    /// Waits (bounded) until `check` holds for what the server saw.
    pub fn wait_for(&self, what: &str, check: impl Fn(&Seen) -> bool) {
        for _ in 0..500 {
            if check(&self.seen()) {
                return;
            }
            std::thread::sleep(Duration::from_millis(10));
        }
        panic!("the server never saw {what}: {:?}", self.seen());
    }
}

impl Drop for Server {
    fn drop(&mut self) {
        self.stop.store(true, Ordering::Relaxed);
        if let Some(thread) = self.thread.take() {
            if thread.join().is_err() && !std::thread::panicking() {
                panic!("the server thread panicked");
            }
        }
    }
}

/// Must not compile: `State` has no `Dispatch<IsChild, u8>`, so an is_child
/// cannot be given a `u8` (its requests would have nowhere to go).
#[cfg(feature = "wrong_user_data")]
pub fn wrong_user_data(init: &mut DataInit<'_, State>, id: New<is_child::IsChild>) -> is_child::IsChild {
    init.init(id, 5u8)
}
