//! The objects the display serves itself: `wl_display` (`sync`,
//! `get_registry`), the registries with `bind` and its checks, and the
//! callbacks.

use std::os::unix::io::OwnedFd;

use smallvec::SmallVec;

use crate::ObjectId;
use crate::core::{display, registry, WL_CALLBACK_INTERFACE, WL_DISPLAY_INTERFACE, WL_REGISTRY_INTERFACE};
use crate::map::{ObjectMap, SERVER_ID_START};
use crate::protocol::{Argument, INLINE_ARGS};

use super::client::{Client, Decoded, Fault, Pending, Slot, holds, push_core, too_many_objects};
use super::driver::{State, queued};
use super::{ClientId, DISPLAY_ID, GlobalId, Incoming};

pub(super) fn global_args(name: u32, interface: &str, version: u32) -> SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]> {
    let mut args = SmallVec::new();
    args.push(Argument::Uint(name));
    args.push(Argument::Str(Some(Box::new(std::ffi::CString::new(interface).unwrap_or_default()))));
    args.push(Argument::Uint(version));
    args
}

pub(super) type CoreEvent = (u32, u16, SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>);

/// Sends, to every registry of every client, the event `make` gives for it.
pub(super) fn announce(state: &mut State, epoll: &OwnedFd, make: impl Fn(&Client, u32, &State) -> Option<CoreEvent>) {
    let mut events: Vec<(u32, CoreEvent)> = Vec::new();
    for (key, client) in &state.clients {
        if client.closing.is_some() {
            continue;
        }
        for &id in &client.registries {
            if let Some(event) = make(client, id, state) {
                events.push((*key, event));
            }
        }
    }
    let mut keys: Vec<u32> = Vec::new();
    for (key, (sender, opcode, args)) in events {
        if let Some(client) = state.clients.get_mut(&key) {
            push_core(client, sender, &WL_REGISTRY_INTERFACE, opcode, &args);
        }
        if keys.last() != Some(&key) {
            keys.push(key);
        }
    }
    for key in keys {
        queued(state, epoll, key);
    }
}

/// A request to the display or a registry.
pub(super) fn core_request(
    state: &mut State,
    key: u32,
    sender: &ObjectId,
    opcode: u16,
    args: SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>,
) -> Decoded {
    let invalid = |id: u32| {
        Decoded::Fault(Fault::display(display::ERROR_INVALID_METHOD, format!("invalid new id {id}")))
    };
    let limit = state.limits.objects;
    let full = |map: &ObjectMap<Slot>, id: u32| map.get(id).is_none() && holds(map) >= limit;
    if std::ptr::eq(sender.interface, &WL_DISPLAY_INTERFACE) {
        let Some(&Argument::NewId(id)) = args.first() else { return invalid(0) };
        state.serial = state.serial.wrapping_add(1);
        let serial = state.serial;
        let globals: Vec<(u32, &'static str, u32)>;
        let Some(client) = state.clients.get_mut(&key) else { return Decoded::Done };
        if full(&client.map, id) {
            return Decoded::Fault(too_many_objects(limit));
        }
        match opcode {
            display::REQ_SYNC => {
                if id >= SERVER_ID_START || client.map.insert_at(id, &WL_CALLBACK_INTERFACE, 1, Some(Slot::Core)).is_err() {
                    return invalid(id);
                }
                push_core(client, id, &WL_CALLBACK_INTERFACE, 0, &[Argument::Uint(serial)]);
                client.map.kill(id);
                push_core(client, DISPLAY_ID, &WL_DISPLAY_INTERFACE, display::EVT_DELETE_ID, &[Argument::Uint(id)]);
            }
            _ => {
                if id >= SERVER_ID_START || client.map.insert_at(id, &WL_REGISTRY_INTERFACE, 1, Some(Slot::Core)).is_err() {
                    return invalid(id);
                }
                client.registries.push(id);
                let (cid, cdata) = (client.id, client.data.clone());
                globals = state
                    .globals
                    .iter()
                    .enumerate()
                    .filter_map(|(i, g)| {
                        let g = g.as_ref()?;
                        (g.enabled && g.visible_to(cid, &cdata)).then(|| (i as u32 + 1, g.interface.name, g.version))
                    })
                    .collect();
                let Some(client) = state.clients.get_mut(&key) else { return Decoded::Done };
                for (name, interface, version) in globals {
                    push_core(client, id, &WL_REGISTRY_INTERFACE, registry::EVT_GLOBAL, &global_args(name, interface, version));
                }
            }
        }
        return Decoded::Done;
    }
    if !std::ptr::eq(sender.interface, &WL_REGISTRY_INTERFACE) {
        // A callback: it has no requests, so nothing gets here.
        return Decoded::Done;
    }
    // wl_registry.bind(name, interface, version, id)
    let (Some(Argument::Uint(name)), Some(Argument::Str(Some(iface))), Some(Argument::Uint(version)), Some(Argument::NewId(id))) =
        (args.first(), args.get(1), args.get(2), args.get(3))
    else {
        return invalid(0);
    };
    let (name, version, id) = (*name, *version, *id);
    let iface = iface.to_string_lossy().into_owned();
    let registry_fault = |message: String| {
        Decoded::Fault(Fault { object: sender.id, interface: WL_REGISTRY_INTERFACE.name, code: display::ERROR_INVALID_OBJECT, message })
    };
    let Some(client) = state.clients.get(&key) else { return Decoded::Done };
    let global = state.globals.get(name.wrapping_sub(1) as usize).and_then(Option::as_ref);
    let Some(global) = global.filter(|g| g.visible_to(client.id, &client.data)) else {
        return registry_fault(format!("invalid global {iface} ({name})"));
    };
    if global.interface.name != iface {
        return registry_fault(format!(
            "invalid interface for global {name}: have {}, wanted {iface}",
            global.interface.name
        ));
    }
    if version == 0 || version > global.version {
        return registry_fault(format!("invalid version for global {iface} ({name}): have {}, wanted {version}", global.version));
    }
    let (interface, global_data, handler) = (global.interface, global.data.clone(), global.handler);
    let Some(client) = state.clients.get_mut(&key) else { return Decoded::Done };
    if id >= SERVER_ID_START {
        return invalid(id);
    }
    if full(&client.map, id) {
        return Decoded::Fault(too_many_objects(limit));
    }
    let serial = match client.map.insert_at(id, interface, version, None) {
        Ok(serial) => serial,
        Err(_) => return invalid(id),
    };
    let object = ObjectId::new(id, serial, key, interface);
    let client_data = client.data.clone();
    let mut created = SmallVec::new();
    created.push(object.clone());
    state.pending = Some(Pending { client: ClientId(key), created, destroy: None });
    Decoded::Out(Incoming::Bind {
        client: ClientId(key),
        client_data,
        global: GlobalId(name),
        object,
        global_data,
        handler,
    })
}

