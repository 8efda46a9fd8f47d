//! Procedural macros that generate Rust bindings from a Wayland protocol
//! description in XML.
//!
//! Each macro takes one string literal, the path of the protocol file,
//! resolved against the directory of the invoking crate's `Cargo.toml`
//! (`CARGO_MANIFEST_DIR`); an absolute path is used as it is.
//!
//! ```ignore
//! pub mod protocol {
//!     use mernhold;
//!     use quorlin;
//!     wlgen_macros::generate_interfaces!("protocols/wayland.xml");
//!     wlgen_macros::generate_client_code!("protocols/wayland.xml");
//! }
//! ```
//!
//! The generation itself is done by the C++ core, which this crate links
//! statically and calls through a small C interface: the macro input goes
//! down as a flat list of tokens, the output comes back as Rust source text.

use std::ffi::c_char;
use std::str::FromStr;

use proc_macro::{Delimiter, Group, Ident, Literal, Punct, Spacing, Span, TokenStream, TokenTree};

mod ffi {
    use std::ffi::c_char;

    pub const TOKEN_IDENT: u32 = 0;
    pub const TOKEN_PUNCT: u32 = 1;
    pub const TOKEN_LITERAL: u32 = 2;
    pub const TOKEN_GROUP_OPEN: u32 = 3;
    pub const TOKEN_GROUP_CLOSE: u32 = 4;

    pub const DELIMITER_PARENTHESIS: u32 = 0;
    pub const DELIMITER_BRACE: u32 = 1;
    pub const DELIMITER_BRACKET: u32 = 2;
    pub const DELIMITER_NONE: u32 = 3;

    pub const SPACING_ALONE: u32 = 0;
    pub const SPACING_JOINT: u32 = 1;

    pub const MODE_INTERFACES: u32 = 0;
    pub const MODE_CLIENT: u32 = 1;
    pub const MODE_SERVER: u32 = 2;

    /// `wlgen_token` of wlgen_capi.h.
    #[repr(C)]
    pub struct Token {
        pub kind: u32,
        pub delimiter: u32,
        pub spacing: u32,
        pub punct: u32,
        pub text: *const c_char,
        pub text_len: usize,
    }

    /// `wlgen_result` of wlgen_capi.h.
    #[repr(C)]
    pub struct GenResult {
        pub is_error: i32,
        pub text: *mut c_char,
        pub text_len: usize,
        pub path: *mut c_char,
        pub path_len: usize,
        pub location: *mut c_char,
        pub location_len: usize,
    }

    extern "C" {
        pub fn wlgen_generate(
            mode: u32,
            tokens: *const Token,
            count: usize,
            manifest_dir: *const c_char,
            manifest_dir_len: usize,
            out: *mut GenResult,
        ) -> i32;
        pub fn wlgen_result_free(result: *mut GenResult);
    }
}

/// The macro input flattened for the core. Identifier and literal texts are
/// owned here; the tokens point into them.
struct FlatTokens {
    tokens: Vec<ffi::Token>,
    _texts: Vec<String>,
}

fn flatten(input: TokenStream) -> FlatTokens {
    fn delimiter(d: Delimiter) -> u32 {
        match d {
            Delimiter::Parenthesis => ffi::DELIMITER_PARENTHESIS,
            Delimiter::Brace => ffi::DELIMITER_BRACE,
            Delimiter::Bracket => ffi::DELIMITER_BRACKET,
            Delimiter::None => ffi::DELIMITER_NONE,
        }
    }
    fn token(kind: u32) -> ffi::Token {
        ffi::Token {
            kind,
            delimiter: 0,
            spacing: 0,
            punct: 0,
            text: std::ptr::null(),
            text_len: 0,
        }
    }
    fn walk(stream: TokenStream, tokens: &mut Vec<ffi::Token>, texts: &mut Vec<String>) {
        for tree in stream {
            match tree {
                TokenTree::Group(g) => {
                    let d = delimiter(g.delimiter());
                    tokens.push(ffi::Token {
                        delimiter: d,
                        ..token(ffi::TOKEN_GROUP_OPEN)
                    });
                    walk(g.stream(), tokens, texts);
                    tokens.push(ffi::Token {
                        delimiter: d,
                        ..token(ffi::TOKEN_GROUP_CLOSE)
                    });
                }
                TokenTree::Punct(p) => tokens.push(ffi::Token {
                    punct: p.as_char() as u32,
                    spacing: match p.spacing() {
                        Spacing::Joint => ffi::SPACING_JOINT,
                        Spacing::Alone => ffi::SPACING_ALONE,
                    },
                    ..token(ffi::TOKEN_PUNCT)
                }),
                // An identifier's and a literal's Display is their source
                // text (`r#type`, `r#"a"b"#`, `"x"suffix`).
                TokenTree::Ident(i) => push_text(ffi::TOKEN_IDENT, i.to_string(), tokens, texts),
                TokenTree::Literal(l) => {
                    push_text(ffi::TOKEN_LITERAL, l.to_string(), tokens, texts)
                }
            }
        }
    }
    fn push_text(kind: u32, text: String, tokens: &mut Vec<ffi::Token>, texts: &mut Vec<String>) {
        // The String's heap buffer does not move when the String itself is
        // moved into `texts`, so the pointer stays valid while `texts` lives.
        tokens.push(ffi::Token {
            text: text.as_ptr() as *const c_char,
            text_len: text.len(),
            ..token(kind)
        });
        texts.push(text);
    }
    let mut tokens = Vec::new();
    let mut texts = Vec::new();
    walk(input, &mut tokens, &mut texts);
    FlatTokens {
        tokens,
        _texts: texts,
    }
}

/// The outcome of one call into the core.
enum Outcome {
    Generated {
        source: String,
        path: Option<String>,
    },
    /// The message, and where in the protocol file the call stopped.
    Stopped(String, Option<String>),
}

fn call_core(mode: u32, input: TokenStream) -> Outcome {
    let flat = flatten(input);
    let manifest_dir = std::env::var_os("CARGO_MANIFEST_DIR").map(|dir| {
        use std::os::unix::ffi::OsStringExt;
        dir.into_vec()
    });
    let (dir_ptr, dir_len) = match &manifest_dir {
        Some(bytes) => (bytes.as_ptr() as *const c_char, bytes.len()),
        None => (std::ptr::null(), 0),
    };
    let mut result = ffi::GenResult {
        is_error: 1,
        text: std::ptr::null_mut(),
        text_len: 0,
        path: std::ptr::null_mut(),
        path_len: 0,
        location: std::ptr::null_mut(),
        location_len: 0,
    };
    // SAFETY: the token array and the texts it points into outlive the call;
    // the core fills `result` with buffers it allocated, which are copied
    // out and released before returning.
    unsafe {
        ffi::wlgen_generate(
            mode,
            flat.tokens.as_ptr(),
            flat.tokens.len(),
            dir_ptr,
            dir_len,
            &mut result,
        );
        let bytes = |ptr: *mut c_char, len: usize| {
            (!ptr.is_null()).then(|| std::slice::from_raw_parts(ptr as *const u8, len).to_vec())
        };
        let text = bytes(result.text, result.text_len);
        let path = bytes(result.path, result.path_len);
        let location = bytes(result.location, result.location_len);
        let is_error = result.is_error != 0;
        ffi::wlgen_result_free(&mut result);

        let text = text.map(|t| String::from_utf8_lossy(&t).into_owned());
        match (is_error, text) {
            (false, Some(source)) => Outcome::Generated {
                source,
                // A path that is not UTF-8, or holds a NUL, cannot be named
                // in include_bytes!.
                path: path
                    .and_then(|p| String::from_utf8(p).ok())
                    .filter(|p| !p.contains('\0')),
            },
            (true, Some(message)) => Outcome::Stopped(
                message,
                location.map(|l| String::from_utf8_lossy(&l).into_owned()),
            ),
            (_, None) => Outcome::Stopped("internal error: out of memory".to_owned(), None),
        }
    }
}

/// `compile_error!("<message>")` at the macro call.
fn compile_error(message: &str) -> TokenStream {
    let span = Span::call_site();
    let mut bang = Punct::new('!', Spacing::Alone);
    bang.set_span(span);
    let mut lit = Literal::string(message);
    lit.set_span(span);
    let mut args = Group::new(Delimiter::Parenthesis, TokenTree::from(lit).into());
    args.set_span(span);
    let mut semi = Punct::new(';', Spacing::Alone);
    semi.set_span(span);
    [
        TokenTree::from(Ident::new("compile_error", span)),
        bang.into(),
        args.into(),
        semi.into(),
    ]
    .into_iter()
    .collect()
}

/// Runs the core and turns its answer into the macro's output. The protocol
/// file is named in an `include_bytes!` beside the generated items, so that
/// the compiler records it as an input and rebuilds when it changes.
fn expand(mode: u32, input: TokenStream) -> TokenStream {
    match call_core(mode, input) {
        Outcome::Stopped(message, location) => {
            let mut errors = compile_error(&message);
            // A second error says where in the protocol file to look.
            if let Some(location) = location {
                errors.extend(compile_error(&format!("--> {location}")));
            }
            errors
        }
        Outcome::Generated { source, path } => {
            let mut output = match TokenStream::from_str(&source) {
                Ok(tokens) => tokens,
                Err(e) => {
                    return compile_error(&format!(
                        "internal error: generated code does not lex: {e}"
                    ))
                }
            };
            if let Some(path) = path {
                let tracker = format!(
                    "const _: &[u8] = include_bytes!({});",
                    Literal::string(&path)
                );
                output.extend(TokenStream::from_str(&tracker).expect("a const item lexes"));
            }
            output
        }
    }
}

/// Generates the interface descriptors of every interface of the protocol,
/// with the C-layout `wl_interface` and `wl_message` tables behind them.
#[proc_macro]
pub fn generate_interfaces(input: TokenStream) -> TokenStream {
    expand(ffi::MODE_INTERFACES, input)
}

/// Generates the client side: one module per interface with its proxy type,
/// request and event enums and request methods.
#[proc_macro]
pub fn generate_client_code(input: TokenStream) -> TokenStream {
    expand(ffi::MODE_CLIENT, input)
}

/// Generates the server side: one module per interface except `wl_display`,
/// with its resource type, request and event enums and event methods.
#[proc_macro]
pub fn generate_server_code(input: TokenStream) -> TokenStream {
    expand(ffi::MODE_SERVER, input)
}
