// What `wlgen client` is to make of tests/fixtures/runtime_sample.xml,
// written by hand in the generator's shapes.
pub mod wl_registry {
    use std::sync::Arc;
    use std::os::unix::io::OwnedFd;
    use super::quorlin::{backend::{Backend, WeakBackend, smallvec, ObjectData, ObjectId, InvalidId, protocol::{WEnum, Argument, Message, Interface, same_interface}}, QueueProxyData, Proxy, Connection, Dispatch, QueueHandle, DispatchError, Weak,};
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
    pub enum Request<'a> {
        #[doc = ""]
        CreateItem { label: String, },
        #[doc = ""]
        Bind { name: u32, id: (&'static Interface, u32), },
        #[doc(hidden)]
        __phantom_lifetime { phantom: std::marker::PhantomData<&'a ()>, never: std::convert::Infallible },
    }
    impl<'a> Request<'a> {
        #[doc = "Get the opcode number of this message"]
        pub fn opcode(&self) -> u16 {
            match *self {
                Request::CreateItem { .. } => 0u16,
                Request::Bind { .. } => 1u16,
                Request::__phantom_lifetime { never, .. } => match never {},
            }
        }
    }
    #[derive(Debug)]
    #[non_exhaustive]
    pub enum Event<> {
        #[doc = ""]
        Announce { item: super::foo_item::FooItem, name: u32, },
    }
    impl<> Event<> {
        #[doc = "Get the opcode number of this message"]
        pub fn opcode(&self) -> u16 {
            match *self {
                Event::Announce { .. } => 0u16,
            }
        }
    }
    #[doc = "wl_registry\n\nSee also the [Event] enum for this interface."]
    #[derive(Debug, Clone)]
    pub struct WlRegistry { id: ObjectId, version: u32, data: Option<Arc<dyn ObjectData>>, backend: WeakBackend, }
    impl std::cmp::PartialEq for WlRegistry { fn eq(&self, other: &WlRegistry) -> bool { self.id == other.id } }
    impl std::cmp::Eq for WlRegistry {}
    impl PartialEq<Weak<WlRegistry>> for WlRegistry { fn eq(&self, other: &Weak<WlRegistry>) -> bool { self.id == other.id() } }
    impl std::borrow::Borrow<ObjectId> for WlRegistry { fn borrow(&self) -> &ObjectId { &self.id } }
    impl std::hash::Hash for WlRegistry { fn hash<H: std::hash::Hasher>(&self, state: &mut H) { self.id.hash(state) } }
    impl super::quorlin::Proxy for WlRegistry {
        type Request<'request> = Request<'request>;
        type Event = Event;
        #[inline]
        fn interface() -> &'static Interface { &super::WL_REGISTRY_INTERFACE }
        #[inline]
        fn id(&self) -> ObjectId { self.id.clone() }
        #[inline]
        fn version(&self) -> u32 { self.version }
        #[inline]
        fn data<U: Send + Sync + 'static>(&self) -> Option<&U> { self.data.as_ref().and_then(|arc| arc.data_as_any().downcast_ref::<U>()) }
        fn object_data(&self) -> Option<&Arc<dyn ObjectData>> { self.data.as_ref() }
        fn backend(&self) -> &WeakBackend { &self.backend }
        fn send_request(&self, req: Self::Request<'_>) -> Result<(), InvalidId> {
            let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
            let id = conn.send_request(self, req, None)?;
            debug_assert!(id.is_null());
            Ok(())
        }
        fn send_constructor<I: Proxy>(&self, req: Self::Request<'_>, data: Arc<dyn ObjectData>) -> Result<I, InvalidId> {
            let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
            let id = conn.send_request(self, req, Some(data))?;
            Proxy::from_id(&conn, id)
        }
        #[inline]
        fn from_id(conn: &Connection, id: ObjectId) -> Result<Self, InvalidId> {
            if !same_interface(id.interface(), Self::interface()) && !id.is_null() { return Err(InvalidId); }
            let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
            let data = conn.get_object_data(id.clone()).ok();
            let backend = conn.backend().downgrade();
            Ok(WlRegistry { id, data, version, backend })
        }
        #[inline]
        fn inert(backend: WeakBackend) -> Self { WlRegistry { id: ObjectId::null(), data: None, version: 0, backend } }
        fn parse_event(conn: &Connection, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Event), DispatchError> {
            let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();
            let mut arg_iter = msg.args.into_iter();
            match msg.opcode {
                0u16 => {
                    if let (Some(Argument::NewId(item)), Some(Argument::Uint(name))) = (arg_iter.next(), arg_iter.next()) {
                        Ok((me, Event::Announce {
                            item: match <super::foo_item::FooItem as Proxy>::from_id(conn, item.clone()) {
                                Ok(p) => p,
                                Err(_) => return Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode, }),
                            },
                            name
                        }))
                    } else {
                        Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode })
                    }
                }
                _ => Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode }),
            }
        }
        fn write_request<'a>(&self, conn: &Connection, msg: Self::Request<'a>) -> Result<(Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, Option<(&'static Interface, u32)>), InvalidId> {
            match msg {
                Request::CreateItem { label } => {
                    let child_spec = { let my_info = conn.object_info(self.id())?; Some((super::foo_item::FooItem::interface(), my_info.version)) };
                    let args = {
                        let mut vec = smallvec::SmallVec::new();
                        vec.push(Argument::NewId(ObjectId::null()));
                        vec.push(Argument::Str(Some(Box::new(std::ffi::CString::new(label).unwrap()))));
                        vec
                    };
                    Ok((Message { sender_id: self.id.clone(), opcode: 0u16, args }, child_spec))
                },
                Request::Bind { name, id } => {
                    let child_spec = Some((id.0, id.1));
                    let args = {
                        let mut vec = smallvec::SmallVec::new();
                        vec.push(Argument::Uint(name));
                        vec.push(Argument::Str(Some(Box::new(std::ffi::CString::new(id.0.name).unwrap()))));
                        vec.push(Argument::Uint(id.1));
                        vec.push(Argument::NewId(ObjectId::null()));
                        vec
                    };
                    Ok((Message { sender_id: self.id.clone(), opcode: 1u16, args }, child_spec))
                },
                Request::__phantom_lifetime { never, .. } => match never {}
            }
        }
    }
    impl WlRegistry {
        #[allow(clippy::too_many_arguments)]
        pub fn create_item<U: Send + Sync + 'static, D: Dispatch<super::foo_item::FooItem, U> + 'static>(&self, label: String, qh: &QueueHandle<D>, udata: U) -> super::foo_item::FooItem {
            self.send_constructor(Request::CreateItem { label }, qh.make_data::<super::foo_item::FooItem, U>(udata),).unwrap_or_else(|_| Proxy::inert(self.backend.clone()))
        }
        #[allow(clippy::too_many_arguments)]
        pub fn bind<I: Proxy + 'static, U: Send + Sync + 'static, D: Dispatch<I, U> + 'static>(&self, name: u32, version: u32, qh: &QueueHandle<D>, udata: U) -> I {
            self.send_constructor(Request::Bind { name, id: (I::interface(), version) }, qh.make_data::<I, U>(udata),).unwrap_or_else(|_| Proxy::inert(self.backend.clone()))
        }
    }
}
pub mod foo_item {
    use std::sync::Arc;
    use std::os::unix::io::OwnedFd;
    use super::quorlin::{backend::{Backend, WeakBackend, smallvec, ObjectData, ObjectId, InvalidId, protocol::{WEnum, Argument, Message, Interface, same_interface}}, QueueProxyData, Proxy, Connection, Dispatch, QueueHandle, DispatchError, Weak,};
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
    pub enum Request<'a> {
        #[doc = ""]
        SetMode { mode: WEnum<Mode>, },
        #[doc = "Only available since version 2 of the interface"]
        Attach { fd: std::os::unix::io::BorrowedFd<'a>, offset: f64, data: Vec<u8>, peer: Option<super::foo_item::FooItem>, caps: WEnum<Caps>, },
        #[doc = "This is a destructor, once sent this object cannot be used any longer."]
        Destroy,
        #[doc(hidden)]
        __phantom_lifetime { phantom: std::marker::PhantomData<&'a ()>, never: std::convert::Infallible },
    }
    impl<'a> Request<'a> {
        #[doc = "Get the opcode number of this message"]
        pub fn opcode(&self) -> u16 {
            match *self {
                Request::SetMode { .. } => 0u16,
                Request::Attach { .. } => 1u16,
                Request::Destroy => 2u16,
                Request::__phantom_lifetime { never, .. } => match never {},
            }
        }
    }
    #[derive(Debug)]
    #[non_exhaustive]
    pub enum Event<> {
        #[doc = ""]
        Changed { mode: WEnum<Mode>, title: Option<String>, data: Option<Vec<u8>>, },
        #[doc = ""]
        GotFd { fd: OwnedFd, ratio: f64, other: super::foo_item::FooItem, },
    }
    impl<> Event<> {
        #[doc = "Get the opcode number of this message"]
        pub fn opcode(&self) -> u16 {
            match *self {
                Event::Changed { .. } => 0u16,
                Event::GotFd { .. } => 1u16,
            }
        }
    }
    #[doc = "foo_item\n\nSee also the [Event] enum for this interface."]
    #[derive(Debug, Clone)]
    pub struct FooItem { id: ObjectId, version: u32, data: Option<Arc<dyn ObjectData>>, backend: WeakBackend, }
    impl std::cmp::PartialEq for FooItem { fn eq(&self, other: &FooItem) -> bool { self.id == other.id } }
    impl std::cmp::Eq for FooItem {}
    impl PartialEq<Weak<FooItem>> for FooItem { fn eq(&self, other: &Weak<FooItem>) -> bool { self.id == other.id() } }
    impl std::borrow::Borrow<ObjectId> for FooItem { fn borrow(&self) -> &ObjectId { &self.id } }
    impl std::hash::Hash for FooItem { fn hash<H: std::hash::Hasher>(&self, state: &mut H) { self.id.hash(state) } }
    impl super::quorlin::Proxy for FooItem {
        type Request<'request> = Request<'request>;
        type Event = Event;
        #[inline]
        fn interface() -> &'static Interface { &super::FOO_ITEM_INTERFACE }
        #[inline]
        fn id(&self) -> ObjectId { self.id.clone() }
        #[inline]
        fn version(&self) -> u32 { self.version }
        #[inline]
        fn data<U: Send + Sync + 'static>(&self) -> Option<&U> { self.data.as_ref().and_then(|arc| arc.data_as_any().downcast_ref::<U>()) }
        fn object_data(&self) -> Option<&Arc<dyn ObjectData>> { self.data.as_ref() }
        fn backend(&self) -> &WeakBackend { &self.backend }
        fn send_request(&self, req: Self::Request<'_>) -> Result<(), InvalidId> {
            let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
            let id = conn.send_request(self, req, None)?;
            debug_assert!(id.is_null());
            Ok(())
        }
        fn send_constructor<I: Proxy>(&self, req: Self::Request<'_>, data: Arc<dyn ObjectData>) -> Result<I, InvalidId> {
            let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
            let id = conn.send_request(self, req, Some(data))?;
            Proxy::from_id(&conn, id)
        }
        #[inline]
        fn from_id(conn: &Connection, id: ObjectId) -> Result<Self, InvalidId> {
            if !same_interface(id.interface(), Self::interface()) && !id.is_null() { return Err(InvalidId); }
            let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
            let data = conn.get_object_data(id.clone()).ok();
            let backend = conn.backend().downgrade();
            Ok(FooItem { id, data, version, backend })
        }
        #[inline]
        fn inert(backend: WeakBackend) -> Self { FooItem { id: ObjectId::null(), data: None, version: 0, backend } }
        fn parse_event(conn: &Connection, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Event), DispatchError> {
            let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();
            let mut arg_iter = msg.args.into_iter();
            match msg.opcode {
                0u16 => {
                    if let (Some(Argument::Int(mode)), Some(Argument::Str(title)), Some(Argument::Array(data))) = (arg_iter.next(), arg_iter.next(), arg_iter.next()) {
                        Ok((me, Event::Changed {
                            mode: From::from(mode as u32),
                            title: title.as_ref().map(|s| String::from_utf8_lossy(s.as_bytes()).into_owned()),
                            data: if data.len() == 0 { None } else { Some(*data) }
                        }))
                    } else {
                        Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode })
                    }
                },
                1u16 => {
                    if let (Some(Argument::Fd(fd)), Some(Argument::Fixed(ratio)), Some(Argument::Object(other))) = (arg_iter.next(), arg_iter.next(), arg_iter.next()) {
                        Ok((me, Event::GotFd {
                            fd,
                            ratio: (ratio as f64) / 256.,
                            other: match <super::foo_item::FooItem as Proxy>::from_id(conn, other.clone()) {
                                Ok(p) => p,
                                Err(_) => return Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode }),
                            }
                        }))
                    } else {
                        Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode })
                    }
                }
                _ => Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: Self::interface().name, opcode: msg.opcode }),
            }
        }
        fn write_request<'a>(&self, conn: &Connection, msg: Self::Request<'a>) -> Result<(Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, Option<(&'static Interface, u32)>), InvalidId> {
            match msg {
                Request::SetMode { mode } => {
                    let child_spec = None;
                    let args = { let mut vec = smallvec::SmallVec::new(); vec.push(Argument::Uint(mode.into())); vec };
                    Ok((Message { sender_id: self.id.clone(), opcode: 0u16, args }, child_spec))
                },
                Request::Attach { fd, offset, data, peer, caps } => {
                    let child_spec = None;
                    let args = smallvec::SmallVec::from_vec(vec![
                        Argument::Fd(fd),
                        Argument::Fixed((offset * 256.) as i32),
                        Argument::Array(Box::new(data)),
                        if let Some(obj) = peer { Argument::Object(Proxy::id(&obj)) } else { Argument::Object(ObjectId::null()) },
                        Argument::Uint(caps.into())
                    ]);
                    Ok((Message { sender_id: self.id.clone(), opcode: 1u16, args }, child_spec))
                },
                Request::Destroy {} => {
                    let child_spec = None;
                    let args = smallvec::SmallVec::new();
                    Ok((Message { sender_id: self.id.clone(), opcode: 2u16, args }, child_spec))
                },
                Request::__phantom_lifetime { never, .. } => match never {}
            }
        }
    }
    impl FooItem {
        #[allow(clippy::too_many_arguments)]
        pub fn set_mode(&self, mode: Mode) {
            let backend = match self.backend.upgrade() { Some(b) => b, None => return, };
            let conn = Connection::from_backend(backend);
            let _ = conn.send_request(self, Request::SetMode { mode: WEnum::Value(mode) }, None);
        }
        #[allow(clippy::too_many_arguments)]
        pub fn attach(&self, fd: ::std::os::unix::io::BorrowedFd<'_>, offset: f64, data: Vec<u8>, peer: Option<&super::foo_item::FooItem>, caps: Caps) {
            let backend = match self.backend.upgrade() { Some(b) => b, None => return, };
            let conn = Connection::from_backend(backend);
            let _ = conn.send_request(self, Request::Attach { fd, offset, data, peer: peer.cloned(), caps: WEnum::Value(caps) }, None);
        }
        #[allow(clippy::too_many_arguments)]
        pub fn destroy(&self,) {
            let backend = match self.backend.upgrade() { Some(b) => b, None => return, };
            let conn = Connection::from_backend(backend);
            let _ = conn.send_request(self, Request::Destroy {}, None);
        }
    }
}
