// What `wlgen interfaces` is to make of tests/fixtures/runtime_sample.xml,
// written by hand in the generator's shapes.
use std::ptr::null;
struct SyncWrapper<T>(T);
unsafe impl<T> Sync for SyncWrapper<T> {}
static types_null: SyncWrapper<[*const mernhold::protocol::wl_interface; 4]> = SyncWrapper([null::<mernhold::protocol::wl_interface>(); 4]);

pub static WL_REGISTRY_INTERFACE: mernhold::protocol::Interface = mernhold::protocol::Interface {
    name: "wl_registry",
    version: 1u32,
    requests: &[
        mernhold::protocol::MessageDesc {
            name: "create_item",
            signature: &[mernhold::protocol::ArgumentType::NewId, mernhold::protocol::ArgumentType::Str(mernhold::protocol::AllowNull::No)],
            since: 1u32,
            is_destructor: false,
            child_interface: Some(&FOO_ITEM_INTERFACE),
            arg_interfaces: &[],
        },
        mernhold::protocol::MessageDesc {
            name: "bind",
            signature: &[
                mernhold::protocol::ArgumentType::Uint,
                mernhold::protocol::ArgumentType::Str(mernhold::protocol::AllowNull::No),
                mernhold::protocol::ArgumentType::Uint,
                mernhold::protocol::ArgumentType::NewId
            ],
            since: 1u32,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[],
        }
    ],
    events: &[mernhold::protocol::MessageDesc {
        name: "announce",
        signature: &[mernhold::protocol::ArgumentType::NewId, mernhold::protocol::ArgumentType::Uint],
        since: 1u32,
        is_destructor: false,
        child_interface: Some(&FOO_ITEM_INTERFACE),
        arg_interfaces: &[],
    }],
    c_ptr: Some(unsafe { &wl_registry_interface }),
};
static wl_registry_requests_create_item_types: SyncWrapper<[*const mernhold::protocol::wl_interface; 2]> = SyncWrapper([
    &foo_item_interface as *const mernhold::protocol::wl_interface,
    null::<mernhold::protocol::wl_interface>(),
]);
static wl_registry_requests: SyncWrapper<[mernhold::protocol::wl_message; 2]> = SyncWrapper([
    mernhold::protocol::wl_message {
        name: b"create_item\0" as *const u8 as *const std::os::raw::c_char,
        signature: b"ns\0" as *const u8 as *const std::os::raw::c_char,
        types: wl_registry_requests_create_item_types.0.as_ptr(),
    },
    mernhold::protocol::wl_message {
        name: b"bind\0" as *const u8 as *const std::os::raw::c_char,
        signature: b"usun\0" as *const u8 as *const std::os::raw::c_char,
        types: types_null.0.as_ptr(),
    },
]);
static wl_registry_events_announce_types: SyncWrapper<[*const mernhold::protocol::wl_interface; 2]> = SyncWrapper([
    &foo_item_interface as *const mernhold::protocol::wl_interface,
    null::<mernhold::protocol::wl_interface>(),
]);
static wl_registry_events: SyncWrapper<[mernhold::protocol::wl_message; 1]> = SyncWrapper([mernhold::protocol::wl_message {
    name: b"announce\0" as *const u8 as *const std::os::raw::c_char,
    signature: b"nu\0" as *const u8 as *const std::os::raw::c_char,
    types: wl_registry_events_announce_types.0.as_ptr(),
},]);
pub static wl_registry_interface: mernhold::protocol::wl_interface = mernhold::protocol::wl_interface {
    name: b"wl_registry\0" as *const u8 as *const std::os::raw::c_char,
    version: 1,
    request_count: 2,
    requests: wl_registry_requests.0.as_ptr(),
    event_count: 1,
    events: wl_registry_events.0.as_ptr(),
};

pub static FOO_ITEM_INTERFACE: mernhold::protocol::Interface = mernhold::protocol::Interface {
    name: "foo_item",
    version: 3u32,
    requests: &[
        mernhold::protocol::MessageDesc {
            name: "set_mode",
            signature: &[mernhold::protocol::ArgumentType::Uint],
            since: 1u32,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[],
        },
        mernhold::protocol::MessageDesc {
            name: "attach",
            signature: &[
                mernhold::protocol::ArgumentType::Fd,
                mernhold::protocol::ArgumentType::Fixed,
                mernhold::protocol::ArgumentType::Array,
                mernhold::protocol::ArgumentType::Object(mernhold::protocol::AllowNull::Yes),
                mernhold::protocol::ArgumentType::Uint
            ],
            since: 2u32,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[&FOO_ITEM_INTERFACE],
        },
        mernhold::protocol::MessageDesc {
            name: "destroy",
            signature: &[],
            since: 1u32,
            is_destructor: true,
            child_interface: None,
            arg_interfaces: &[],
        }
    ],
    events: &[
        mernhold::protocol::MessageDesc {
            name: "changed",
            signature: &[
                mernhold::protocol::ArgumentType::Int,
                mernhold::protocol::ArgumentType::Str(mernhold::protocol::AllowNull::Yes),
                mernhold::protocol::ArgumentType::Array
            ],
            since: 1u32,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[],
        },
        mernhold::protocol::MessageDesc {
            name: "got_fd",
            signature: &[
                mernhold::protocol::ArgumentType::Fd,
                mernhold::protocol::ArgumentType::Fixed,
                mernhold::protocol::ArgumentType::Object(mernhold::protocol::AllowNull::No)
            ],
            since: 1u32,
            is_destructor: false,
            child_interface: None,
            arg_interfaces: &[&FOO_ITEM_INTERFACE],
        }
    ],
    c_ptr: Some(unsafe { &foo_item_interface }),
};
static foo_item_requests_attach_types: SyncWrapper<[*const mernhold::protocol::wl_interface; 5]> = SyncWrapper([
    null::<mernhold::protocol::wl_interface>(),
    null::<mernhold::protocol::wl_interface>(),
    null::<mernhold::protocol::wl_interface>(),
    &foo_item_interface as *const mernhold::protocol::wl_interface,
    null::<mernhold::protocol::wl_interface>(),
]);
static foo_item_requests: SyncWrapper<[mernhold::protocol::wl_message; 3]> = SyncWrapper([
    mernhold::protocol::wl_message {
        name: b"set_mode\0" as *const u8 as *const std::os::raw::c_char,
        signature: b"u\0" as *const u8 as *const std::os::raw::c_char,
        types: types_null.0.as_ptr(),
    },
    mernhold::protocol::wl_message {
        name: b"attach\0" as *const u8 as *const std::os::raw::c_char,
        signature: b"2hfa?ou\0" as *const u8 as *const std::os::raw::c_char,
        types: foo_item_requests_attach_types.0.as_ptr(),
    },
    mernhold::protocol::wl_message {
        name: b"destroy\0" as *const u8 as *const std::os::raw::c_char,
        signature: b"\0" as *const u8 as *const std::os::raw::c_char,
        types: types_null.0.as_ptr(),
    },
]);
static foo_item_events_got_fd_types: SyncWrapper<[*const mernhold::protocol::wl_interface; 3]> = SyncWrapper([
    null::<mernhold::protocol::wl_interface>(),
    null::<mernhold::protocol::wl_interface>(),
    &foo_item_interface as *const mernhold::protocol::wl_interface,
]);
static foo_item_events: SyncWrapper<[mernhold::protocol::wl_message; 2]> = SyncWrapper([
    mernhold::protocol::wl_message {
        name: b"changed\0" as *const u8 as *const std::os::raw::c_char,
        signature: b"i?sa\0" as *const u8 as *const std::os::raw::c_char,
        types: types_null.0.as_ptr(),
    },
    mernhold::protocol::wl_message {
        name: b"got_fd\0" as *const u8 as *const std::os::raw::c_char,
        signature: b"hfo\0" as *const u8 as *const std::os::raw::c_char,
        types: foo_item_events_got_fd_types.0.as_ptr(),
    },
]);
pub static foo_item_interface: mernhold::protocol::wl_interface = mernhold::protocol::wl_interface {
    name: b"foo_item\0" as *const u8 as *const std::os::raw::c_char,
    version: 3,
    request_count: 3,
    requests: foo_item_requests.0.as_ptr(),
    event_count: 2,
    events: foo_item_events.0.as_ptr(),
};
