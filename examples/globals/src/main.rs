//! Lists the globals of the Wayland compositor that the environment names
//! (`WAYLAND_SOCKET`, or `WAYLAND_DISPLAY` under `XDG_RUNTIME_DIR`): one line
//! per global, in the order the compositor announced them,
//! `NAME INTERFACE VERSION`. Any failure ends in one `error: …` line on
//! stderr and exit status 1.

use std::error::Error;
use std::io::{self, Write};
use std::process::ExitCode;

use quorlin::{Connection, Dispatch, QueueHandle};

use wlgen_protocols::wayland::client::wl_display::WlDisplay;
use wlgen_protocols::wayland::client::wl_registry::{self, WlRegistry};

/// The globals announced so far: name, interface, version.
#[derive(Default)]
struct Globals(Vec<(u32, String, u32)>);

impl Dispatch<WlRegistry, ()> for Globals {
    fn event(
        state: &mut Self,
        _registry: &WlRegistry,
        event: wl_registry::Event,
        _data: &(),
        _conn: &Connection,
        _qh: &QueueHandle<Self>,
    ) {
        match event {
            wl_registry::Event::Global { name, interface, version } => state.0.push((name, interface, version)),
            wl_registry::Event::GlobalRemove { name } => state.0.retain(|global| global.0 != name),
            _ => {}
        }
    }
}

fn list_globals() -> Result<(), Box<dyn Error>> {
    let conn = Connection::connect_to_env()?;
    let mut queue = conn.new_event_queue();
    let display: WlDisplay = conn.display();
    let _registry = display.get_registry(&queue.handle(), ());

    // The registry announces every global as soon as it exists; the round
    // trip returns once all of those events have been dispatched.
    let mut globals = Globals::default();
    queue.roundtrip(&mut globals)?;

    let listing: String =
        globals.0.iter().map(|(name, interface, version)| format!("{name} {interface} {version}\n")).collect();
    io::stdout().write_all(listing.as_bytes()).map_err(|err| format!("cannot write the list: {err}"))?;
    Ok(())
}

fn main() -> ExitCode {
    match list_globals() {
        Ok(()) => ExitCode::SUCCESS,
        Err(err) => {
            // One line, whatever a compositor put into its error message.
            eprintln!("error: {}", err.to_string().replace(char::is_control, " "));
            ExitCode::FAILURE
        }
    }
}
