//! The seat: `wl_seat` with a pointer and a keyboard, driven by the input
//! script. The loop calls the hooks at the end (`create_globals`,
//! `deadline`, `after_dispatch`); the rest of the compositor exposes what
//! input needs (`App::toplevels`, `App::surface_at`, the screen's picture,
//! `App::request_frame` and `App::frame_count`).
//!
//! Keyboard focus goes to the newest mapped toplevel, to the next one on
//! `focus next`, and to the clicked one; when the focused toplevel goes,
//! the newest left takes it. Pointer focus is the surface under the
//! pointer, found again at each pointer command and when toplevels come
//! or go. No key is held between
//! two commands, so `enter` always carries an empty key list.

use std::os::fd::{AsFd, OwnedFd};
use std::time::Instant;

use tavisk::{Client, ClientId, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New, ObjectId, Resource};

use crate::data_device::{self, DataDevices};
use crate::input_script::{Chord, Command, Script};
use crate::keymap;
use crate::protocol::{wl_keyboard, wl_pointer, wl_seat, wl_surface, wl_touch};
use crate::state::App;

/// Key repeat the clients are told to do: keys a second, and the delay
/// before the first repeat in milliseconds. Scripted keys are released at
/// once, so they never repeat.
const REPEAT_RATE: i32 = 25;
const REPEAT_DELAY: i32 = 600;

/// Surface-local distance of one wheel step.
const SCROLL_STEP: f64 = 15.0;

/// The seat's state, kept in `App::seat`.
#[derive(Default)]
pub struct Seat {
    /// The keymap file every keyboard gets (made at the first keyboard).
    keymap: Option<(OwnedFd, u32)>,
    keyboards: Vec<(ClientId, wl_keyboard::WlKeyboard)>,
    pointers: Vec<(ClientId, wl_pointer::WlPointer)>,
    /// The toplevel with keyboard focus.
    focus: Option<Focus>,
    /// `App::toplevels` as the seat last saw it, to notice new ones.
    seen_toplevels: Vec<ObjectId>,
    pointer_focus: Option<Focus>,
    /// Where the pointer is, once a script moved it.
    pointer: Option<(f64, f64)>,
    /// Depressed modifiers, as `wl_keyboard.modifiers` sends them.
    mods: u32,
    pub data: DataDevices,
    script: Option<Runner>,
    /// Set by the script's `quit`: the loop ends.
    pub quit: bool,
}

/// A focused surface.
#[derive(Clone)]
struct Focus {
    surface: wl_surface::WlSurface,
    client: ClientId,
}

impl Seat {
    /// Runs `script` from the first loop round on.
    pub fn set_script(&mut self, script: Script) {
        self.script = Some(Runner { commands: script.commands, next: 0, wait: None });
    }

    /// The client with keyboard focus.
    pub fn focused_client(&self) -> Option<ClientId> {
        self.focus.as_ref().map(|f| f.client)
    }
}

pub fn create_globals(dh: &DisplayHandle) {
    dh.create_global::<App, wl_seat::WlSeat, ()>(wl_seat::WlSeat::interface().version, ());
    data_device::create_globals(dh);
}

/// When the seat must run next: now while the script has a command to
/// run, at the end of a `wait`; none while it waits for a client (a focus,
/// windows) or for frames (the frame clock wakes the loop then).
pub fn deadline(app: &App) -> Option<Instant> {
    let runner = app.seat.script.as_ref()?;
    match runner.wait {
        Some(Wait::Until(at)) => Some(at),
        Some(_) => None,
        None => match runner.commands.get(runner.next) {
            Some((_, command)) if command.needs_focus() && app.seat.focus.is_none() => None,
            _ => Some(Instant::now()),
        },
    }
}

/// Runs after every round of dispatching and at the seat's deadline.
pub fn after_dispatch(app: &mut App, dh: &DisplayHandle, now: Instant) {
    follow_toplevels(app, dh);
    run_script(app, dh, now);
}

/// Moves the keyboard focus when toplevels were mapped or went away.
fn follow_toplevels(app: &mut App, dh: &DisplayHandle) {
    if app.seat.seen_toplevels == app.toplevels {
        return;
    }
    let new = app.toplevels.iter().rev().find(|t| !app.seat.seen_toplevels.contains(t)).cloned();
    app.seat.seen_toplevels = app.toplevels.clone();
    let focus_gone = app.seat.focus.as_ref().is_some_and(|f| !app.toplevels.contains(&f.surface.id()));
    if let Some(new) = new {
        set_focus(app, dh, Some(new));
    } else if focus_gone || app.seat.focus.is_none() {
        set_focus(app, dh, app.toplevels.last().cloned());
    }
    if app.seat.pointer_focus.as_ref().is_some_and(|f| !f.surface.is_alive()) {
        app.seat.pointer_focus = None;
    }
    // A window that came or went under the resting pointer: leave and
    // enter, no motion.
    if let Some((x, y)) = app.seat.pointer {
        move_pointer(app, x, y, false);
    }
}

/// Gives the keyboard focus to the toplevel `id` (none: to nobody).
fn set_focus(app: &mut App, dh: &DisplayHandle, id: Option<ObjectId>) {
    let next = id.and_then(|id| app.surfaces.get(&id)).map(|s| Focus { surface: s.resource.clone(), client: s.client });
    if app.seat.focus.as_ref().map(|f| f.surface.id()) == next.as_ref().map(|f| f.surface.id()) {
        return;
    }
    if let Some(old) = app.seat.focus.take() {
        crate::xdg_shell::set_activated(app, &old.surface.id(), false);
        // A surface already destroyed gets no leave: its client knows.
        if old.surface.is_alive() {
            let serial = app.next_serial();
            for (_, k) in app.seat.keyboards.iter().filter(|(c, _)| *c == old.client) {
                k.leave(serial, &old.surface);
            }
        }
    }
    if let Some(new) = &next {
        crate::xdg_shell::set_activated(app, &new.surface.id(), true);
        // The selection comes just before the keyboard focus.
        data_device::offer_selection(app, dh, new.client);
        let serial = app.next_serial();
        for (_, k) in app.seat.keyboards.iter().filter(|(c, _)| *c == new.client) {
            k.enter(serial, &new.surface, Vec::new());
            k.modifiers(serial, app.seat.mods, 0, 0, 0);
        }
    }
    app.seat.focus = next;
}

/// A script being run.
struct Runner {
    commands: Vec<(usize, Command)>,
    next: usize,
    wait: Option<Wait>,
}

enum Wait {
    Until(Instant),
    /// Until `App::frame_count` reaches this.
    Frame(u64),
    /// Until this many toplevels are mapped.
    Windows(usize),
}

fn run_script(app: &mut App, dh: &DisplayHandle, now: Instant) {
    loop {
        let Some(runner) = app.seat.script.as_mut() else { return };
        match runner.wait {
            Some(Wait::Until(at)) if now < at => return,
            Some(Wait::Frame(n)) if app.frame_count < n => {
                // The clock runs while a script waits for it.
                app.request_frame();
                return;
            }
            Some(Wait::Windows(n)) if app.toplevels.len() < n => return,
            _ => runner.wait = None,
        }
        let Some((line, command)) = runner.commands.get(runner.next).cloned() else {
            app.seat.script = None;
            return;
        };
        // Input goes to the focused toplevel: it waits for one.
        if command.needs_focus() && app.seat.focus.is_none() {
            return;
        }
        runner.next += 1;
        match command {
            Command::Type(chords) => {
                for chord in &chords {
                    press(app, chord);
                }
            }
            Command::Key(chord) => press(app, &chord),
            Command::Move { x, y } => move_pointer(app, x, y, true),
            Command::Click(button) => click(app, dh, button.code()),
            Command::Scroll(steps) => scroll(app, steps),
            Command::Wait(ms) => set_wait(app, Wait::Until(now + ms)),
            Command::WaitFrames(n) => {
                let target = app.frame_count + u64::from(n);
                set_wait(app, Wait::Frame(target));
            }
            Command::WaitWindows(n) => set_wait(app, Wait::Windows(n as usize)),
            Command::FocusNext => {
                let next = app.seat.focus.as_ref().and_then(|f| app.toplevels.iter().position(|t| *t == f.surface.id())).map_or(0, |i| i + 1);
                let id = app.toplevels.get(next).or(app.toplevels.first()).cloned();
                set_focus(app, dh, id);
            }
            Command::Snapshot(name) => {
                if let Err(e) = app.snapshot_screen(&name) {
                    eprintln!("mini-compositor: input line {line}: {e}");
                }
            }
            Command::Quit => {
                app.seat.quit = true;
                app.seat.script = None;
                return;
            }
        }
    }
}

fn set_wait(app: &mut App, wait: Wait) {
    if let Some(runner) = app.seat.script.as_mut() {
        runner.wait = Some(wait);
    }
}

/// Sends one key event to the focused client's keyboards.
fn key(app: &mut App, code: u32, pressed: bool) {
    let Some(client) = app.seat.focused_client() else { return };
    let serial = app.next_serial();
    let time = app.time();
    let state = if pressed { wl_keyboard::KeyState::Pressed } else { wl_keyboard::KeyState::Released };
    for (_, k) in app.seat.keyboards.iter().filter(|(c, _)| *c == client) {
        k.key(serial, time, code, state);
    }
}

fn set_mods(app: &mut App, mods: u32) {
    app.seat.mods = mods;
    let Some(client) = app.seat.focused_client() else { return };
    let serial = app.next_serial();
    for (_, k) in app.seat.keyboards.iter().filter(|(c, _)| *c == client) {
        k.modifiers(serial, mods, 0, 0, 0);
    }
}

/// Presses and releases a key, its modifiers held around it.
fn press(app: &mut App, chord: &Chord) {
    let base = app.seat.mods;
    let mut mods = base;
    for m in &chord.mods {
        key(app, m.code(), true);
        mods |= m.mask();
        set_mods(app, mods);
    }
    key(app, chord.code, true);
    key(app, chord.code, false);
    for m in chord.mods.iter().rev() {
        key(app, m.code(), false);
        mods &= !m.mask() | base;
        set_mods(app, mods);
    }
}

/// The pointers of `client`.
fn pointers_of(app: &App, client: Option<ClientId>) -> impl Iterator<Item = &wl_pointer::WlPointer> {
    app.seat.pointers.iter().filter(move |(c, _)| Some(*c) == client).map(|(_, p)| p)
}

/// The pointers of the client that owns the pointer focus.
fn focused_pointers(app: &App) -> impl Iterator<Item = &wl_pointer::WlPointer> {
    pointers_of(app, app.seat.pointer_focus.as_ref().map(|f| f.client))
}

/// Ends a group of pointer events (pointers of version 5 on).
fn frame_of(app: &App, client: Option<ClientId>) {
    for p in pointers_of(app, client).filter(|p| p.version() >= 5) {
        p.frame();
    }
}

fn pointer_frame(app: &App) {
    frame_of(app, app.seat.pointer_focus.as_ref().map(|f| f.client));
}

/// Puts the pointer at the screen point (`x`, `y`): leave and enter when
/// the surface under it changes, else motion if `motion`. Gives whether
/// the pointer is over a surface.
fn move_pointer(app: &mut App, x: f64, y: f64, motion: bool) {
    app.seat.pointer = Some((x, y));
    let under = app.surface_at(x, y);
    let same = match (&app.seat.pointer_focus, &under) {
        (Some(f), Some((s, _, _))) => f.surface.id() == s.id(),
        (None, None) => true,
        _ => false,
    };
    if same {
        if let (Some((_, lx, ly)), true) = (under, motion) {
            let time = app.time();
            for p in focused_pointers(app) {
                p.motion(time, lx, ly);
            }
            pointer_frame(app);
        }
        return;
    }
    if let Some(old) = app.seat.pointer_focus.take() {
        if old.surface.is_alive() {
            let serial = app.next_serial();
            for p in pointers_of(app, Some(old.client)) {
                p.leave(serial, &old.surface);
            }
            frame_of(app, Some(old.client));
        }
    }
    let Some((surface, lx, ly)) = under else { return };
    let Some(client) = surface.client().map(|c| c.id()) else { return };
    app.seat.pointer_focus = Some(Focus { surface: surface.clone(), client });
    let serial = app.next_serial();
    for p in focused_pointers(app) {
        p.enter(serial, &surface, lx, ly);
    }
    pointer_frame(app);
}

/// The toplevel that takes the keyboard focus when `surface` is clicked:
/// the toplevel its subsurface and popup parents lead to, else its
/// client's newest toplevel.
fn toplevel_of(app: &App, surface: &wl_surface::WlSurface, client: ClientId) -> Option<ObjectId> {
    let mut at = surface.id();
    // Bounded like every walk up the tree: a broken map must not hang.
    for _ in 0..64 {
        if app.toplevels.contains(&at) {
            return Some(at);
        }
        let Some(s) = app.surfaces.get(&at) else { break };
        let parent = match s.subsurface() {
            Some(sub) => Some(sub.parent.clone()),
            None => s.xdg().and_then(|x| x.popup()).and_then(|p| p.parent.clone()),
        };
        let Some(parent) = parent else { break };
        at = parent;
    }
    app.toplevels.iter().rev().find(|t| app.surfaces.get(t).is_some_and(|s| s.client == client)).cloned()
}

fn click(app: &mut App, dh: &DisplayHandle, button: u32) {
    // The screen may have changed under the pointer since it last moved.
    let (x, y) = app.seat.pointer.unwrap_or_default();
    move_pointer(app, x, y, false);
    if let Some(f) = app.seat.pointer_focus.clone() {
        let target = toplevel_of(app, &f.surface, f.client);
        if target.is_some() {
            set_focus(app, dh, target);
        }
    }
    for state in [wl_pointer::ButtonState::Pressed, wl_pointer::ButtonState::Released] {
        let serial = app.next_serial();
        let time = app.time();
        for p in focused_pointers(app) {
            p.button(serial, time, button, state);
        }
        pointer_frame(app);
    }
}

fn scroll(app: &mut App, steps: i32) {
    let (x, y) = app.seat.pointer.unwrap_or_default();
    move_pointer(app, x, y, false);
    let time = app.time();
    let axis = wl_pointer::Axis::VerticalScroll;
    for p in focused_pointers(app) {
        if p.version() >= 5 {
            p.axis_source(wl_pointer::AxisSource::Wheel);
        }
        p.axis(time, axis, f64::from(steps) * SCROLL_STEP);
        match p.version() {
            8.. => p.axis_value120(axis, steps.saturating_mul(120)),
            5..=7 => p.axis_discrete(axis, steps),
            _ => {}
        }
    }
    pointer_frame(app);
}

impl GlobalDispatch<wl_seat::WlSeat, ()> for App {
    fn bind(_: &mut App, _: &DisplayHandle, _: &Client, resource: New<wl_seat::WlSeat>, _: &(), init: &mut DataInit<'_, App>) {
        let seat = init.init(resource, ());
        seat.capabilities(wl_seat::Capability::Pointer | wl_seat::Capability::Keyboard);
        if seat.version() >= 2 {
            seat.name("seat0".into());
        }
    }
}

impl Dispatch<wl_seat::WlSeat, ()> for App {
    fn request(
        app: &mut App,
        client: &Client,
        seat: &wl_seat::WlSeat,
        request: wl_seat::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        match request {
            wl_seat::Request::GetPointer { id } => {
                let pointer = init.init(id, ());
                app.seat.pointers.push((client.id(), pointer.clone()));
                // A new pointer of the client under the pointer enters at once.
                if let Some(f) = app.seat.pointer_focus.clone().filter(|f| f.client == client.id()) {
                    let (x, y) = app.seat.pointer.unwrap_or_default();
                    if let Some((_, lx, ly)) = app.surface_at(x, y).filter(|(s, _, _)| s.id() == f.surface.id()) {
                        pointer.enter(app.next_serial(), &f.surface, lx, ly);
                        if pointer.version() >= 5 {
                            pointer.frame();
                        }
                    }
                }
            }
            wl_seat::Request::GetKeyboard { id } => {
                let keyboard = init.init(id, ());
                if app.seat.keymap.is_none() {
                    match keymap::keymap_file() {
                        Ok(file) => app.seat.keymap = Some(file),
                        Err(e) => eprintln!("mini-compositor: cannot make the keymap file: {e}"),
                    }
                }
                match &app.seat.keymap {
                    Some((fd, size)) => keyboard.keymap(wl_keyboard::KeymapFormat::XkbV1, fd.as_fd(), *size),
                    None => {
                        // No keymap: the protocol wants a descriptor all the same.
                        if let Ok(null) = std::fs::File::open("/dev/null") {
                            keyboard.keymap(wl_keyboard::KeymapFormat::NoKeymap, null.as_fd(), 0);
                        }
                    }
                }
                if keyboard.version() >= 4 {
                    keyboard.repeat_info(REPEAT_RATE, REPEAT_DELAY);
                }
                app.seat.keyboards.push((client.id(), keyboard.clone()));
                if let Some(f) = app.seat.focus.clone().filter(|f| f.client == client.id()) {
                    let serial = app.next_serial();
                    keyboard.enter(serial, &f.surface, Vec::new());
                    keyboard.modifiers(serial, app.seat.mods, 0, 0, 0);
                }
            }
            wl_seat::Request::GetTouch { id } => {
                init.init(id, ());
                seat.post_error(wl_seat::Error::MissingCapability as u32, "the seat has no touch device");
            }
            wl_seat::Request::Release => {}
            _ => {}
        }
    }
}

impl Dispatch<wl_keyboard::WlKeyboard, ()> for App {
    fn request(_: &mut App, _: &Client, _: &wl_keyboard::WlKeyboard, _: wl_keyboard::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}

    fn destroyed(app: &mut App, _: ClientId, keyboard: &wl_keyboard::WlKeyboard, _: &()) {
        let id = keyboard.id();
        app.seat.keyboards.retain(|(_, k)| k.id() != id);
    }
}

/// The role of a surface given to `wl_pointer.set_cursor`.
const CURSOR_ROLE: &str = "wl_pointer cursor";

impl Dispatch<wl_pointer::WlPointer, ()> for App {
    fn request(
        app: &mut App,
        _: &Client,
        pointer: &wl_pointer::WlPointer,
        request: wl_pointer::Request,
        _: &(),
        _: &DisplayHandle,
        _: &mut DataInit<'_, App>,
    ) {
        // The compositor draws no cursor: a cursor surface is only checked
        // for another role (its buffers are released as they come).
        if let wl_pointer::Request::SetCursor { surface: Some(surface), .. } = request {
            if let Some(s) = app.surfaces.get_mut(&surface.id()) {
                match s.role {
                    crate::compositor::Role::None => s.role = crate::compositor::Role::Other(CURSOR_ROLE),
                    crate::compositor::Role::Other(CURSOR_ROLE) => {}
                    _ => pointer.post_error(wl_pointer::Error::Role as u32, format!("the cursor surface has the role {} already", s.role.name())),
                }
            }
        }
    }

    fn destroyed(app: &mut App, _: ClientId, pointer: &wl_pointer::WlPointer, _: &()) {
        let id = pointer.id();
        app.seat.pointers.retain(|(_, p)| p.id() != id);
    }
}

impl Dispatch<wl_touch::WlTouch, ()> for App {
    fn request(_: &mut App, _: &Client, _: &wl_touch::WlTouch, _: wl_touch::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}
