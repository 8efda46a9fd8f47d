// What `wlgen server` is to make of tests/fixtures/runtime_sample.xml,
// written by hand in the generator's shapes.
pub mod wl_registry {
    use std::sync::Arc;
    use std::os::unix::io::OwnedFd;
    use super::tavisk::{backend::{smallvec, ObjectData, ObjectId, InvalidId, WeakHandle, protocol::{WEnum, Argument, Message, Interface, same_interface}}, Resource, Dispatch, DisplayHandle, DispatchError, ResourceData, New, Weak,};
    #[doc = r" The minimal object version supporting this request"]
    pub const REQ_CREATE_ITEM_SINCE: u32 = 1u32;
    #[doc = r" The wire opcode for this request"]
    pub const REQ_CREATE_ITEM_OPCODE: u16 = 0u16;
    #[doc = r" The minimal object version supporting this request"]
    pub const REQ_BIND_SINCE: u32 = 1u32;
    #[doc = r" The wire opcode for this request"]
    pub const REQ_BIND_OPCODE: u16 = 1u16;
    #[doc = r" The minimal object version supporting this event"]
    pub const EVT_ANNOUNCE_SINCE: u32 = 1u32;
    #[doc = r" The wire opcode for this event"]
    pub const EVT_ANNOUNCE_OPCODE: u16 = 0u16;
    #[derive(Debug)]
    #[non_exhaustive]
    pub enum Request<> {
        #[doc = ""]
        CreateItem { id: New<super::foo_item::FooItem>, label: String, },
        #[doc = ""]
        Bind { name: u32, id: (String, u32, super::tavisk::ObjectId), },
    }
    impl<> Request<> {
        #[doc = "Get the opcode number of this message"]
        pub fn opcode(&self) -> u16 {
            match *self {
                Request::CreateItem { .. } => 0u16,
                Request::Bind { .. } => 1u16,
            }
        }
    }
    #[derive(Debug)]
    #[non_exhaustive]
    pub enum Event<'a> {
        #[doc = ""]
        Announce { item: super::foo_item::FooItem, name: u32, },
        #[doc(hidden)]
        __phantom_lifetime { phantom: std::marker::PhantomData<&'a ()>, never: std::convert::Infallible },
    }
    impl<'a> Event<'a> {
        #[doc = "Get the opcode number of this message"]
        pub fn opcode(&self) -> u16 {
            match *self {
                Event::Announce { .. } => 0u16,
                Event::__phantom_lifetime { never, .. } => match never {},
            }
        }
    }
    #[doc = "wl_registry\n\nSee also the [Request] enum for this interface."]
    #[derive(Debug, Clone)]
    pub struct WlRegistry { id: ObjectId, version: u32, data: Option<Arc<dyn std::any::Any + Send + Sync + 'static>>, handle: WeakHandle, }
    impl std::cmp::PartialEq for WlRegistry { #[inline] fn eq(&self, other: &WlRegistry) -> bool { self.id == other.id } }
    impl std::cmp::Eq for WlRegistry {}
    impl PartialEq<Weak<WlRegistry>> for WlRegistry { #[inline] fn eq(&self, other: &Weak<WlRegistry>) -> bool { self.id == other.id() } }
    impl std::borrow::Borrow<ObjectId> for WlRegistry { #[inline] fn borrow(&self) -> &ObjectId { &self.id } }
    impl std::hash::Hash for WlRegistry { #[inline] fn hash<H: std::hash::Hasher>(&self, state: &mut H) { self.id.hash(state) } }
    impl super::tavisk::Resource for WlRegistry {
        type Request = Request;
        type Event<'event> = Event<'event>;
        #[inline]
        fn interface() -> &'static Interface { &super::WL_REGISTRY_INTERFACE }
        #[inline]
        fn id(&self) -> ObjectId { self.id.clone() }
        #[inline]
        fn version(&self) -> u32 { self.version }
        #[inline]
        fn data<U: 'static>(&self) -> Option<&U> { self.data.as_ref().and_then(|arc| (&**arc).downcast_ref::<ResourceData<Self, U>>()).map(|data| &data.udata) }
        #[inline]
        fn object_data(&self) -> Option<&Arc<dyn std::any::Any + Send + Sync>> { self.data.as_ref() }
        fn handle(&self) -> &WeakHandle { &self.handle }
        #[inline]
        fn from_id(conn: &DisplayHandle, id: ObjectId) -> Result<Self, InvalidId> {
            if !same_interface(id.interface(), Self::interface()) && !id.is_null() { return Err(InvalidId) }
            let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
            let data = conn.get_object_data(id.clone()).ok();
            Ok(WlRegistry { id, data, version, handle: conn.backend_handle().downgrade() })
        }
        fn send_event(&self, evt: Self::Event<'_>) -> Result<(), InvalidId> {
            let handle = DisplayHandle::from(self.handle.upgrade().ok_or(InvalidId)?);
            handle.send_event(self, evt)
        }
        fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Request), DispatchError> {
            unimplemented!("`wl_registry` is implemented internally in `tavisk`")
        }
        fn write_event<'a>(&self, conn: &DisplayHandle, msg: Self::Event<'a>) -> Result<Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, InvalidId> {
            match msg {
                Event::Announce { item, name } => Ok(Message {
                    sender_id: self.id.clone(),
                    opcode: 0u16,
                    args: { let mut vec = smallvec::SmallVec::new(); vec.push(Argument::NewId(Resource::id(&item))); vec.push(Argument::Uint(name)); vec },
                }),
                Event::__phantom_lifetime { never, .. } => match never {}
            }
        }
        fn __set_object_data(&mut self, odata: std::sync::Arc<dyn std::any::Any + Send + Sync + 'static>) { self.data = Some(odata); }
    }
    impl WlRegistry {
        #[allow(clippy::too_many_arguments)]
        pub fn announce(&self, item: &super::foo_item::FooItem, name: u32) { let _ = self.send_event(Event::Announce { item: item.clone(), name }); }
    }
}
pub mod foo_item {
    use std::sync::Arc;
    use std::os::unix::io::OwnedFd;
    use super::tavisk::{backend::{smallvec, ObjectData, ObjectId, InvalidId, WeakHandle, protocol::{WEnum, Argument, Message, Interface, same_interface}}, Resource, Dispatch, DisplayHandle, DispatchError, ResourceData, New, Weak,};
    #[repr(u32)]
    #[derive(Copy, Clone, Debug, PartialEq, Eq, PartialOrd, Ord, Hash)]
    #[non_exhaustive]
    pub enum Mode { Normal = 0, Flipped90 = 1, }
    impl std::convert::TryFrom<u32> for Mode {
        type Error = ();
        fn try_from(val: u32) -> Result<Mode, ()> { match val { 0 => Ok(Mode::Normal), 1 => Ok(Mode::Flipped90), _ => Err(()) } }
    }
    impl std::convert::From<Mode> for u32 { fn from(val: Mode) -> u32 { val as u32 } }
    bitflags::bitflags! {
        #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
        pub struct Caps: u32 { const Read = 1; const Write = 2; }
    }
    impl std::convert::TryFrom<u32> for Caps {
        type Error = ();
        fn try_from(val: u32) -> Result<Caps, ()> { Caps::from_bits(val).ok_or(()) }
    }
    impl std::convert::From<Caps> for u32 { fn from(val: Caps) -> u32 { val.bits() } }
    #[doc = r" The minimal object version supporting this request"]
    pub const REQ_SET_MODE_SINCE: u32 = 1u32;
    #[doc = r" The wire opcode for this request"]
    pub const REQ_SET_MODE_OPCODE: u16 = 0u16;
    #[doc = r" The minimal object version supporting this request"]
    pub const REQ_ATTACH_SINCE: u32 = 2u32;
    #[doc = r" The wire opcode for this request"]
    pub const REQ_ATTACH_OPCODE: u16 = 1u16;
    #[doc = r" The minimal object version supporting this request"]
    pub const REQ_DESTROY_SINCE: u32 = 1u32;
    #[doc = r" The wire opcode for this request"]
    pub const REQ_DESTROY_OPCODE: u16 = 2u16;
    #[doc = r" The minimal object version supporting this event"]
    pub const EVT_CHANGED_SINCE: u32 = 1u32;
    #[doc = r" The wire opcode for this event"]
    pub const EVT_CHANGED_OPCODE: u16 = 0u16;
    #[doc = r" The minimal object version supporting this event"]
    pub const EVT_GOT_FD_SINCE: u32 = 1u32;
    #[doc = r" The wire opcode for this event"]
    pub const EVT_GOT_FD_OPCODE: u16 = 1u16;
    #[derive(Debug)]
    #[non_exhaustive]
    pub enum Request<> {
        #[doc = ""]
        SetMode { mode: WEnum<Mode>, },
        #[doc = "Only available since version 2 of the interface"]
        Attach { fd: OwnedFd, offset: f64, data: Vec<u8>, peer: Option<super::foo_item::FooItem>, caps: WEnum<Caps>, },
        #[doc = "This is a destructor, once received this object cannot be used any longer."]
        Destroy,
    }
    impl<> Request<> {
        #[doc = "Get the opcode number of this message"]
        pub fn opcode(&self) -> u16 {
            match *self {
                Request::SetMode { .. } => 0u16,
                Request::Attach { .. } => 1u16,
                Request::Destroy => 2u16,
            }
        }
    }
    #[derive(Debug)]
    #[non_exhaustive]
    pub enum Event<'a> {
        #[doc = ""]
        Changed { mode: WEnum<Mode>, title: Option<String>, data: Option<Vec<u8>>, },
        #[doc = ""]
        GotFd { fd: std::os::unix::io::BorrowedFd<'a>, ratio: f64, other: super::foo_item::FooItem, },
        #[doc(hidden)]
        __phantom_lifetime { phantom: std::marker::PhantomData<&'a ()>, never: std::convert::Infallible },
    }
    impl<'a> Event<'a> {
        #[doc = "Get the opcode number of this message"]
        pub fn opcode(&self) -> u16 {
            match *self {
                Event::Changed { .. } => 0u16,
                Event::GotFd { .. } => 1u16,
                Event::__phantom_lifetime { never, .. } => match never {},
            }
        }
    }
    #[doc = "foo_item\n\nSee also the [Request] enum for this interface."]
    #[derive(Debug, Clone)]
    pub struct FooItem { id: ObjectId, version: u32, data: Option<Arc<dyn std::any::Any + Send + Sync + 'static>>, handle: WeakHandle, }
    impl std::cmp::PartialEq for FooItem { #[inline] fn eq(&self, other: &FooItem) -> bool { self.id == other.id } }
    impl std::cmp::Eq for FooItem {}
    impl PartialEq<Weak<FooItem>> for FooItem { #[inline] fn eq(&self, other: &Weak<FooItem>) -> bool { self.id == other.id() } }
    impl std::borrow::Borrow<ObjectId> for FooItem { #[inline] fn borrow(&self) -> &ObjectId { &self.id } }
    impl std::hash::Hash for FooItem { #[inline] fn hash<H: std::hash::Hasher>(&self, state: &mut H) { self.id.hash(state) } }
    impl super::tavisk::Resource for FooItem {
        type Request = Request;
        type Event<'event> = Event<'event>;
        #[inline]
        fn interface() -> &'static Interface { &super::FOO_ITEM_INTERFACE }
        #[inline]
        fn id(&self) -> ObjectId { self.id.clone() }
        #[inline]
        fn version(&self) -> u32 { self.version }
        #[inline]
        fn data<U: 'static>(&self) -> Option<&U> { self.data.as_ref().and_then(|arc| (&**arc).downcast_ref::<ResourceData<Self, U>>()).map(|data| &data.udata) }
        #[inline]
        fn object_data(&self) -> Option<&Arc<dyn std::any::Any + Send + Sync>> { self.data.as_ref() }
        fn handle(&self) -> &WeakHandle { &self.handle }
        #[inline]
        fn from_id(conn: &DisplayHandle, id: ObjectId) -> Result<Self, InvalidId> {
            if !same_interface(id.interface(), Self::interface()) && !id.is_null() { return Err(InvalidId) }
            let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
            let data = conn.get_object_data(id.clone()).ok();
            Ok(FooItem { id, data, version, handle: conn.backend_handle().downgrade() })
        }
        fn send_event(&self, evt: Self::Event<'_>) -> Result<(), InvalidId> {
            let handle = DisplayHandle::from(self.handle.upgrade().ok_or(InvalidId)?);
            handle.send_event(self, evt)
        }
        fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Request), DispatchError> {
            let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();
            let mut arg_iter = msg.args.into_iter();
            match msg.opcode {
                0u16 => {
                    if let (Some(Argument::Uint(mode))) = (arg_iter.next()) {
                        Ok((me, Request::SetMode { mode: From::from(mode as u32) }))
                    } else {
                        Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode })
                    }
                },
                1u16 => {
                    if let (Some(Argument::Fd(fd)), Some(Argument::Fixed(offset)), Some(Argument::Array(data)), Some(Argument::Object(peer)), Some(Argument::Uint(caps))) = (arg_iter.next(), arg_iter.next(), arg_iter.next(), arg_iter.next(), arg_iter.next()) {
                        Ok((me, Request::Attach {
                            fd,
                            offset: (offset as f64) / 256.,
                            data: *data,
                            peer: if peer.is_null() { None } else {
                                Some(match <super::foo_item::FooItem as Resource>::from_id(conn, peer.clone()) {
                                    Ok(p) => p,
                                    Err(_) => return Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode }),
                                })
                            },
                            caps: From::from(caps as u32)
                        }))
                    } else {
                        Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode })
                    }
                },
                2u16 => {
                    if let () = () { Ok((me, Request::Destroy {})) } else {
                        Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode })
                    }
                }
                _ => Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode }),
            }
        }
        fn write_event<'a>(&self, conn: &DisplayHandle, msg: Self::Event<'a>) -> Result<Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, InvalidId> {
            match msg {
                Event::Changed { mode, title, data } => Ok(Message {
                    sender_id: self.id.clone(),
                    opcode: 0u16,
                    args: {
                        let mut vec = smallvec::SmallVec::new();
                        vec.push(Argument::Int(Into::<u32>::into(mode) as i32));
                        vec.push(Argument::Str(title.map(|s| Box::new(std::ffi::CString::new(s).unwrap()))));
                        vec.push(if let Some(array) = data { Argument::Array(Box::new(array)) } else { Argument::Array(Box::new(Vec::new())) });
                        vec
                    },
                }),
                Event::GotFd { fd, ratio, other } => Ok(Message {
                    sender_id: self.id.clone(),
                    opcode: 1u16,
                    args: {
                        let mut vec = smallvec::SmallVec::new();
                        vec.push(Argument::Fd(fd));
                        vec.push(Argument::Fixed((ratio * 256.) as i32));
                        vec.push(Argument::Object(Resource::id(&other)));
                        vec
                    },
                }),
                Event::__phantom_lifetime { never, .. } => match never {}
            }
        }
        fn __set_object_data(&mut self, odata: std::sync::Arc<dyn std::any::Any + Send + Sync + 'static>) { self.data = Some(odata); }
    }
    impl FooItem {
        #[allow(clippy::too_many_arguments)]
        pub fn changed(&self, mode: Mode, title: Option<String>, data: Option<Vec<u8>>) { let _ = self.send_event(Event::Changed { mode: WEnum::Value(mode), title, data }); }
        #[allow(clippy::too_many_arguments)]
        pub fn got_fd(&self, fd: ::std::os::unix::io::BorrowedFd<'_>, ratio: f64, other: &super::foo_item::FooItem) { let _ = self.send_event(Event::GotFd { fd, ratio, other: other.clone() }); }
    }
}
