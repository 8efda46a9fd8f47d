//! `wl_output` and `zxdg_output_manager_v1`: the one screen, as an output
//! of the size `--screen` gives, at scale 1.

use tavisk::{Client, ClientId, DataInit, Dispatch, DisplayHandle, GlobalDispatch, New, Resource};

use crate::protocol::wl_output;
use crate::protocol::xdg_output::{zxdg_output_manager_v1, zxdg_output_v1};
use crate::state::App;

pub const NAME: &str = "HEADLESS-1";
const MAKE: &str = "wlgen";
const MODEL: &str = "mini-compositor";
/// Millihertz of the frame clock (one frame each 16 ms).
const REFRESH: i32 = 62_500;

pub fn create_globals(dh: &DisplayHandle) {
    dh.create_global::<App, wl_output::WlOutput, ()>(wl_output::WlOutput::interface().version, ());
    dh.create_global::<App, zxdg_output_manager_v1::ZxdgOutputManagerV1, ()>(zxdg_output_manager_v1::ZxdgOutputManagerV1::interface().version, ());
}

fn description(app: &App) -> String {
    format!("headless screen {}x{}", app.screen_size.0, app.screen_size.1)
}

impl GlobalDispatch<wl_output::WlOutput, ()> for App {
    fn bind(app: &mut App, _: &DisplayHandle, client: &Client, resource: New<wl_output::WlOutput>, _: &(), init: &mut DataInit<'_, App>) {
        let output = init.init(resource, ());
        let (w, h) = app.screen_size;
        // A 96 dpi screen.
        let mm = |px: i32| (f64::from(px) * 25.4 / 96.0).round() as i32;
        output.geometry(0, 0, mm(w), mm(h), wl_output::Subpixel::Unknown, MAKE.into(), MODEL.into(), wl_output::Transform::Normal);
        output.mode(wl_output::Mode::Current | wl_output::Mode::Preferred, w, h, REFRESH);
        let version = output.version();
        if version >= 2 {
            output.scale(1);
        }
        if version >= 4 {
            output.name(NAME.into());
            output.description(description(app));
        }
        if version >= 2 {
            output.done();
        }
        // The client's windows shown already are on it.
        for s in app.surfaces.values().filter(|s| s.client == client.id()) {
            if crate::screen::surface_origin(app, &s.resource.id()).is_some() {
                s.resource.enter(&output);
            }
        }
        app.outputs.push((client.id(), output));
    }
}

impl Dispatch<wl_output::WlOutput, ()> for App {
    fn request(_: &mut App, _: &Client, _: &wl_output::WlOutput, _: wl_output::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}

    fn destroyed(app: &mut App, _: ClientId, output: &wl_output::WlOutput, _: &()) {
        let id = output.id();
        app.outputs.retain(|(_, o)| o.id() != id);
    }
}

impl GlobalDispatch<zxdg_output_manager_v1::ZxdgOutputManagerV1, ()> for App {
    fn bind(
        _: &mut App,
        _: &DisplayHandle,
        _: &Client,
        resource: New<zxdg_output_manager_v1::ZxdgOutputManagerV1>,
        _: &(),
        init: &mut DataInit<'_, App>,
    ) {
        init.init(resource, ());
    }
}

impl Dispatch<zxdg_output_manager_v1::ZxdgOutputManagerV1, ()> for App {
    fn request(
        app: &mut App,
        _: &Client,
        _: &zxdg_output_manager_v1::ZxdgOutputManagerV1,
        request: zxdg_output_manager_v1::Request,
        _: &(),
        _: &DisplayHandle,
        init: &mut DataInit<'_, App>,
    ) {
        let zxdg_output_manager_v1::Request::GetXdgOutput { id, output } = request else { return };
        let xdg_output = init.init(id, ());
        let (w, h) = app.screen_size;
        xdg_output.logical_position(0, 0);
        xdg_output.logical_size(w, h);
        let version = xdg_output.version();
        if version >= 2 {
            xdg_output.name(NAME.into());
            xdg_output.description(description(app));
        }
        // From version 3 on, wl_output.done ends the batch.
        if version >= 3 && output.version() >= 2 {
            output.done();
        } else {
            xdg_output.done();
        }
    }
}

impl Dispatch<zxdg_output_v1::ZxdgOutputV1, ()> for App {
    fn request(_: &mut App, _: &Client, _: &zxdg_output_v1::ZxdgOutputV1, _: zxdg_output_v1::Request, _: &(), _: &DisplayHandle, _: &mut DataInit<'_, App>) {}
}
