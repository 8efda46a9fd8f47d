//! Descriptors of the core objects that the runtimes handle themselves: the
//! display, the registry and the callback of a round trip. Descriptors are
//! compared by name, so generated code for the same interfaces fits these.

use crate::protocol::{AllowNull, ArgumentType, Interface, MessageDesc, ANONYMOUS_INTERFACE};

/// Opcodes of `wl_display`.
pub mod display {
    /// `wl_display.sync(callback)`.
    pub const REQ_SYNC: u16 = 0;
    /// `wl_display.get_registry(registry)`.
    pub const REQ_GET_REGISTRY: u16 = 1;
    /// `wl_display.error(object, code, message)`.
    pub const EVT_ERROR: u16 = 0;
    /// `wl_display.delete_id(id)`.
    pub const EVT_DELETE_ID: u16 = 1;
    /// `wl_display.error` code: a request named an object that does not exist.
    pub const ERROR_INVALID_OBJECT: u32 = 0;
    /// `wl_display.error` code: an unknown opcode, or malformed arguments.
    pub const ERROR_INVALID_METHOD: u32 = 1;
    /// `wl_display.error` code: the server ran out of memory.
    pub const ERROR_NO_MEMORY: u32 = 2;
    /// `wl_display.error` code: the server's own fault (a new object left uninitialised).
    pub const ERROR_IMPLEMENTATION: u32 = 3;
}

/// Opcodes of `wl_registry`.
pub mod registry {
    /// `wl_registry.bind(name, interface, version, id)`.
    pub const REQ_BIND: u16 = 0;
    /// `wl_registry.global(name, interface, version)`.
    pub const EVT_GLOBAL: u16 = 0;
    /// `wl_registry.global_remove(name)`.
    pub const EVT_GLOBAL_REMOVE: u16 = 1;
}

/// Opcodes of `wl_callback`.
pub mod callback {
    /// `wl_callback.done(callback_data)`.
    pub const EVT_DONE: u16 = 0;
}

/// `wl_display`, object 1 of every connection.
pub static WL_DISPLAY_INTERFACE: Interface = Interface {
    name: "wl_display",
    version: 1,
    requests: &[
        MessageDesc {
            name: "sync",
            signature: &[ArgumentType::NewId],
            since: 1,
            is_destructor: false,
            child_interface: Some(&WL_CALLBACK_INTERFACE),
            arg_interfaces: &[],
        },
        MessageDesc {
            name: "get_registry",
            signature: &[ArgumentType::NewId],
            since: 1,
            is_destructor: false,
            child_interface: Some(&WL_REGISTRY_INTERFACE),
            arg_interfaces: &[],
        },
    ],
    events: &[
        MessageDesc {
            name: "error",
            signature: &[ArgumentType::Object(AllowNull::No), ArgumentType::Uint, ArgumentType::Str(AllowNull::No)],
            since: 1,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[&ANONYMOUS_INTERFACE],
        },
        MessageDesc {
            name: "delete_id",
            signature: &[ArgumentType::Uint],
            since: 1,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[],
        },
    ],
    c_ptr: None,
};

/// `wl_registry`: the globals, announced and bound.
pub static WL_REGISTRY_INTERFACE: Interface = Interface {
    name: "wl_registry",
    version: 1,
    requests: &[MessageDesc {
        name: "bind",
        signature: &[ArgumentType::Uint, ArgumentType::Str(AllowNull::No), ArgumentType::Uint, ArgumentType::NewId],
        since: 1,
        is_destructor: false,
        child_interface: None,
        arg_interfaces: &[],
    }],
    events: &[
        MessageDesc {
            name: "global",
            signature: &[ArgumentType::Uint, ArgumentType::Str(AllowNull::No), ArgumentType::Uint],
            since: 1,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[],
        },
        MessageDesc {
            name: "global_remove",
            signature: &[ArgumentType::Uint],
            since: 1,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[],
        },
    ],
    c_ptr: None,
};

/// `wl_callback`: the answer to `wl_display.sync`.
pub static WL_CALLBACK_INTERFACE: Interface = Interface {
    name: "wl_callback",
    version: 1,
    requests: &[],
    events: &[MessageDesc {
        name: "done",
        signature: &[ArgumentType::Uint],
        since: 1,
        is_destructor: true,
        child_interface: None,
        arg_interfaces: &[],
    }],
    c_ptr: None,
};
