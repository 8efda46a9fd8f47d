//! A server of this crate's bindings on a thread of its own, for tests
//! whose client runs on the test's thread over a socket pair.
//! Not every test uses every part.
#![allow(dead_code)]

use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::{mpsc, Arc};
use std::time::Duration;

use tavisk::Display;

type Job<S> = Box<dyn FnOnce(&mut S) + Send>;

/// Hands jobs to the server thread.
pub struct Runner<S> {
    jobs: mpsc::Sender<(Job<S>, mpsc::Sender<()>)>,
}

impl<S> Clone for Runner<S> {
    fn clone(&self) -> Self {
        Runner { jobs: self.jobs.clone() }
    }
}

impl<S: 'static> Runner<S> {
    /// Has the server do `job` between two dispatches; returns once it did
    /// and flushed what the job sent.
    pub fn run(&self, job: impl FnOnce(&mut S) + Send + 'static) {
        let (done, wait) = mpsc::channel();
        self.jobs.send((Box::new(job), done)).unwrap();
        wait.recv_timeout(Duration::from_secs(10)).expect("the server ran the job");
    }
}

/// The server thread, serving one client until `finish`.
pub struct Peer<S> {
    pub runner: Runner<S>,
    stop: Arc<AtomicBool>,
    thread: Option<std::thread::JoinHandle<S>>,
}

impl<S: Default + Send + 'static> Peer<S> {
    /// Serves `display` with a state of `S::default()`; gives the client's
    /// connection.
    pub fn serve(display: Display<S>) -> (Peer<S>, quorlin::Connection) {
        let dh = display.handle();
        let (client, stream) = dh.insert_client_pair(Arc::new(())).unwrap();
        let (jobs, inbox) = mpsc::channel::<(Job<S>, mpsc::Sender<()>)>();
        let stop = Arc::new(AtomicBool::new(false));
        let thread = std::thread::spawn({
            let stop = stop.clone();
            let mut display = display;
            move || {
                let mut state = S::default();
                // A failed check here cuts the client off, so that its
                // waits end too.
                let served = std::panic::catch_unwind(std::panic::AssertUnwindSafe(|| {
                    while !stop.load(Ordering::Acquire) {
                        display.wait(Some(Duration::from_millis(5))).unwrap();
                        display.dispatch_clients(&mut state).unwrap();
                        while let Ok((job, done)) = inbox.try_recv() {
                            job(&mut state);
                            display.flush_clients();
                            let _ = done.send(());
                        }
                        display.flush_clients();
                    }
                }));
                if let Err(panic) = served {
                    client.kill(&dh);
                    display.flush_clients();
                    std::panic::resume_unwind(panic);
                }
                state
            }
        });
        (Peer { runner: Runner { jobs }, stop, thread: Some(thread) }, quorlin::Connection::from_socket(stream).unwrap())
    }

    /// See [`Runner::run`].
    pub fn run(&self, job: impl FnOnce(&mut S) + Send + 'static) {
        self.runner.run(job)
    }

    /// Stops the server and gives its state.
    pub fn finish(mut self) -> S {
        self.stop.store(true, Ordering::Release);
        self.thread.take().unwrap().join().unwrap()
    }
}
