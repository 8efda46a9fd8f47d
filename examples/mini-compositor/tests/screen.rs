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
        let surface = conn.new_id();
        conn.send(g.compositor, op::CREATE_SURFACE, &[Arg::U(surface)]);
        let xdg = conn.new_id();
        conn.send(g.wm, op::GET_XDG_SURFACE, &[Arg::U(xdg), Arg::U(surface)]);
        let toplevel = conn.new_id();
        conn.send(xdg, op::GET_TOPLEVEL, &[Arg::U(toplevel)]);
        for &request in requests {
            let args: &[Arg] = if request == op::SET_FULLSCREEN { &[Arg::U(0)] } else { &[] };
            conn.send(toplevel, request, args);
        }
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
        let ((surface, parent_xdg, _), _) = conn.window(&g, &[]);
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
        assert_eq!(conn.take(xdg, 0).len(), 1);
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
