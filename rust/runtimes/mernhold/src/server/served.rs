//! The objects the display serves itself: `wl_display` (`sync`,
//! `get_registry`), the registries with `bind` and its checks, and
//! announcements of globals to the registries.

use std::os::unix::io::OwnedFd;

use smallvec::SmallVec;

use crate::core::{display, registry, WL_CALLBACK_INTERFACE, WL_DISPLAY_INTERFACE, WL_REGISTRY_INTERFACE};
use crate::map::SERVER_ID_START;
use crate::protocol::{Argument, INLINE_ARGS};
use crate::{ObjectId, DISPLAY_ID};

use super::client::{too_many_objects, Client, Context, Decoded, Pending, Slot};
use super::error::{Fault, FaultReason};
use super::globals::Global;
use super::{GlobalId, Incoming};

/// The arguments of an event of the library's own.
pub(super) type CoreArgs = SmallVec<[Argument<u32, OwnedFd>; INLINE_ARGS]>;

/// The arguments of `wl_registry.global`.
pub(super) fn global_args(name: u32, interface: &str, version: u32) -> CoreArgs {
    let mut args = SmallVec::new();
    args.push(Argument::Uint(name));
    args.push(Argument::Str(Some(Box::new(std::ffi::CString::new(interface).unwrap_or_default()))));
    args.push(Argument::Uint(version));
    args
}

fn invalid_new_id(id: u32) -> Fault {
    Fault::display(FaultReason::InvalidNewId(id))
}

impl Client {
    /// `wl_display.sync` or `get_registry`.
    pub(super) fn serve_display(&mut self, ctx: &mut Context<'_>, opcode: u16, args: CoreArgs) -> Result<Decoded, Fault> {
        let Some(&Argument::NewId(id)) = args.first() else { return Err(invalid_new_id(0)) };
        *ctx.serial = ctx.serial.wrapping_add(1);
        if self.is_full(&ctx.limits, id) {
            return Err(too_many_objects(ctx.limits.objects));
        }
        if opcode == display::REQ_SYNC {
            self.sync(id, *ctx.serial)?;
        } else {
            self.get_registry(id, ctx.globals)?;
        }
        Ok(Decoded::Done)
    }

    /// A new object of the library's own at `id`.
    fn insert_core(&mut self, id: u32, interface: &'static crate::protocol::Interface, slot: Slot) -> Result<(), Fault> {
        if id >= SERVER_ID_START || self.map.insert_at(id, interface, 1, Some(slot)).is_err() {
            return Err(invalid_new_id(id));
        }
        Ok(())
    }

    /// `wl_display.sync`: the callback is done at once (everything before
    /// it was answered) and its id freed.
    fn sync(&mut self, id: u32, serial: u32) -> Result<(), Fault> {
        self.insert_core(id, &WL_CALLBACK_INTERFACE, Slot::Callback)?;
        self.push_core(id, &WL_CALLBACK_INTERFACE, 0, &[Argument::Uint(serial)]);
        self.map.kill(id);
        self.push_core(DISPLAY_ID, &WL_DISPLAY_INTERFACE, display::EVT_DELETE_ID, &[Argument::Uint(id)]);
        Ok(())
    }

    /// `wl_display.get_registry`: the new registry hears of every enabled
    /// global the client may see.
    fn get_registry(&mut self, id: u32, globals: &[Option<Global>]) -> Result<(), Fault> {
        self.insert_core(id, &WL_REGISTRY_INTERFACE, Slot::Registry)?;
        self.registries.push(id);
        for (index, global) in globals.iter().enumerate() {
            let Some(g) = global else { continue };
            if g.enabled && g.visible_to(self.id, &self.data) {
                let args = global_args(index as u32 + 1, g.interface.name, g.version);
                self.push_core(id, &WL_REGISTRY_INTERFACE, registry::EVT_GLOBAL, &args);
            }
        }
        Ok(())
    }

    /// `wl_registry.bind(name, interface, version, id)`: checked against
    /// the global, the new object goes to the program to initialise.
    pub(super) fn serve_registry(&mut self, ctx: &mut Context<'_>, sender: &ObjectId, args: CoreArgs) -> Result<Decoded, Fault> {
        let (Some(Argument::Uint(name)), Some(Argument::Str(Some(iface))), Some(Argument::Uint(version)), Some(Argument::NewId(id))) =
            (args.first(), args.get(1), args.get(2), args.get(3))
        else {
            return Err(invalid_new_id(0));
        };
        let (name, version, id) = (*name, *version, *id);
        let interface = iface.to_string_lossy().into_owned();
        let registry_fault = |reason| Fault::on(sender.id, WL_REGISTRY_INTERFACE.name, reason);
        let global = ctx.globals.get(name.wrapping_sub(1) as usize).and_then(Option::as_ref);
        let Some(global) = global.filter(|g| g.visible_to(self.id, &self.data)) else {
            return Err(registry_fault(FaultReason::UnknownGlobal { name, interface }));
        };
        if global.interface.name != interface {
            return Err(registry_fault(FaultReason::GlobalInterface { name, have: global.interface.name, wanted: interface }));
        }
        if version == 0 || version > global.version {
            return Err(registry_fault(FaultReason::GlobalVersion { name, interface, have: global.version, wanted: version }));
        }
        if id >= SERVER_ID_START {
            return Err(invalid_new_id(id));
        }
        if self.is_full(&ctx.limits, id) {
            return Err(too_many_objects(ctx.limits.objects));
        }
        self.map.insert_at(id, global.interface, version, None).map_err(|_| invalid_new_id(id))?;
        let object = self.map.object_id(id).ok_or(invalid_new_id(id))?;
        let mut created = SmallVec::new();
        created.push(object.clone());
        let incoming = Incoming::Bind {
            client: self.id,
            client_data: self.data.clone(),
            global: GlobalId(name),
            object,
            global_data: global.data.clone(),
            handler: global.handler,
        };
        Ok(Decoded::Out(incoming, Pending { client: self.id, created, destroy: None }))
    }

    /// Queues `make`'s event, if any, on each of the client's registries.
    /// False when nothing was queued.
    pub(super) fn announce(&mut self, make: impl Fn(&Client) -> Option<(u16, CoreArgs)>) -> bool {
        if self.life.is_closing() || self.registries.is_empty() {
            return false;
        }
        let Some((opcode, args)) = make(self) else { return false };
        for at in 0..self.registries.len() {
            let registry = self.registries[at];
            self.push_core(registry, &WL_REGISTRY_INTERFACE, opcode, &args);
        }
        true
    }
}
