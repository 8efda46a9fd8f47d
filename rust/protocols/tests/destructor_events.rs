//! Events that the compositor sent before a destructor event of the same
//! object reach the client, also when the destructor event is read while
//! those events are being dispatched (here: a handler's round trip reads
//! it). The object is `wp_presentation_feedback`, whose `sync_output`
//! comes before the `presented` that ends it.
#![cfg(all(feature = "client", feature = "server", feature = "presentation-time"))]

mod support;

use quorlin::globals::GlobalList;
use quorlin::{Connection, QueueHandle};
use tavisk::{DataInit, Display, DisplayHandle, New};

use support::{Peer, Runner};
use wlgen_protocols::stable::presentation_time::{client as pc, server as ps};
use wlgen_protocols::wayland::{client as c, server as s};

#[derive(Default)]
struct Server {
    output: Option<s::wl_output::WlOutput>,
    feedback: Option<ps::wp_presentation_feedback::WpPresentationFeedback>,
}

impl tavisk::GlobalDispatch<s::wl_output::WlOutput, ()> for Server {
    fn bind(state: &mut Server, _: &DisplayHandle, _: &tavisk::Client, resource: New<s::wl_output::WlOutput>, _: &(), init: &mut DataInit<'_, Server>) {
        state.output = Some(init.init(resource, ()));
    }
}

impl tavisk::GlobalDispatch<s::wl_compositor::WlCompositor, ()> for Server {
    fn bind(_: &mut Server, _: &DisplayHandle, _: &tavisk::Client, resource: New<s::wl_compositor::WlCompositor>, _: &(), init: &mut DataInit<'_, Server>) {
        init.init(resource, ());
    }
}

impl tavisk::GlobalDispatch<ps::wp_presentation::WpPresentation, ()> for Server {
    fn bind(_: &mut Server, _: &DisplayHandle, _: &tavisk::Client, resource: New<ps::wp_presentation::WpPresentation>, _: &(), init: &mut DataInit<'_, Server>) {
        init.init(resource, ());
    }
}

impl tavisk::Dispatch<s::wl_compositor::WlCompositor, ()> for Server {
    fn request(_: &mut Server, _: &tavisk::Client, _: &s::wl_compositor::WlCompositor, request: s::wl_compositor::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, Server>) {
        if let s::wl_compositor::Request::CreateSurface { id } = request {
            init.init(id, ());
        }
    }
}

impl tavisk::Dispatch<ps::wp_presentation::WpPresentation, ()> for Server {
    fn request(state: &mut Server, _: &tavisk::Client, _: &ps::wp_presentation::WpPresentation, request: ps::wp_presentation::Request, _: &(), _: &DisplayHandle, init: &mut DataInit<'_, Server>) {
        if let ps::wp_presentation::Request::Feedback { callback, .. } = request {
            state.feedback = Some(init.init(callback, ()));
        }
    }
}

tavisk::ignore_requests!(Server: s::wl_output::WlOutput, s::wl_surface::WlSurface, ps::wp_presentation_feedback::WpPresentationFeedback);

/// What the handler of the first `wl_output.done` does.
type Hook = Box<dyn FnOnce(&Connection)>;

/// The client: every event as text, and its hook.
struct Client {
    got: Vec<String>,
    conn: Connection,
    on_done: Option<Hook>,
}

impl quorlin::Dispatch<c::wl_output::WlOutput, ()> for Client {
    fn event(client: &mut Client, _: &c::wl_output::WlOutput, event: c::wl_output::Event, _: &(), _: &Connection, _: &QueueHandle<Client>) {
        client.got.push(format!("wl_output.{event:?}"));
        if let (c::wl_output::Event::Done, Some(hook)) = (&event, client.on_done.take()) {
            hook(&client.conn);
        }
    }
}

impl quorlin::Dispatch<pc::wp_presentation_feedback::WpPresentationFeedback, ()> for Client {
    fn event(client: &mut Client, _: &pc::wp_presentation_feedback::WpPresentationFeedback, event: pc::wp_presentation_feedback::Event, _: &(), _: &Connection, _: &QueueHandle<Client>) {
        let text = format!("{event:?}");
        client.got.push(format!("feedback.{}", text.split(' ').next().unwrap()));
    }
}

quorlin::ignore_events!(Client: c::wl_compositor::WlCompositor, c::wl_surface::WlSurface, pc::wp_presentation::WpPresentation);

/// Sends the feedback's `presented`, which ends it.
fn present(runner: &Runner<Server>) {
    runner.run(|s| s.feedback.as_ref().unwrap().presented(0, 1, 2, 0, 0, 3, ps::wp_presentation_feedback::Kind::Vsync));
}

#[test]
fn events_before_a_destructor_event_are_delivered() {
    // (the destructor event is read: with the earlier events, or while they
    // are dispatched)
    for while_dispatching in [false, true] {
        let display = Display::<Server>::new().unwrap();
        let dh = display.handle();
        dh.create_global::<Server, s::wl_output::WlOutput, ()>(4, ());
        dh.create_global::<Server, s::wl_compositor::WlCompositor, ()>(5, ());
        dh.create_global::<Server, ps::wp_presentation::WpPresentation, ()>(1, ());
        let (peer, conn) = Peer::serve(display);
        let mut queue = conn.new_event_queue::<Client>();
        let qh = queue.handle();
        let globals = GlobalList::new(&conn).unwrap();
        let _output: c::wl_output::WlOutput = globals.bind(&qh, 4..=4, ()).unwrap();
        let compositor: c::wl_compositor::WlCompositor = globals.bind(&qh, 5..=5, ()).unwrap();
        let presentation: pc::wp_presentation::WpPresentation = globals.bind(&qh, 1..=1, ()).unwrap();
        let surface = compositor.create_surface(&qh, ());
        let feedback = presentation.feedback(&surface, &qh, ());
        let mut client = Client { got: Vec::new(), conn: conn.clone(), on_done: None };
        queue.roundtrip(&mut client).unwrap();
        client.got.clear();

        // wl_output.done and the feedback's sync_output arrive together;
        // then presented, either with them or read by the handler of done.
        let runner = peer.runner.clone();
        peer.run(|s| {
            s.output.as_ref().unwrap().done();
            s.feedback.as_ref().unwrap().sync_output(s.output.as_ref().unwrap());
        });
        if while_dispatching {
            client.on_done = Some(Box::new(move |conn: &Connection| {
                present(&runner);
                conn.roundtrip().unwrap();
            }));
        } else {
            present(&runner);
        }
        queue.roundtrip(&mut client).unwrap();
        assert_eq!(
            client.got,
            ["wl_output.Done", "feedback.SyncOutput", "feedback.Presented"],
            "presented read {}",
            if while_dispatching { "while dispatching" } else { "with the others" }
        );
        assert!(!quorlin::Proxy::is_alive(&feedback));
        peer.finish();
    }
}
