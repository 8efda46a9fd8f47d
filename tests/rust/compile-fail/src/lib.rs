//! Macro calls that stop, one per feature. Without features the crate is
//! empty and builds.

#[cfg(feature = "missing_file")]
wlgen_macros::generate_interfaces!("protocols/missing.xml");

#[cfg(feature = "two_literals")]
wlgen_macros::generate_client_code!("bad.xml" "bad.xml");

#[cfg(feature = "ident_argument")]
wlgen_macros::generate_server_code!(wayland);

// The compiler's lexer also rejects the escape, even in code that is
// configured out, so the call lives in a file of its own.
#[cfg(feature = "bad_escape")]
mod bad_escape;

#[cfg(feature = "malformed_protocol")]
wlgen_macros::generate_server_code!("bad.xml");

#[cfg(feature = "generator_stop")]
wlgen_macros::generate_server_code!("destructor.xml");

#[cfg(feature = "no_argument")]
wlgen_macros::generate_interfaces!();
