// Decoded arguments in a form tests compare with `==`: a descriptor by the
// file it refers to. Shared by the codec's unit tests (through `include!`)
// and the wire tests; the including module has `Argument` in scope.

use std::os::unix::fs::MetadataExt;
use std::os::unix::io::AsFd;

use super::Argument;

/// The value of an argument, a descriptor by the file (device, inode) it
/// refers to.
#[derive(Debug, PartialEq)]
pub enum V {
    Int(i32),
    Uint(u32),
    Fixed(i32),
    Str(Option<Vec<u8>>),
    Object(u32),
    NewId(u32),
    Array(Vec<u8>),
    Fd(u64, u64),
}

/// The value of one argument.
pub fn value<Fd: AsFd>(arg: &Argument<u32, Fd>) -> V {
    match arg {
        Argument::Int(v) => V::Int(*v),
        Argument::Uint(v) => V::Uint(*v),
        Argument::Fixed(v) => V::Fixed(*v),
        Argument::Str(s) => V::Str(s.as_ref().map(|s| s.as_bytes().to_vec())),
        Argument::Object(id) => V::Object(*id),
        Argument::NewId(id) => V::NewId(*id),
        Argument::Array(a) => V::Array(a.to_vec()),
        Argument::Fd(fd) => {
            let meta = std::fs::File::from(fd.as_fd().try_clone_to_owned().unwrap()).metadata().unwrap();
            V::Fd(meta.dev(), meta.ino())
        }
    }
}

/// The values of an argument list.
#[allow(dead_code)] // not every test crate that includes this lists them
pub fn values<Fd: AsFd>(args: &[Argument<u32, Fd>]) -> Vec<V> {
    args.iter().map(value).collect()
}
