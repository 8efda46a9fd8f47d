//! The listening socket clients connect to.
//!
//! A server binds `$XDG_RUNTIME_DIR/<name>` (or an absolute path), guarded
//! by the lock file `<path>.lock` held with `flock(LOCK_EX | LOCK_NB)`. The
//! holder of the lock owns the name: it may remove a stale socket file left
//! by a server that died, and it removes both files when it goes away.

use std::ffi::{OsStr, OsString};
use std::fmt;
use std::fs::{self, File, OpenOptions};
use std::io;
use std::os::unix::ffi::OsStrExt;
use std::os::unix::fs::OpenOptionsExt;
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd};
use std::os::unix::net::{UnixListener, UnixStream};
use std::path::{Path, PathBuf};

/// Length of `sun_path` in `struct sockaddr_un`, the terminating NUL included.
const SUN_PATH_LEN: usize = 108;

/// Highest N tried by [`ListeningSocket::bind_auto`] for `wayland-N`.
pub const AUTO_LAST: u32 = 32;

/// Why a listening socket could not be set up.
#[derive(Debug)]
#[non_exhaustive]
pub enum BindError {
    /// A relative name needs `XDG_RUNTIME_DIR`, which is not set.
    RuntimeDirNotSet,
    /// The socket path does not fit `sun_path` (107 bytes at most).
    PathTooLong(PathBuf),
    /// Another server holds the lock of this name.
    AlreadyInUse(PathBuf),
    /// Every name of the automatic choice is taken.
    NoFreeName {
        /// The names tried, as `wayland-0..wayland-32`.
        tried: String,
    },
    /// Creating the lock file or the socket failed.
    Io {
        /// The file it was done on.
        path: PathBuf,
        /// Why it failed.
        error: io::Error,
    },
}

impl fmt::Display for BindError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            BindError::RuntimeDirNotSet => f.write_str("XDG_RUNTIME_DIR is not set"),
            BindError::PathTooLong(path) => write!(
                f,
                "socket path {} is {} bytes long, at most {} fit",
                path.display(),
                path.as_os_str().len(),
                SUN_PATH_LEN - 1
            ),
            BindError::AlreadyInUse(path) => write!(f, "{} is in use by another server", path.display()),
            BindError::NoFreeName { tried } => write!(f, "no free socket name ({tried} are all taken)"),
            BindError::Io { path, error } => write!(f, "{}: {error}", path.display()),
        }
    }
}

impl std::error::Error for BindError {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            BindError::Io { error, .. } => Some(error),
            _ => None,
        }
    }
}

/// A bound, listening, non-blocking Unix socket with its lock file.
/// Dropping it removes the socket file and the lock file.
///
/// ```no_run
/// let socket = tavisk::ListeningSocket::bind_auto("wayland", 0..=32).unwrap();
/// println!("listening on {}", socket.socket_name().unwrap().to_string_lossy());
/// while let Some(stream) = socket.accept().unwrap() {
///     // display.handle().insert_client(stream, Arc::new(data))
/// #   drop(stream);
/// }
/// ```
pub struct ListeningSocket {
    listener: UnixListener,
    socket_path: PathBuf,
    lock_path: PathBuf,
    name: Option<OsString>,
    // Held for the socket's lifetime: closing it releases the lock.
    _lock: File,
}

impl fmt::Debug for ListeningSocket {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("ListeningSocket").field("path", &self.socket_path).finish()
    }
}

impl ListeningSocket {
    /// Binds `name`: an absolute path as it is, a relative name inside
    /// `XDG_RUNTIME_DIR`.
    pub fn bind<S: AsRef<OsStr>>(name: S) -> Result<ListeningSocket, BindError> {
        let name = Path::new(name.as_ref());
        if name.is_absolute() {
            return ListeningSocket::bind_absolute(name.to_path_buf());
        }
        let dir = runtime_dir()?;
        ListeningSocket::bind_absolute(dir.join(name))
    }

    /// Binds the first free `<basename>-N` inside `XDG_RUNTIME_DIR` for N in
    /// `range` (a server's usual choice is `bind_auto("wayland", 0..=32)`).
    pub fn bind_auto(basename: &str, range: std::ops::RangeInclusive<u32>) -> Result<ListeningSocket, BindError> {
        let dir = runtime_dir()?;
        ListeningSocket::bind_auto_in(&dir, basename, range)
    }

    /// As [`ListeningSocket::bind_auto`], in a directory of the caller's choice.
    pub fn bind_auto_in(
        dir: &Path,
        basename: &str,
        range: std::ops::RangeInclusive<u32>,
    ) -> Result<ListeningSocket, BindError> {
        let tried = format!("{basename}-{}..{basename}-{}", range.start(), range.end());
        for n in range {
            match ListeningSocket::bind_absolute(dir.join(format!("{basename}-{n}"))) {
                Err(BindError::AlreadyInUse(_)) => continue,
                other => return other,
            }
        }
        Err(BindError::NoFreeName { tried })
    }

    /// Binds the socket at `path` exactly, with the lock file `<path>.lock`.
    pub fn bind_absolute(socket_path: PathBuf) -> Result<ListeningSocket, BindError> {
        if socket_path.as_os_str().len() >= SUN_PATH_LEN {
            return Err(BindError::PathTooLong(socket_path));
        }
        let mut lock_name = socket_path.clone().into_os_string();
        lock_name.push(".lock");
        let lock_path = PathBuf::from(lock_name);
        let io_error = |path: &Path| {
            let path = path.to_path_buf();
            move |error| BindError::Io { path, error }
        };

        let lock = OpenOptions::new()
            .create(true)
            .truncate(false)
            .read(true)
            .write(true)
            .mode(0o660)
            .custom_flags(libc::O_CLOEXEC)
            .open(&lock_path)
            .map_err(io_error(&lock_path))?;
        // SAFETY: flock on a descriptor we own; no memory is involved.
        if unsafe { libc::flock(lock.as_raw_fd(), libc::LOCK_EX | libc::LOCK_NB) } != 0 {
            let error = io::Error::last_os_error();
            // The lock file belongs to the server holding the lock: leave it.
            return Err(if error.raw_os_error() == Some(libc::EWOULDBLOCK) {
                BindError::AlreadyInUse(socket_path)
            } else {
                BindError::Io { path: lock_path, error }
            });
        }

        // With the lock held, a socket file of this name is a leftover.
        match fs::remove_file(&socket_path) {
            Ok(()) => {}
            Err(e) if e.kind() == io::ErrorKind::NotFound => {}
            Err(error) => {
                let _ = fs::remove_file(&lock_path);
                return Err(BindError::Io { path: socket_path, error });
            }
        }
        let listener = match UnixListener::bind(&socket_path).and_then(|l| l.set_nonblocking(true).map(|()| l)) {
            Ok(listener) => listener,
            Err(error) => {
                let _ = fs::remove_file(&socket_path);
                let _ = fs::remove_file(&lock_path);
                return Err(BindError::Io { path: socket_path, error });
            }
        };
        let name = socket_path.file_name().map(OsStr::to_os_string);
        Ok(ListeningSocket { listener, socket_path, lock_path, name, _lock: lock })
    }

    /// A client waiting to be accepted, if any (the socket never blocks).
    /// The stream is in blocking mode as `accept` returns it; the display
    /// makes it non-blocking when it is inserted.
    pub fn accept(&self) -> io::Result<Option<UnixStream>> {
        loop {
            match self.listener.accept() {
                Ok((stream, _)) => return Ok(Some(stream)),
                Err(e) if e.kind() == io::ErrorKind::WouldBlock => return Ok(None),
                Err(e) if e.kind() == io::ErrorKind::Interrupted => continue,
                // The client went away between connect and accept.
                Err(e) if e.raw_os_error() == Some(libc::ECONNABORTED) => continue,
                Err(e) => return Err(e),
            }
        }
    }

    /// The file name of the socket (`wayland-1`), what a client puts in
    /// `WAYLAND_DISPLAY`.
    pub fn socket_name(&self) -> Option<&OsStr> {
        self.name.as_deref()
    }

    /// The full path of the socket.
    pub fn socket_path(&self) -> &Path {
        &self.socket_path
    }
}

impl AsFd for ListeningSocket {
    /// Readable when a client is waiting to be accepted.
    fn as_fd(&self) -> BorrowedFd<'_> {
        self.listener.as_fd()
    }
}

impl Drop for ListeningSocket {
    fn drop(&mut self) {
        // Both files go while the lock is still held (the lock file closes
        // after this body).
        let _ = fs::remove_file(&self.socket_path);
        let _ = fs::remove_file(&self.lock_path);
    }
}

fn runtime_dir() -> Result<PathBuf, BindError> {
    match std::env::var_os("XDG_RUNTIME_DIR") {
        Some(dir) if !dir.as_bytes().is_empty() => Ok(PathBuf::from(dir)),
        _ => Err(BindError::RuntimeDirNotSet),
    }
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::sync::atomic::{AtomicU32, Ordering};

    /// A fresh empty directory, removed when dropped.
    struct TempDir(PathBuf);

    impl TempDir {
        fn new() -> TempDir {
            static COUNT: AtomicU32 = AtomicU32::new(0);
            let n = COUNT.fetch_add(1, Ordering::Relaxed);
            let path = std::env::temp_dir().join(format!("tavisk-listen-{}-{n}", std::process::id()));
            let _ = fs::remove_dir_all(&path);
            fs::create_dir(&path).unwrap();
            TempDir(path)
        }
    }

    impl Drop for TempDir {
        fn drop(&mut self) {
            let _ = fs::remove_dir_all(&self.0);
        }
    }

    #[test]
    fn a_name_is_held_by_one_server_and_freed_on_drop() {
        let dir = TempDir::new();
        let path = dir.0.join("wayland-7");
        let socket = ListeningSocket::bind_absolute(path.clone()).unwrap();
        assert_eq!(socket.socket_name(), Some(OsStr::new("wayland-7")));
        assert!(path.exists());
        assert!(dir.0.join("wayland-7.lock").exists());

        let second = ListeningSocket::bind_absolute(path.clone());
        assert!(matches!(second, Err(BindError::AlreadyInUse(_))), "{second:?}");
        // The refused attempt leaves the holder's files alone.
        assert!(path.exists() && dir.0.join("wayland-7.lock").exists());

        drop(socket);
        assert!(!path.exists());
        assert!(!dir.0.join("wayland-7.lock").exists());
        ListeningSocket::bind_absolute(path).unwrap();
    }

    #[test]
    fn a_stale_socket_file_is_replaced() {
        let dir = TempDir::new();
        let path = dir.0.join("wayland-0");
        // A server that died: its socket file is left, nobody holds the lock.
        drop(UnixListener::bind(&path).unwrap());
        assert!(path.exists());
        let socket = ListeningSocket::bind_absolute(path.clone()).unwrap();
        let _client = UnixStream::connect(&path).unwrap();
        assert!(socket.accept().unwrap().is_some());
    }

    #[test]
    fn automatic_choice_skips_taken_names() {
        let dir = TempDir::new();
        let first = ListeningSocket::bind_auto_in(&dir.0, "wayland", 0..=2).unwrap();
        let second = ListeningSocket::bind_auto_in(&dir.0, "wayland", 0..=2).unwrap();
        let third = ListeningSocket::bind_auto_in(&dir.0, "wayland", 0..=2).unwrap();
        let names: Vec<_> = [&first, &second, &third].iter().map(|s| s.socket_name().unwrap().to_owned()).collect();
        assert_eq!(names, ["wayland-0", "wayland-1", "wayland-2"]);
        let fourth = ListeningSocket::bind_auto_in(&dir.0, "wayland", 0..=2);
        assert!(matches!(fourth, Err(BindError::NoFreeName { .. })), "{fourth:?}");
        // A freed name is the next choice again.
        drop(second);
        let again = ListeningSocket::bind_auto_in(&dir.0, "wayland", 0..=2).unwrap();
        assert_eq!(again.socket_name(), Some(OsStr::new("wayland-1")));
    }

    #[test]
    fn a_path_longer_than_sun_path_is_refused_whole() {
        let dir = TempDir::new();
        let long = dir.0.join("x".repeat(SUN_PATH_LEN));
        let err = ListeningSocket::bind_absolute(long.clone()).unwrap_err();
        assert!(matches!(&err, BindError::PathTooLong(p) if *p == long), "{err:?}");
        assert!(err.to_string().contains("at most 107"), "{err}");
        assert!(fs::read_dir(&dir.0).unwrap().next().is_none(), "nothing may be created");
    }

    #[test]
    fn accept_never_blocks() {
        let dir = TempDir::new();
        let socket = ListeningSocket::bind_absolute(dir.0.join("s")).unwrap();
        assert!(socket.accept().unwrap().is_none());
        let _a = UnixStream::connect(socket.socket_path()).unwrap();
        let _b = UnixStream::connect(socket.socket_path()).unwrap();
        assert!(socket.accept().unwrap().is_some());
        assert!(socket.accept().unwrap().is_some());
        assert!(socket.accept().unwrap().is_none());
    }

    #[test]
    fn missing_directory_is_an_io_error_naming_the_path() {
        let dir = TempDir::new();
        let err = ListeningSocket::bind_absolute(dir.0.join("no/such/dir/wayland-0")).unwrap_err();
        assert!(matches!(err, BindError::Io { .. }), "{err:?}");
        assert!(err.to_string().contains("no/such/dir"), "{err}");
    }
}
