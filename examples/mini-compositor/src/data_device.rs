//! `wl_data_device_manager`, `wl_data_device`, `wl_data_source` and
//! `wl_data_offer`: the selection (copy and paste) between clients.
//!
//! The client with keyboard focus may set the selection; the focused
//! client gets it as an offer just before it gets the keyboard focus, and
//! again whenever it changes. A paste (`wl_data_offer.receive`) hands the
//! pasting client's pipe to the source's client (`wl_data_source.send`):
//! the data never passes through the compositor.
//!
//! Drag and drop is refused without ending the client: `start_drag`
//! cancels the source at once (a drag inside one client, without source,
//! is ignored), so no drag ever starts.

use std::collections::HashMap;
use std::os::fd::AsFd;

use tavisk::{Client, ClientId, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New, ObjectId, Resource};

use crate::protocol::{wl_data_device, wl_data_device_manager, wl_data_offer, wl_data_source};
use crate::state::App;

pub fn create_globals(dh: &DisplayHandle) {
    dh.create_global::<App, wl_data_device_manager::WlDataDeviceManager, ()>(wl_data_device_manager::WlDataDeviceManager::interface().version, ());
}

/// The seat's data devices, the clients' sources and the selection.
#[derive(Default)]
pub struct DataDevices {
    devices: Vec<(ClientId, wl_data_device::WlDataDevice)>,
    sources: HashMap<ObjectId, Source>,
    /// The source that holds the selection.
    selection: Option<ObjectId>,
}

struct Source {
    resource: wl_data_source::WlDataSource,
    mime_types: Vec<String>,
    /// Set once it was given to `set_selection` or `start_drag`.
    used: bool,
}

/// Sends the selection (or its absence) to `client`'s data devices as a
/// new offer per device.
pub fn offer_selection(app: &mut App, dh: &DisplayHandle, client: ClientId) {
    for (_, device) in app.seat.data.devices.iter().filter(|(c, _)| *c == client) {
        offer_to(&app.seat.data, dh, device);
    }
}

/// Sends the selection (or its absence) to one data device.
fn offer_to(data: &DataDevices, dh: &DisplayHandle, device: &wl_data_device::WlDataDevice) {
    let source = data.selection.as_ref().and_then(|id| data.sources.get(id).map(|s| (id, s)));
    let Some((id, source)) = source else {
        device.selection(None);
        return;
    };
    let Some(owner) = device.client() else { return };
    let Ok(offer) = dh.create_resource::<wl_data_offer::WlDataOffer, ObjectId, App>(&owner, device.version(), id.clone()) else { return };
    device.data_offer(&offer);
    for mime in &source.mime_types {
        offer.offer(mime.clone());
    }
    device.selection(Some(&offer));
}

/// The selection goes to `source` (none: cleared); the source it replaces
/// is cancelled, and the focused client hears of the change.
fn set_selection(app: &mut App, dh: &DisplayHandle, source: Option<ObjectId>) {
    let old = std::mem::replace(&mut app.seat.data.selection, source.clone());
    if let Some(old) = old.filter(|old| Some(old) != source.as_ref()) {
        if let Some(s) = app.seat.data.sources.get(&old) {
            s.resource.cancelled();
        }
    }
    if let Some(client) = app.seat.focused_client() {
        offer_selection(app, dh, client);
    }
}

impl GlobalDispatch<wl_data_device_manager::WlDataDeviceManager, ()> for App {
    fn bind(_: &mut App, _: &DisplayHandle, _: &Client, resource: New<wl_data_device_manager::WlDataDeviceManager>, _: &(), init: &mut DataInit<'_, App>) {
        init.init(resource, ());
    }
}

impl Dispatch<wl_data_device_manager::WlDataDeviceManager, ()> for App {
    fn request(
        app: &mut App,
        client: &Client,
        _: &wl_data_device_manager::WlDataDeviceManager,
        request: wl_data_device_manager::Request,
        _: &(),
        dh: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        match request {
            wl_data_device_manager::Request::CreateDataSource { id } => {
                let resource = init.init(id, ());
                app.seat.data.sources.insert(resource.id(), Source { resource, mime_types: Vec::new(), used: false });
            }
            wl_data_device_manager::Request::GetDataDevice { id, .. } => {
                let device = init.init(id, ());
                // A device made while its client has the keyboard focus
                // hears of the selection at once.
                if app.seat.focused_client() == Some(client.id()) {
                    offer_to(&app.seat.data, dh, &device);
                }
                app.seat.data.devices.push((client.id(), device));
            }
            _ => {}
        }
    }
}

impl Dispatch<wl_data_device::WlDataDevice, ()> for App {
    fn request(
        app: &mut App,
        client: &Client,
        _: &wl_data_device::WlDataDevice,
        request: wl_data_device::Request,
        _: &(),
        dh: &DisplayHandle,
        _: &mut DataInit<'_, App>,
    ) {
        match request {
            wl_data_device::Request::SetSelection { source, .. } => {
                let id = source.as_ref().map(|s| s.id());
                if let Some(source) = &source {
                    let Some(s) = app.seat.data.sources.get_mut(&source.id()) else { return };
                    if s.used {
                        source.post_error(wl_data_source::Error::InvalidSource as u32, "the source was used already");
                        return;
                    }
                    s.used = true;
                }
                // Only the client with keyboard focus sets the selection.
                if app.seat.focused_client() != Some(client.id()) {
                    if let Some(source) = &source {
                        source.cancelled();
                    }
                    return;
                }
                set_selection(app, dh, id);
            }
            wl_data_device::Request::StartDrag { source: Some(source), .. } => {
                if let Some(s) = app.seat.data.sources.get_mut(&source.id()) {
                    s.used = true;
                }
                source.cancelled();
            }
            wl_data_device::Request::Release => {}
            _ => {}
        }
    }

    fn destroyed(app: &mut App, _: ClientId, device: &wl_data_device::WlDataDevice, _: &()) {
        let id = device.id();
        app.seat.data.devices.retain(|(_, d)| d.id() != id);
    }
}

impl Dispatch<wl_data_source::WlDataSource, ()> for App {
    fn request(
        app: &mut App,
        _: &Client,
        source: &wl_data_source::WlDataSource,
        request: wl_data_source::Request,
        _: &(),
        _: &DisplayHandle,
        _: &mut DataInit<'_, App>,
    ) {
        if let wl_data_source::Request::Offer { mime_type } = request {
            if let Some(s) = app.seat.data.sources.get_mut(&source.id()) {
                if !s.mime_types.contains(&mime_type) {
                    s.mime_types.push(mime_type);
                }
            }
        }
        // set_actions only matters to drag and drop, which never starts.
    }

    fn destroyed(app: &mut App, _: ClientId, source: &wl_data_source::WlDataSource, _: &()) {
        let id = source.id();
        app.seat.data.sources.remove(&id);
        if app.seat.data.selection.as_ref() == Some(&id) {
            app.seat.data.selection = None;
            let focused = app.seat.focused_client();
            for (_, device) in app.seat.data.devices.iter().filter(|(c, _)| Some(*c) == focused) {
                device.selection(None);
            }
        }
    }
}

impl Dispatch<wl_data_offer::WlDataOffer, ObjectId> for App {
    fn request(
        app: &mut App,
        _: &Client,
        offer: &wl_data_offer::WlDataOffer,
        request: wl_data_offer::Request,
        source: &ObjectId,
        _: &DisplayHandle,
        _: &mut DataInit<'_, App>,
    ) {
        match request {
            wl_data_offer::Request::Receive { mime_type, fd } => {
                // An offer of a selection since replaced reads nothing: the
                // pipe closes when `fd` is dropped.
                let data = &app.seat.data;
                if data.selection.as_ref() == Some(source) {
                    if let Some(s) = data.sources.get(source) {
                        s.resource.send(mime_type, fd.as_fd());
                    }
                }
            }
            wl_data_offer::Request::Finish => {
                offer.post_error(wl_data_offer::Error::InvalidFinish as u32, "finish on an offer that is no drag and drop");
            }
            // accept and set_actions only matter to drag and drop.
            _ => {}
        }
    }
}
