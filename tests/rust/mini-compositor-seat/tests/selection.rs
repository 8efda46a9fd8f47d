//! Copy in one client, paste in another, through the compositor: the text
//! goes by the pasting client's pipe to the copying client.

use std::io::Read;

use wlgen_mini_compositor_seat_test::{Compositor, Heard, TempDir, Window};

#[test]
fn text_copied_in_one_client_is_pasted_in_another() {
    let runtime = TempDir::new("seat-selection");
    let compositor = Compositor::start(&runtime.0, &[]);

    let mut copier = Window::open(&runtime.0, &compositor.name, 0xff20_4060, (64, 48));
    copier.until("the copier's keyboard focus", |s| s.heard.contains(&Heard::KeyboardEnter));
    let source = copier.copy("copied through the compositor");
    copier.roundtrip();
    // The focused client hears of its own selection.
    assert_eq!(copier.state.heard.last(), Some(&Heard::Selection(true)));

    // The newest window takes the focus, and the selection comes with it,
    // before the enter.
    let mut paster = Window::open(&runtime.0, &compositor.name, 0xff60_4020, (64, 48));
    paster.until("the paster's keyboard focus", |s| s.heard.contains(&Heard::KeyboardEnter));
    let order: Vec<&Heard> = paster.state.heard.iter().filter(|h| matches!(h, Heard::Selection(_) | Heard::KeyboardEnter)).collect();
    assert_eq!(order, [&Heard::Selection(true), &Heard::KeyboardEnter]);
    copier.until("the copier's keyboard leave", |s| s.heard.contains(&Heard::KeyboardLeave));

    let mut pipe = paster.paste();
    copier.roundtrip();
    let mut text = String::new();
    pipe.read_to_string(&mut text).unwrap();
    assert_eq!(text, "copied through the compositor");

    // A device made while its client has the focus hears of the
    // selection at once.
    let before = paster.state.heard.len();
    let _second = paster.new_data_device();
    paster.roundtrip();
    assert_eq!(paster.state.heard[before..], [Heard::Selection(true)]);

    // A client without the keyboard focus cannot take the selection: its
    // source is cancelled, and the paster keeps the first text.
    let late = copier.copy("from the background");
    copier.roundtrip();
    assert!(copier.state.heard.contains(&Heard::Cancelled("from the background".into())));
    paster.roundtrip();
    let mut pipe = paster.paste();
    copier.roundtrip();
    text.clear();
    pipe.read_to_string(&mut text).unwrap();
    assert_eq!(text, "copied through the compositor");
    late.destroy();

    // Drag and drop is refused: the source is cancelled, nobody ends.
    let drag = paster.manager_source("dragged");
    paster.data_device.start_drag(Some(&drag), &paster.surface, None, paster.state.enter_serial);
    paster.roundtrip();
    assert!(paster.state.heard.contains(&Heard::Cancelled("dragged".into())));

    // The selection's source goes away: the focused client hears that
    // there is none.
    source.destroy();
    copier.roundtrip();
    paster.until("the selection cleared", |s| s.heard.last() == Some(&Heard::Selection(false)));
    assert!(paster.state.selection.is_none());

    assert!(compositor.stop(libc::SIGTERM).success());
}
