//! The display's globals, which clients see them, and the interfaces
//! they lead to.

use std::any::Any;
use std::os::unix::io::OwnedFd;
use std::sync::Arc;

use crate::protocol::{same_interface, Argument, Interface};
use crate::ObjectId;

use super::error::UntypedProblem;
use super::{ClientData, ClientId, GlobalFilter, DispatchTable};

/// A global: what it offers, to whom, and what binding it gives the program.
pub(super) struct Global {
    pub(super) interface: &'static Interface,
    pub(super) version: u32,
    pub(super) data: Arc<dyn Any + Send + Sync>,
    pub(super) handler: DispatchTable,
    pub(super) filter: Option<GlobalFilter>,
    pub(super) enabled: bool,
}

impl Global {
    /// Whether the global's filter lets `client` see it.
    pub(super) fn visible_to(&self, client: ClientId, data: &Arc<dyn ClientData>) -> bool {
        self.filter.as_ref().is_none_or(|filter| filter(client, data))
    }
}

/// The interface and version of a new id without interface of its own: the
/// two arguments before it name them. The interface must be one that the
/// `roots` (the globals' interfaces) lead to: themselves and, transitively,
/// the interfaces their messages name. Both server backends check untyped
/// new ids so.
pub(crate) fn untyped_new_id(
    roots: impl IntoIterator<Item = &'static Interface>,
    args: &[Argument<ObjectId, OwnedFd>],
    index: usize,
) -> Result<(&'static Interface, u32), UntypedProblem> {
    let (Some(Argument::Str(Some(name))), Some(Argument::Uint(version))) =
        (index.checked_sub(2).and_then(|i| args.get(i)), index.checked_sub(1).and_then(|i| args.get(i)))
    else {
        return Err(UntypedProblem::NoNameAndVersion);
    };
    let name = name.to_string_lossy();
    let mut seen: Vec<&'static Interface> = roots.into_iter().collect();
    let mut at = 0;
    while at < seen.len() {
        let interface = seen[at];
        if interface.name == name {
            if *version == 0 || *version > interface.version {
                return Err(UntypedProblem::Version { version: *version, name: name.into_owned(), has: interface.version });
            }
            return Ok((interface, *version));
        }
        for desc in interface.requests.iter().chain(interface.events) {
            for next in desc.child_interface.iter().chain(desc.arg_interfaces) {
                if !seen.iter().any(|i| same_interface(i, next)) {
                    seen.push(next);
                }
            }
        }
        at += 1;
    }
    Err(UntypedProblem::UnknownInterface(name.into_owned()))
}
