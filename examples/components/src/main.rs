//! Two reusable components, each handling the events of its own objects,
//! composed inside one program's state: connects as the environment says,
//! binds through both, and prints what they learnt after one round trip.
//! Any failure is one `error: …` line on stderr and exit status 1.

mod outputs;
mod shm_formats;

use std::error::Error;
use std::process::ExitCode;
use std::time::Duration;

use quorlin::globals::GlobalList;
use mernhold::protocol::WEnum;
use quorlin::Connection;

use outputs::{OutputData, Outputs};
use wlgen_protocols::wayland::client::{wl_output::WlOutput, wl_shm};
use shm_formats::{ShmData, ShmFormats};

/// The program's state: the two components side by side, each lent out to
/// the events that belong to it.
#[derive(Default)]
struct App {
    outputs: Outputs,
    shm: ShmFormats,
}

impl AsMut<Outputs> for App {
    fn as_mut(&mut self) -> &mut Outputs {
        &mut self.outputs
    }
}

impl AsMut<ShmFormats> for App {
    fn as_mut(&mut self) -> &mut ShmFormats {
        &mut self.shm
    }
}

quorlin::delegate_dispatch!(App: [WlOutput => OutputData] => Outputs);
quorlin::delegate_dispatch!(App: [wl_shm::WlShm => ShmData] => ShmFormats);

/// How long the compositor has to answer each round trip.
const PATIENCE: Duration = Duration::from_secs(5);

fn run() -> Result<(), Box<dyn Error>> {
    let conn = Connection::connect_to_env()?;
    let mut queue = conn.new_event_queue::<App>();
    let qh = queue.handle();
    let globals = GlobalList::new_timeout(&conn, PATIENCE)?;
    let mut app = App::default();
    app.outputs.bind(&globals, &qh)?;
    app.shm.bind(&globals, &qh)?;
    queue.roundtrip_timeout(&mut app, PATIENCE)?;

    for output in app.outputs.complete() {
        let (width, height, refresh) = output.mode.unwrap_or_default();
        println!(
            "output {} {} at {},{}: {width}x{height} {}.{:03} Hz, scale {}",
            output.make,
            output.model,
            output.position.0,
            output.position.1,
            refresh / 1000,
            refresh % 1000,
            output.scale
        );
    }
    let formats: Vec<String> = app
        .shm
        .formats
        .iter()
        .map(|f| match f {
            WEnum::Value(format) => format!("{format:?}"),
            WEnum::Unknown(code) => format!("{code:#010x}"),
        })
        .collect();
    println!("shm formats: {}", formats.join(" "));
    println!("argb8888: {}", if app.shm.supports(wl_shm::Format::Argb8888) { "yes" } else { "no" });
    Ok(())
}

fn main() -> ExitCode {
    match run() {
        Ok(()) => ExitCode::SUCCESS,
        Err(e) => {
            eprintln!("error: {e}");
            ExitCode::FAILURE
        }
    }
}
