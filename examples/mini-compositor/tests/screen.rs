//! The screen: windows of several clients composed with their
//! subsurfaces and alpha, fullscreen and maximized windows sized by the
//! screen, popups placed against their parents.

mod common;

use common::{eventually, newest_screen, op, pixel, read_png, Arg, Compositor, Conn, TempDir};

const XRGB: u32 = 1;
const ARGB: u32 = 0;
const BACKGROUND: [u8; 4] = [0x20, 0x24, 0x28, 0xFF];

/// Maps a window of `width` x `height` pixels, all `colour`.
fn show_window(conn: &mut Conn, width: i32, height: i32, format: u32, colour: u32) -> u32 {
    let g = conn.bind_window_globals();
    let ((surface, _, _), _) = conn.window(&g, &[]);
    let (_, buffer) = conn.buffer(&g, width, height, format, colour);
    conn.send(surface, op::ATTACH, &[Arg::U(buffer), Arg::I(0), Arg::I(0)]);
    conn.send(surface, op::COMMIT, &[]);
    assert!(conn.roundtrip(), "{:?}", conn.error);
    surface
}

#[test]
fn windows_of_two_clients_are_composed_in_order_with_alpha_and_subsurfaces() {
    let pictures = TempDir::new("two-clients-pictures");
    let dir = pictures.0.to_str().unwrap();
    let compositor = Compositor::start("two-clients", &["--screen", "320x240", "--snapshot", dir]);

    // The first window (at 32,32): opaque red, with a green synchronized
    // subsurface at 5,5 that shows only once the parent commits.
    let mut first = compositor.connect();
    let g = first.bind_window_globals();
    let parent = show_window(&mut first, 100, 80, XRGB, 0x00FF_0000);
    let subcompositor = first.bind("wl_subcompositor", 1);
    let child = first.new_id();
    first.send(g.compositor, op::CREATE_SURFACE, &[Arg::U(child)]);
    let subsurface = first.new_id();
    first.send(subcompositor, op::GET_SUBSURFACE, &[Arg::U(subsurface), Arg::U(child), Arg::U(parent)]);
    first.send(subsurface, op::SET_POSITION, &[Arg::I(5), Arg::I(5)]);
    let (_, green) = first.buffer(&g, 10, 10, XRGB, 0x0000_FF00);
    first.send(child, op::ATTACH, &[Arg::U(green), Arg::I(0), Arg::I(0)]);
    first.send(child, op::COMMIT, &[]);
    assert!(first.roundtrip());

    // The second window (at 64,64), from another client: blue at half
    // alpha (premultiplied), over the first and over the background.
    let mut second = compositor.connect();
    show_window(&mut second, 100, 80, ARGB, 0x8000_0080);
    eventually("the second window on the screen", || {
        let (_, path) = newest_screen(&pictures.0)?;
        let (rgba, width, _) = read_png(&path);
        (pixel(&rgba, width, 150, 130) != BACKGROUND).then_some(())
    });
    // The subsurface's commit waits for its parent's.
    let (_, path) = newest_screen(&pictures.0).unwrap();
    let (rgba, width, _) = read_png(&path);
    assert_eq!(pixel(&rgba, width, 40, 40), [255, 0, 0, 255], "a synchronized subsurface shown before its parent committed");
    first.send(parent, op::COMMIT, &[]);
    assert!(first.roundtrip());

    let over = |below: [u8; 4]| {
        let keep = |c: u8| ((u32::from(c) * 127 + 127) / 255) as u8;
        [keep(below[0]), keep(below[1]), 0x80 + keep(below[2]), 255]
    };
    let (rgba, width) = eventually("both windows on the screen", || {
        let (_, path) = newest_screen(&pictures.0)?;
        let (rgba, width, height) = read_png(&path);
        assert_eq!((width, height), (320, 240));
        (pixel(&rgba, width, 150, 130) != BACKGROUND && pixel(&rgba, width, 38, 38) != [255, 0, 0, 255]).then_some((rgba, width))
    });
    // (point, what is there, colour expected)
    let cases = [
        ((10, 10), "background", BACKGROUND),
        ((33, 33), "first window", [255, 0, 0, 255]),
        ((40, 40), "its subsurface", [0, 255, 0, 255]),
        ((47, 47), "the first window past its subsurface", [255, 0, 0, 255]),
        ((70, 70), "second window over the first", over([255, 0, 0, 255])),
        ((150, 130), "second window over the background", over(BACKGROUND)),
        ((170, 150), "background past both", BACKGROUND),
    ];
    for ((x, y), what, want) in cases {
        assert_eq!(pixel(&rgba, width, x, y), want, "{what} at {x},{y}");
    }

    // The second client goes: the screen shows the first window alone.
    drop(second);
    eventually("the second window gone from the screen", || {
        let (_, path) = newest_screen(&pictures.0)?;
        let (rgba, width, _) = read_png(&path);
        (pixel(&rgba, width, 70, 70) == [255, 0, 0, 255] && pixel(&rgba, width, 150, 130) == BACKGROUND).then_some(())
    });
    // Per-surface pictures carry the client: no two clients share a name.
    let names: Vec<String> = std::fs::read_dir(&pictures.0).unwrap().map(|e| e.unwrap().file_name().into_string().unwrap()).collect();
    let clients: std::collections::BTreeSet<&str> =
        names.iter().filter_map(|n| n.strip_prefix("surface-")).filter_map(|n| n.split('.').next()).collect();
    assert_eq!(clients.len(), 2, "{names:?}");
    assert!(compositor.stop().success());
}

#[test]
fn fullscreen_and_maximized_windows_are_configured_with_the_screen_size() {
    let compositor = Compositor::start("fullscreen", &["--screen", "320x240"]);
    // (requests before the initial commit, size of the first configure,
    // states of the first configure)
    type Case = (&'static [u16], (i32, i32), &'static [u32]);
    let cases: &[Case] = &[
        (&[], (0, 0), &[]),
        (&[op::SET_FULLSCREEN], (320, 240), &[2]),
        (&[op::SET_MAXIMIZED], (320, 240), &[1]),
        (&[op::SET_MAXIMIZED, op::UNSET_MAXIMIZED], (0, 0), &[]),
    ];
    for &(requests, size, states) in cases {
        let mut conn = compositor.connect();
        let g = conn.bind_window_globals();
        let (surface, xdg, toplevel) = conn.toplevel(&g, requests);
        conn.send(surface, op::COMMIT, &[]);
        assert!(conn.roundtrip());
        let bounds = conn.take(toplevel, 2);
        assert_eq!(bounds.iter().map(|e| (e.int(0), e.int(1))).collect::<Vec<_>>(), [(320, 240)], "{requests:?}: bounds");
        let configure = conn.take(toplevel, 0);
        assert_eq!(configure.len(), 1, "{requests:?}");
        assert_eq!((configure[0].int(0), configure[0].int(1)), size, "{requests:?}");
        assert_eq!(Conn::states(&configure[0]), states, "{requests:?}");
        assert_eq!(conn.take(xdg, 0).len(), 1);
    }

    // A mapped window goes fullscreen and back.
    let mut conn = compositor.connect();
    let g = conn.bind_window_globals();
    let ((surface, xdg, toplevel), _) = conn.window(&g, &[]);
    let (_, buffer) = conn.buffer(&g, 50, 40, XRGB, 0);
    conn.send(surface, op::ATTACH, &[Arg::U(buffer), Arg::I(0), Arg::I(0)]);
    conn.send(surface, op::COMMIT, &[]);
    for (request, size) in [(op::SET_FULLSCREEN, (320, 240)), (op::UNSET_FULLSCREEN, (0, 0)), (op::SET_MAXIMIZED, (320, 240)), (op::UNSET_MAXIMIZED, (0, 0))] {
        let args: &[Arg] = if request == op::SET_FULLSCREEN { &[Arg::U(0)] } else { &[] };
        conn.send(toplevel, request, args);
        assert_eq!(conn.ack_latest(xdg, toplevel), size, "request {request}");
    }
    assert!(conn.roundtrip() && conn.error.is_none(), "{:?}", conn.error);
}

#[test]
fn popups_are_placed_against_their_parent_within_the_screen() {
    let compositor = Compositor::start("popups", &["--screen", "160x120"]);
    // (constraint adjustment, rectangle expected): the parent's geometry
    // starts at 32,32 on the screen; a popup right of the anchor overflows
    // the screen unless it flips to the left.
    let cases = [(0, (100, 15, 50, 30)), (4, (40, 15, 50, 30))];
    for (adjustment, (x, y, w, h)) in cases {
        let mut conn = compositor.connect();
        let g = conn.bind_window_globals();
        let ((surface, parent_xdg, parent_toplevel), _) = conn.window(&g, &[]);
        conn.send(parent_xdg, op::SET_WINDOW_GEOMETRY, &[Arg::I(0), Arg::I(0), Arg::I(100), Arg::I(80)]);
        let (_, buffer) = conn.buffer(&g, 100, 80, XRGB, 0);
        conn.send(surface, op::ATTACH, &[Arg::U(buffer), Arg::I(0), Arg::I(0)]);
        conn.send(surface, op::COMMIT, &[]);

        let positioner = conn.new_id();
        conn.send(g.wm, op::CREATE_POSITIONER, &[Arg::U(positioner)]);
        conn.send(positioner, 1, &[Arg::I(50), Arg::I(30)]); // set_size
        conn.send(positioner, 2, &[Arg::I(90), Arg::I(10), Arg::I(10), Arg::I(10)]); // set_anchor_rect
        conn.send(positioner, 3, &[Arg::U(4)]); // anchor right
        conn.send(positioner, 4, &[Arg::U(8)]); // gravity bottom right
        conn.send(positioner, 5, &[Arg::U(adjustment)]);
        let popup_surface = conn.new_id();
        conn.send(g.compositor, op::CREATE_SURFACE, &[Arg::U(popup_surface)]);
        let xdg = conn.new_id();
        conn.send(g.wm, op::GET_XDG_SURFACE, &[Arg::U(xdg), Arg::U(popup_surface)]);
        let popup = conn.new_id();
        conn.send(xdg, op::GET_POPUP, &[Arg::U(popup), Arg::U(parent_xdg), Arg::U(positioner)]);
        conn.send(popup_surface, op::COMMIT, &[]);
        assert!(conn.roundtrip(), "{:?}", conn.error);
        let configure = conn.take(popup, 0);
        assert_eq!(configure.len(), 1);
        let got = (configure[0].int(0), configure[0].int(1), configure[0].int(2), configure[0].int(3));
        assert_eq!(got, (x, y, w, h), "adjustment {adjustment}");
        let serial = conn.take(xdg, 0).last().expect("a configure").word(0);

        // Shown, then its parent window goes: the popup is dismissed.
        conn.send(xdg, op::ACK_CONFIGURE, &[Arg::U(serial)]);
        let (_, buffer) = conn.buffer(&g, 50, 30, XRGB, 0);
        conn.send(popup_surface, op::ATTACH, &[Arg::U(buffer), Arg::I(0), Arg::I(0)]);
        conn.send(popup_surface, op::COMMIT, &[]);
        assert!(conn.roundtrip(), "{:?}", conn.error);
        assert!(conn.take(popup, 1).is_empty(), "popup_done while its parent is shown");
        conn.send(parent_toplevel, op::XDG_DESTROY, &[]);
        assert!(conn.roundtrip(), "{:?}", conn.error);
        assert_eq!(conn.take(popup, 1).len(), 1, "popup_done once its parent went");
    }

    // A positioner without an anchor rectangle is refused.
    let mut conn = compositor.connect();
    let g = conn.bind_window_globals();
    let positioner = conn.new_id();
    conn.send(g.wm, op::CREATE_POSITIONER, &[Arg::U(positioner)]);
    conn.send(positioner, 1, &[Arg::I(50), Arg::I(30)]);
    let surface = conn.new_id();
    conn.send(g.compositor, op::CREATE_SURFACE, &[Arg::U(surface)]);
    let xdg = conn.new_id();
    conn.send(g.wm, op::GET_XDG_SURFACE, &[Arg::U(xdg), Arg::U(surface)]);
    let popup = conn.new_id();
    conn.send(xdg, op::GET_POPUP, &[Arg::U(popup), Arg::U(0), Arg::U(positioner)]);
    conn.wait_closed();
    let (_, code, message) = conn.error.clone().expect("a protocol error");
    assert_eq!(code, 5, "invalid_positioner: {message}");
    assert!(message.contains("anchor rectangle"), "{message}");
}

/// The newest screen picture once `ready` holds for it.
fn screen_when(dir: &std::path::Path, what: &str, ready: impl Fn(&[u8], u32) -> bool) -> (Vec<u8>, u32) {
    eventually(what, || {
        let (_, path) = newest_screen(dir)?;
        let (rgba, width, _) = read_png(&path);
        ready(&rgba, width).then_some((rgba, width))
    })
}

const RED: [u8; 4] = [255, 0, 0, 255];
const GREEN: [u8; 4] = [0, 255, 0, 255];
const BLUE: [u8; 4] = [0, 0, 255, 255];

#[test]
fn subsurfaces_restack_around_their_siblings_and_parent() {
    let pictures = TempDir::new("restack-pictures");
    let compositor = Compositor::start("restack", &["--screen", "200x150", "--snapshot", pictures.0.to_str().unwrap()]);
    let mut conn = compositor.connect();
    let g = conn.bind_window_globals();
    let parent = show_window(&mut conn, 40, 40, XRGB, 0x00FF_0000);
    let subcompositor = conn.bind("wl_subcompositor", 1);
    // Two desynchronized children overlapping at 20,20 (screen 52,52):
    // green at 10,10, then blue at 15,15, each placed on top when made.
    let mut child = |colour: u32, at: i32| {
        let surface = conn.new_id();
        conn.send(g.compositor, op::CREATE_SURFACE, &[Arg::U(surface)]);
        let sub = conn.new_id();
        conn.send(subcompositor, op::GET_SUBSURFACE, &[Arg::U(sub), Arg::U(surface), Arg::U(parent)]);
        conn.send(sub, 5, &[]); // set_desync
        conn.send(sub, op::SET_POSITION, &[Arg::I(at), Arg::I(at)]);
        let (_, buffer) = conn.buffer(&g, 20, 20, XRGB, colour);
        conn.send(surface, op::ATTACH, &[Arg::U(buffer), Arg::I(0), Arg::I(0)]);
        conn.send(surface, op::COMMIT, &[]);
        sub
    };
    let green = child(0x0000_FF00, 10);
    let blue = child(0x0000_00FF, 15);
    let (green_surface, blue_surface) = (green - 1, blue - 1);
    conn.send(parent, op::COMMIT, &[]);
    assert!(conn.roundtrip(), "{:?}", conn.error);
    let at = |rgba: &[u8], width: u32| pixel(rgba, width, 52, 52);
    // (change, committed by the parent, colour at the overlap)
    let steps: [(&str, u16, u32, [u8; 4]); 3] = [
        ("made in order", 0, 0, BLUE),
        ("green above blue", 2, blue_surface, GREEN),
        ("green below the parent", 3, parent, BLUE),
    ];
    for (what, request, sibling, want) in steps {
        if request != 0 {
            conn.send(green, request, &[Arg::U(sibling)]);
            conn.send(parent, op::COMMIT, &[]);
            assert!(conn.roundtrip(), "{what}: {:?}", conn.error);
        }
        let (rgba, width) = screen_when(&pictures.0, what, |rgba, width| at(rgba, width) == want);
        assert_eq!(at(&rgba, width), want, "{what}");
    }
    // Green, now below the parent, is hidden where the parent is opaque.
    let (rgba, width) = screen_when(&pictures.0, "green hidden", |rgba, width| pixel(rgba, width, 44, 44) == RED);
    assert_eq!(pixel(&rgba, width, 44, 44), RED);
    // A surface that is neither sibling nor parent is an error.
    conn.send(green, 2, &[Arg::U(green_surface)]);
    conn.wait_closed();
    assert_eq!(conn.error.as_ref().map(|e| e.1), Some(0), "bad_surface: {:?}", conn.error);
}

#[test]
fn viewports_crop_and_scale_and_refuse_bad_values() {
    let pictures = TempDir::new("viewport-pictures");
    let compositor = Compositor::start("viewport", &["--screen", "200x150", "--snapshot", pictures.0.to_str().unwrap()]);
    let mut conn = compositor.connect();
    let g = conn.bind_window_globals();
    let viewporter = conn.bind("wp_viewporter", 1);
    let ((surface, _, _), _) = conn.window(&g, &[]);
    let viewport = conn.new_id();
    conn.send(viewporter, 1, &[Arg::U(viewport), Arg::U(surface)]);
    // A 2x1 buffer, red then green, shown 40x20 at 32,32.
    let (_, buffer) = conn.buffer_of(&g, 2, 1, XRGB, &[0x00FF_0000, 0x0000_FF00]);
    conn.send(viewport, 2, &[Arg::I(40), Arg::I(20)]); // set_destination
    conn.send(surface, op::ATTACH, &[Arg::U(buffer), Arg::I(0), Arg::I(0)]);
    conn.send(surface, op::COMMIT, &[]);
    assert!(conn.roundtrip(), "{:?}", conn.error);
    let (rgba, width) = screen_when(&pictures.0, "the scaled window", |rgba, width| pixel(rgba, width, 70, 50) == GREEN);
    // (point, colour): the left half red, the right half green, nothing
    // past 40x20.
    for ((x, y), want) in [((33, 33), RED), ((51, 51), RED), ((53, 33), GREEN), ((71, 51), GREEN), ((73, 40), BACKGROUND), ((40, 53), BACKGROUND)] {
        assert_eq!(pixel(&rgba, width, x, y), want, "scaled, at {x},{y}");
    }
    // The source cut to the green pixel: all 40x20 green.
    conn.send(viewport, 1, &[Arg::F(1.0), Arg::F(0.0), Arg::F(1.0), Arg::F(1.0)]);
    conn.send(surface, op::COMMIT, &[]);
    assert!(conn.roundtrip(), "{:?}", conn.error);
    let (rgba, width) = screen_when(&pictures.0, "the cropped window", |rgba, width| pixel(rgba, width, 33, 33) == GREEN);
    assert_eq!(pixel(&rgba, width, 71, 51), GREEN);

    // Errors: (what, request, arguments, error code)
    let cases: [(&str, u16, Vec<Arg>, u32); 3] = [
        ("a destination of zero width", 2, vec![Arg::I(0), Arg::I(5)], 0),
        ("a negative source", 1, vec![Arg::F(-1.0), Arg::F(0.0), Arg::F(1.0), Arg::F(1.0)], 0),
        ("a source outside the buffer", 1, vec![Arg::F(1.0), Arg::F(0.0), Arg::F(2.0), Arg::F(1.0)], 2),
    ];
    for (what, request, args, code) in cases {
        let mut conn = compositor.connect();
        let g = conn.bind_window_globals();
        let viewporter = conn.bind("wp_viewporter", 1);
        let ((surface, _, _), _) = conn.window(&g, &[]);
        let viewport = conn.new_id();
        conn.send(viewporter, 1, &[Arg::U(viewport), Arg::U(surface)]);
        let (_, buffer) = conn.buffer(&g, 2, 1, XRGB, 0);
        conn.send(surface, op::ATTACH, &[Arg::U(buffer), Arg::I(0), Arg::I(0)]);
        conn.send(viewport, request, &args);
        conn.send(surface, op::COMMIT, &[]);
        conn.wait_closed();
        let (object, got, message) = conn.error.clone().unwrap_or_else(|| panic!("{what}: no error"));
        assert_eq!((object, got), (viewport, code), "{what}: {message}");
    }
}

#[test]
fn windows_are_decorated_by_the_server_whatever_they_ask() {
    let compositor = Compositor::start("decoration", &[]);
    let mut conn = compositor.connect();
    let g = conn.bind_window_globals();
    let manager = conn.bind("zxdg_decoration_manager_v1", 1);
    let (surface, _, toplevel) = conn.toplevel(&g, &[]);
    let decoration = conn.new_id();
    conn.send(manager, 1, &[Arg::U(decoration), Arg::U(toplevel)]);
    // (request: set_mode client side, set_mode server side, unset_mode)
    for (request, args) in [(1, vec![Arg::U(1)]), (1, vec![Arg::U(2)]), (2, vec![])] {
        conn.send(decoration, request, &args);
    }
    conn.send(surface, op::COMMIT, &[]);
    assert!(conn.roundtrip(), "{:?}", conn.error);
    let modes: Vec<u32> = conn.take(decoration, 0).iter().map(|e| e.word(0)).collect();
    assert_eq!(modes, [2, 2, 2, 2], "server side, at once and after each request");
    // A second decoration object for the same window is refused.
    let again = conn.new_id();
    conn.send(manager, 1, &[Arg::U(again), Arg::U(toplevel)]);
    conn.wait_closed();
    let (object, code, message) = conn.error.clone().expect("a protocol error");
    assert_eq!((object, code), (again, 1), "already_constructed: {message}");
}
