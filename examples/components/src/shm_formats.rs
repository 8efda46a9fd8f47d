//! A reusable component: the pixel formats the compositor's `wl_shm`
//! takes, as a buffer pool would need to know them. Like `outputs`, it
//! handles the events of its own object inside any program's state.

use quorlin::globals::{BindError, GlobalList};
use mernhold::protocol::WEnum;
use quorlin::{Connection, DelegateDispatch, Dispatch, QueueHandle};

use wlgen_protocols::wayland::client::wl_shm::{self, WlShm};

/// The formats announced, in order.
#[derive(Debug, Default)]
pub struct ShmFormats {
    pub shm: Option<WlShm>,
    pub formats: Vec<WEnum<wl_shm::Format>>,
}

/// The user data of the `wl_shm` this component binds.
pub struct ShmData;

impl ShmFormats {
    /// Binds the compositor's `wl_shm`; its formats arrive with the next
    /// round trip.
    pub fn bind<State>(&mut self, globals: &GlobalList, qh: &QueueHandle<State>) -> Result<(), BindError>
    where
        State: Dispatch<WlShm, ShmData> + 'static,
    {
        self.shm = Some(globals.bind(qh, 1..=1, ShmData)?);
        Ok(())
    }

    /// Whether the compositor takes `format`.
    pub fn supports(&self, format: wl_shm::Format) -> bool {
        self.formats.contains(&WEnum::Value(format))
    }
}

impl<State: AsMut<ShmFormats>> DelegateDispatch<WlShm, ShmData, State> for ShmFormats {
    fn event(state: &mut State, _: &WlShm, event: wl_shm::Event, _: &ShmData, _: &Connection, _: &QueueHandle<State>) {
        if let wl_shm::Event::Format { format } = event {
            state.as_mut().formats.push(format);
        }
    }
}
