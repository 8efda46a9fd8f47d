//! Event queues and the routing of each event to the `Dispatch`
//! implementation of its object's proxy type and user-data type.
//!
//! The user data of an object is a [`QueueProxyData`]: it knows the proxy
//! type, the user-data type and the queue, so the reading thread files each
//! event into that queue with a function pointer made for exactly those
//! types, and dispatching calls it. Nobody picks a type per message.

use std::collections::VecDeque;
use std::fmt;
use std::marker::PhantomData;
use std::os::unix::io::OwnedFd;
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

use mernhold::protocol::{Interface, Message};
use mernhold::sync::lock;
use mernhold::{Error, ObjectData, ObjectId, ReadEventsGuard};

use crate::connection::{Connection, DecodeScope};
use crate::wait::{time_left, with_timeout, ROUNDTRIP};
use crate::Proxy;

/// Handling of the events of objects of proxy type `I` whose user data is a
/// `U`. A state type implements it once for each pair it uses; creating an
/// object with user data `U` on a queue of this state requires it.
pub trait Dispatch<I: Proxy, U>: Sized {
    /// One event of `proxy`, with the object's user data.
    fn event(state: &mut Self, proxy: &I, event: I::Event, data: &U, conn: &Connection, qh: &QueueHandle<Self>);

    /// The user data of the object that event `opcode` of `I` creates (for
    /// example `Some(qh.make_data::<Child, ()>(()))`). The default gives
    /// none, which makes such an event an error naming the object.
    fn event_created_child(_opcode: u16, _qh: &QueueHandle<Self>) -> Option<Arc<dyn ObjectData>> {
        None
    }
}

/// Hands one queued event to `State`: the event, its object's data, the
/// connection and the queue.
type DispatchFn<State> = fn(
    &mut State,
    Message<ObjectId, OwnedFd>,
    &dyn Fn(&ObjectId) -> bool,
    &Arc<dyn ObjectData>,
    &mut Connection,
    &QueueHandle<State>,
) -> Result<(), Error>;

struct QueuedEvent<State> {
    msg: Message<ObjectId, OwnedFd>,
    data: Arc<dyn ObjectData>,
    dispatch: DispatchFn<State>,
    /// Whether this is a destructor event.
    destructor: bool,
}

struct QueueInner<State> {
    events: Mutex<VecDeque<QueuedEvent<State>>>,
}

/// A handle to an event queue: makes the user data of new objects whose
/// events go to that queue. Cheap to clone, `Send + Sync`.
pub struct QueueHandle<State> {
    inner: Arc<QueueInner<State>>,
}

impl<State> Clone for QueueHandle<State> {
    fn clone(&self) -> Self {
        QueueHandle { inner: self.inner.clone() }
    }
}

impl<State> fmt::Debug for QueueHandle<State> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "QueueHandle {{ at: {:p} }}", Arc::as_ptr(&self.inner))
    }
}

impl<State> PartialEq for QueueHandle<State> {
    fn eq(&self, other: &Self) -> bool {
        Arc::ptr_eq(&self.inner, &other.inner)
    }
}

impl<State> QueueHandle<State> {
    /// The object data of a new object of type `I` with user data `udata`,
    /// whose events go to this queue.
    pub fn make_data<I: Proxy + 'static, U: Send + Sync + 'static>(&self, udata: U) -> Arc<dyn ObjectData>
    where
        State: Dispatch<I, U> + 'static,
    {
        Arc::new(QueueProxyData::<I, U, State> { udata, queue: self.clone(), _proxy: PhantomData })
    }

    fn is_empty(&self) -> bool {
        lock(&self.inner.events).is_empty()
    }
}

/// The object data that [`QueueHandle::make_data`] makes: the user data of
/// an object of type `I` whose events go to a queue of `State`.
pub struct QueueProxyData<I, U, State> {
    /// The user data the object was made with.
    pub udata: U,
    queue: QueueHandle<State>,
    _proxy: PhantomData<fn(&I)>,
}

impl<I: Proxy + 'static, U: Send + Sync + 'static, State: Dispatch<I, U> + 'static> ObjectData for QueueProxyData<I, U, State> {
    fn data_as_any(&self) -> &dyn std::any::Any {
        &self.udata
    }

    fn event(self: Arc<Self>, msg: Message<ObjectId, OwnedFd>) {
        // Built in place in the queue: the record is large.
        let queue = self.queue.inner.clone();
        let destructor = I::interface().events.get(usize::from(msg.opcode)).is_some_and(|d| d.is_destructor);
        lock(&queue.events).push_back(QueuedEvent { msg, data: self, dispatch: dispatch_event::<I, U, State>, destructor });
    }

    fn child_data(&self, opcode: u16, _child: &'static Interface) -> Option<Arc<dyn ObjectData>> {
        State::event_created_child(opcode, &self.queue)
    }
}

/// Decodes one queued event for `I` and hands it to `State`'s `Dispatch`.
fn dispatch_event<I: Proxy + 'static, U: Send + Sync + 'static, State: Dispatch<I, U> + 'static>(
    state: &mut State,
    msg: Message<ObjectId, OwnedFd>,
    destructor_follows: &dyn Fn(&ObjectId) -> bool,
    data: &Arc<dyn ObjectData>,
    conn: &mut Connection,
    qh: &QueueHandle<State>,
) -> Result<(), Error> {
    // An object destroyed after its event was queued gets no more events;
    // the event that destroys it (a destructor event) still arrives, and
    // so do the events the compositor sent before it: the connection marks
    // the object dead as soon as it reads the destructor event, which is
    // then still waiting behind them.
    let is_destructor = I::interface().events.get(usize::from(msg.opcode)).is_some_and(|d| d.is_destructor);
    let sender = msg.sender_id.clone();
    let (decoding, info) = DecodeScope::new(conn, &sender);
    if !is_destructor && !info.is_some_and(|info| info.alive) && !destructor_follows(&sender) {
        return Ok(());
    }
    let parsed = I::parse_event(&decoding, msg);
    drop(decoding);
    let (proxy, event) = parsed.map_err(Error::BadMessage)?;
    let udata = data.data_as_any().downcast_ref::<U>().ok_or_else(|| Error::MissingData {
        object: sender.to_string(),
        reason: format!("user data is not a {}", std::any::type_name::<U>()),
    })?;
    State::event(state, &proxy, event, udata, conn, qh);
    Ok(())
}

/// A queue of events for one `State`. Objects whose user data its
/// [`QueueHandle`] made send their events here; dispatching hands them to
/// the state's `Dispatch` implementations, on the thread that dispatches.
pub struct EventQueue<State> {
    handle: QueueHandle<State>,
    conn: Connection,
    /// Events taken from the queue to dispatch; kept for its capacity.
    batch: VecDeque<QueuedEvent<State>>,
}

impl<State> fmt::Debug for EventQueue<State> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("EventQueue").field("handle", &self.handle).finish()
    }
}

impl Connection {
    /// A new event queue for objects whose events a `State` handles.
    pub fn new_event_queue<State>(&self) -> EventQueue<State> {
        let handle = QueueHandle { inner: Arc::new(QueueInner { events: Mutex::new(VecDeque::new()) }) };
        EventQueue { handle, conn: self.clone(), batch: VecDeque::new() }
    }
}

impl<State> EventQueue<State> {

    /// A handle for making objects whose events come to this queue.
    pub fn handle(&self) -> QueueHandle<State> {
        self.handle.clone()
    }

    /// The connection the queue reads from.
    pub fn connection(&self) -> &Connection {
        &self.conn
    }

    /// Dispatches the events already queued, without reading. Gives their
    /// number. The error that ended the connection, or else a request
    /// dropped since the last dispatch, is reported instead.
    pub fn dispatch_pending(&mut self, state: &mut State) -> Result<usize, Error> {
        if let Some(e) = self.conn.backend().take_error() {
            return Err(e);
        }
        let mut count = 0;
        // The queued events are taken in one go (the queue gets the
        // batch's empty storage in exchange); events queued meanwhile wait
        // for the next round.
        loop {
            {
                let mut queued = lock(&self.handle.inner.events);
                if queued.is_empty() {
                    return Ok(count);
                }
                std::mem::swap(&mut *queued, &mut self.batch);
            }
            while let Some(QueuedEvent { msg, data, dispatch, .. }) = self.batch.pop_front() {
                // Asked only for an event of a dead object: whether the
                // destructor event of that object is still to come, in
                // this batch or queued since.
                let (batch, queued) = (&self.batch, &self.handle.inner.events);
                let destructor_follows = |id: &ObjectId| {
                    let ends = |e: &QueuedEvent<State>| e.destructor && e.msg.sender_id == *id;
                    batch.iter().any(ends) || lock(queued).iter().any(ends)
                };
                if let Err(e) = dispatch(state, msg, &destructor_follows, &data, &mut self.conn, &self.handle) {
                    // The rest stays queued, ahead of what came since.
                    let mut queued = lock(&self.handle.inner.events);
                    while let Some(event) = self.batch.pop_back() {
                        queued.push_front(event);
                    }
                    return Err(e);
                }
                count += 1;
            }
        }
    }

    /// Dispatches queued events; when there are none, flushes, waits for
    /// the socket, reads once and dispatches what arrived for this queue.
    /// Blocks as long as the compositor sends nothing: see
    /// [`EventQueue::blocking_dispatch_timeout`].
    pub fn blocking_dispatch(&mut self, state: &mut State) -> Result<usize, Error> {
        self.dispatch_until(state, None, "an event from the compositor")
    }

    /// [`EventQueue::blocking_dispatch`], waiting `timeout` at most:
    /// [`Error::Timeout`] when nothing arrived by then (the connection lives
    /// on).
    pub fn blocking_dispatch_timeout(&mut self, state: &mut State, timeout: Duration) -> Result<usize, Error> {
        self.dispatch_until(state, Some(Instant::now() + timeout), "an event from the compositor").map_err(|e| with_timeout(e, timeout))
    }

    fn dispatch_until(&mut self, state: &mut State, deadline: Option<Instant>, waited_for: &'static str) -> Result<usize, Error> {
        let count = self.dispatch_pending(state)?;
        if count > 0 {
            return Ok(count);
        }
        let timeout = || Error::Timeout { waited_for, after: Duration::ZERO };
        if !self.conn.flush_until(deadline)? {
            return Err(timeout());
        }
        if let Some(guard) = self.prepare_read() {
            let left = time_left(deadline).ok_or_else(timeout)?;
            if !guard.wait(left).map_err(Error::from)? {
                return Err(timeout());
            }
            guard.read()?;
        }
        self.dispatch_pending(state)
    }

    /// Waits until the compositor has handled every request sent so far,
    /// dispatching this queue's events meanwhile; every event sent before
    /// the answer is dispatched when it returns. Gives the number dispatched.
    /// Blocks as long as the compositor does not answer: see
    /// [`EventQueue::roundtrip_timeout`].
    pub fn roundtrip(&mut self, state: &mut State) -> Result<usize, Error> {
        self.roundtrip_until(state, None)
    }

    /// [`EventQueue::roundtrip`], waiting `timeout` at most:
    /// [`Error::Timeout`] when the answer has not come by then. The events
    /// that came meanwhile are dispatched; the answer, should it come later,
    /// is dropped.
    pub fn roundtrip_timeout(&mut self, state: &mut State, timeout: Duration) -> Result<usize, Error> {
        self.roundtrip_until(state, Some(Instant::now() + timeout)).map_err(|e| with_timeout(e, timeout))
    }

    fn roundtrip_until(&mut self, state: &mut State, deadline: Option<Instant>) -> Result<usize, Error> {
        let done = self.conn.sync()?;
        let mut count = 0;
        while !done.is_done() {
            count += self.dispatch_until(state, deadline, ROUNDTRIP)?;
        }
        Ok(count + self.dispatch_pending(state)?)
    }

    /// Sends what is buffered (see [`Connection::flush`]).
    pub fn flush(&self) -> Result<(), Error> {
        self.conn.flush()
    }

    /// Announces a read, as [`Connection::prepare_read`] does; `None` while
    /// this queue has events waiting (dispatch them first) or when the
    /// connection is dead (the next dispatch reports why).
    pub fn prepare_read(&self) -> Option<ReadEventsGuard> {
        if !self.handle.is_empty() {
            return None;
        }
        self.conn.prepare_read().ok()
    }
}
