//! A reusable component: tracks the compositor's outputs. It knows nothing
//! of the program that uses it, only that the program's state lends it out
//! (`AsMut<Outputs>`) and routes the events of its outputs to it
//! (`quorlin::delegate_dispatch!`).

use quorlin::globals::{BindError, GlobalList};
use quorlin::{Connection, DelegateDispatch, Dispatch, QueueHandle};

use wlgen_protocols::wayland::client::wl_output::{self, WlOutput};

/// What one output told about itself, complete once `done` came.
#[derive(Clone, Debug, Default)]
pub struct Output {
    pub make: String,
    pub model: String,
    pub position: (i32, i32),
    /// Width, height and refresh rate (mHz) of the current mode.
    pub mode: Option<(i32, i32, i32)>,
    pub scale: i32,
    pub done: bool,
}

/// The outputs, in the order bound.
#[derive(Debug, Default)]
pub struct Outputs {
    outputs: Vec<(WlOutput, Output)>,
}

/// The user data of the outputs this component binds: whose events it
/// handles is told by this type, so no other part of the program mixes in.
pub struct OutputData;

impl Outputs {
    /// Binds every output of the compositor (versions 1 to 3).
    pub fn bind<State>(&mut self, globals: &GlobalList, qh: &QueueHandle<State>) -> Result<(), BindError>
    where
        State: Dispatch<WlOutput, OutputData> + 'static,
    {
        for output in globals.bind_all::<WlOutput, _, _>(qh, 1..=3, |_| OutputData)? {
            self.outputs.push((output, Output { scale: 1, ..Output::default() }));
        }
        Ok(())
    }

    /// The outputs whose description is complete.
    pub fn complete(&self) -> impl Iterator<Item = &Output> {
        self.outputs.iter().map(|(_, o)| o).filter(|o| o.done)
    }
}

impl<State: AsMut<Outputs>> DelegateDispatch<WlOutput, OutputData, State> for Outputs {
    fn event(state: &mut State, proxy: &WlOutput, event: wl_output::Event, _: &OutputData, _: &Connection, _: &QueueHandle<State>) {
        let outputs = state.as_mut();
        let Some((_, output)) = outputs.outputs.iter_mut().find(|(o, _)| o == proxy) else { return };
        match event {
            wl_output::Event::Geometry { x, y, make, model, .. } => {
                output.position = (x, y);
                (output.make, output.model) = (make, model);
            }
            wl_output::Event::Mode { flags, width, height, refresh } => {
                let current = flags.into_result().is_ok_and(|f| f.contains(wl_output::Mode::Current));
                if current {
                    output.mode = Some((width, height, refresh));
                }
            }
            wl_output::Event::Scale { factor } => output.scale = factor,
            wl_output::Event::Done => output.done = true,
            _ => {}
        }
    }
}
