//! The seat's keyboard: a US layout written by the compositor itself, as
//! the xkb v1 text clients compile, from one table that also tells the
//! scripted input which key (and whether Shift) types a character.
//!
//! Key codes are evdev codes (what `wl_keyboard.key` carries); the keymap
//! names them 8 higher, as xkb does.

use std::io::{self, Write};
use std::os::fd::{FromRawFd, OwnedFd};

/// One key of the layout.
pub struct Key {
    /// The evdev code.
    pub code: u32,
    /// The xkb key name (`<AE01>`, without the brackets).
    pub name: &'static str,
    /// Keysym names without and with Shift ("" when Shift changes nothing).
    pub syms: [&'static str; 2],
    /// The characters the levels type, if any.
    pub chars: [Option<char>; 2],
}

macro_rules! keys {
    ($( $code:literal $name:literal $sym1:literal $($sym2:literal)? $(; $c1:literal $($c2:literal)?)? ),* $(,)?) => {
        &[$(Key {
            code: $code,
            name: $name,
            syms: [$sym1, keys!(@or $($sym2)?)],
            chars: [keys!(@chr $($c1)?), keys!(@chr $($($c2)?)?)],
        }),*]
    };
    (@or) => { "" };
    (@or $s:literal) => { $s };
    (@chr) => { None };
    (@chr $c:literal) => { Some($c) };
}

/// The US layout: evdev code, xkb name, keysyms, characters.
pub static KEYS: &[Key] = keys![
    1 "ESC" "Escape",
    2 "AE01" "1" "exclam"; '1' '!',
    3 "AE02" "2" "at"; '2' '@',
    4 "AE03" "3" "numbersign"; '3' '#',
    5 "AE04" "4" "dollar"; '4' '$',
    6 "AE05" "5" "percent"; '5' '%',
    7 "AE06" "6" "asciicircum"; '6' '^',
    8 "AE07" "7" "ampersand"; '7' '&',
    9 "AE08" "8" "asterisk"; '8' '*',
    10 "AE09" "9" "parenleft"; '9' '(',
    11 "AE10" "0" "parenright"; '0' ')',
    12 "AE11" "minus" "underscore"; '-' '_',
    13 "AE12" "equal" "plus"; '=' '+',
    14 "BKSP" "BackSpace",
    15 "TAB" "Tab" "ISO_Left_Tab"; '\t',
    16 "AD01" "q" "Q"; 'q' 'Q',
    17 "AD02" "w" "W"; 'w' 'W',
    18 "AD03" "e" "E"; 'e' 'E',
    19 "AD04" "r" "R"; 'r' 'R',
    20 "AD05" "t" "T"; 't' 'T',
    21 "AD06" "y" "Y"; 'y' 'Y',
    22 "AD07" "u" "U"; 'u' 'U',
    23 "AD08" "i" "I"; 'i' 'I',
    24 "AD09" "o" "O"; 'o' 'O',
    25 "AD10" "p" "P"; 'p' 'P',
    26 "AD11" "bracketleft" "braceleft"; '[' '{',
    27 "AD12" "bracketright" "braceright"; ']' '}',
    28 "RTRN" "Return"; '\n',
    29 "LCTL" "Control_L",
    30 "AC01" "a" "A"; 'a' 'A',
    31 "AC02" "s" "S"; 's' 'S',
    32 "AC03" "d" "D"; 'd' 'D',
    33 "AC04" "f" "F"; 'f' 'F',
    34 "AC05" "g" "G"; 'g' 'G',
    35 "AC06" "h" "H"; 'h' 'H',
    36 "AC07" "j" "J"; 'j' 'J',
    37 "AC08" "k" "K"; 'k' 'K',
    38 "AC09" "l" "L"; 'l' 'L',
    39 "AC10" "semicolon" "colon"; ';' ':',
    40 "AC11" "apostrophe" "quotedbl"; '\'' '"',
    41 "TLDE" "grave" "asciitilde"; '`' '~',
    42 "LFSH" "Shift_L",
    43 "BKSL" "backslash" "bar"; '\\' '|',
    44 "AB01" "z" "Z"; 'z' 'Z',
    45 "AB02" "x" "X"; 'x' 'X',
    46 "AB03" "c" "C"; 'c' 'C',
    47 "AB04" "v" "V"; 'v' 'V',
    48 "AB05" "b" "B"; 'b' 'B',
    49 "AB06" "n" "N"; 'n' 'N',
    50 "AB07" "m" "M"; 'm' 'M',
    51 "AB08" "comma" "less"; ',' '<',
    52 "AB09" "period" "greater"; '.' '>',
    53 "AB10" "slash" "question"; '/' '?',
    54 "RTSH" "Shift_R",
    56 "LALT" "Alt_L",
    57 "SPCE" "space"; ' ',
    58 "CAPS" "Caps_Lock",
    59 "FK01" "F1",
    60 "FK02" "F2",
    61 "FK03" "F3",
    62 "FK04" "F4",
    63 "FK05" "F5",
    64 "FK06" "F6",
    65 "FK07" "F7",
    66 "FK08" "F8",
    67 "FK09" "F9",
    68 "FK10" "F10",
    87 "FK11" "F11",
    88 "FK12" "F12",
    97 "RCTL" "Control_R",
    100 "RALT" "Alt_R",
    102 "HOME" "Home",
    103 "UP" "Up",
    104 "PGUP" "Prior",
    105 "LEFT" "Left",
    106 "RGHT" "Right",
    107 "END" "End",
    108 "DOWN" "Down",
    109 "PGDN" "Next",
    110 "INS" "Insert",
    111 "DELE" "Delete",
    125 "LWIN" "Super_L",
    126 "RWIN" "Super_R",
];

/// A modifier: its key and its bit in `wl_keyboard.modifiers` (the real
/// modifiers' order, which the keymap keeps: Shift, Lock, Control, Mod1…).
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Modifier {
    Shift,
    Ctrl,
    Alt,
    Super,
}

impl Modifier {
    /// The key that holds it (the left one).
    pub fn code(self) -> u32 {
        match self {
            Modifier::Shift => 42,
            Modifier::Ctrl => 29,
            Modifier::Alt => 56,
            Modifier::Super => 125,
        }
    }

    /// Its bit in the depressed-modifiers mask.
    pub fn mask(self) -> u32 {
        match self {
            Modifier::Shift => 1 << 0,
            Modifier::Ctrl => 1 << 2,
            Modifier::Alt => 1 << 3,
            Modifier::Super => 1 << 6,
        }
    }

    /// The modifier a script names (`ctrl`, `shift`, `alt`, `super`).
    pub fn from_name(name: &str) -> Option<Modifier> {
        Some(match name.to_ascii_lowercase().as_str() {
            "shift" => Modifier::Shift,
            "ctrl" | "control" => Modifier::Ctrl,
            "alt" => Modifier::Alt,
            "super" | "logo" => Modifier::Super,
            _ => return None,
        })
    }
}

/// The key and Shift that type `c`, if the layout has it.
pub fn key_for_char(c: char) -> Option<(u32, bool)> {
    KEYS.iter().find_map(|k| match k.chars {
        [Some(x), _] if x == c => Some((k.code, false)),
        [_, Some(x)] if x == c => Some((k.code, true)),
        _ => None,
    })
}

/// The key and Shift of a keysym name (`Return`, `a`, `A`, `question`),
/// or of a single character; names of more than one letter match in any
/// case (`return`), and `Page_Up`/`Page_Down` stand for `Prior`/`Next`.
pub fn key_for_name(name: &str) -> Option<(u32, bool)> {
    let mut chars = name.chars();
    if let (Some(c), None) = (chars.next(), chars.next()) {
        return key_for_char(c);
    }
    let name = match name.to_ascii_lowercase().as_str() {
        "page_up" | "pageup" => "Prior",
        "page_down" | "pagedown" => "Next",
        "enter" => "Return",
        "esc" => "Escape",
        _ => name,
    };
    KEYS.iter().find_map(|k| {
        if k.syms[0].eq_ignore_ascii_case(name) {
            Some((k.code, false))
        } else if !k.syms[1].is_empty() && k.syms[1].eq_ignore_ascii_case(name) && !k.syms[0].eq_ignore_ascii_case(k.syms[1]) {
            Some((k.code, true))
        } else {
            None
        }
    })
}

/// The keymap in the xkb v1 text format.
pub fn keymap_text() -> String {
    let mut t = String::with_capacity(8192);
    t.push_str("xkb_keymap {\nxkb_keycodes \"mini-compositor\" {\n    minimum = 8;\n    maximum = 255;\n");
    for k in KEYS {
        t.push_str(&format!("    <{}> = {};\n", k.name, k.code + 8));
    }
    t.push_str(
        "};\n\
         xkb_types \"mini-compositor\" {\n\
         \x20   type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n\
         \x20   type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2; level_name[Level1] = \"Base\"; level_name[Level2] = \"Shift\"; };\n\
         \x20   type \"ALPHABETIC\" { modifiers = Shift+Lock; map[Shift] = Level2; map[Lock] = Level2; level_name[Level1] = \"Base\"; level_name[Level2] = \"Caps\"; };\n\
         };\n\
         xkb_compatibility \"mini-compositor\" {\n\
         \x20   interpret Shift_L { action = SetMods(modifiers = Shift); };\n\
         \x20   interpret Shift_R { action = SetMods(modifiers = Shift); };\n\
         \x20   interpret Control_L { action = SetMods(modifiers = Control); };\n\
         \x20   interpret Control_R { action = SetMods(modifiers = Control); };\n\
         \x20   interpret Alt_L { action = SetMods(modifiers = Mod1); };\n\
         \x20   interpret Alt_R { action = SetMods(modifiers = Mod1); };\n\
         \x20   interpret Super_L { action = SetMods(modifiers = Mod4); };\n\
         \x20   interpret Super_R { action = SetMods(modifiers = Mod4); };\n\
         \x20   interpret Caps_Lock { action = LockMods(modifiers = Lock); };\n\
         };\n\
         xkb_symbols \"mini-compositor\" {\n\
         \x20   name[Group1] = \"English (US)\";\n",
    );
    for k in KEYS {
        let ty = match k.syms {
            [_, ""] => "ONE_LEVEL",
            [a, b] if a.len() == 1 && a.to_ascii_uppercase() == b => "ALPHABETIC",
            _ => "TWO_LEVEL",
        };
        let syms = if k.syms[1].is_empty() { k.syms[0].to_string() } else { format!("{}, {}", k.syms[0], k.syms[1]) };
        t.push_str(&format!("    key <{}> {{ type = \"{ty}\", [ {syms} ] }};\n", k.name));
    }
    t.push_str(
        "    modifier_map Shift { <LFSH>, <RTSH> };\n\
         \x20   modifier_map Lock { <CAPS> };\n\
         \x20   modifier_map Control { <LCTL>, <RCTL> };\n\
         \x20   modifier_map Mod1 { <LALT>, <RALT> };\n\
         \x20   modifier_map Mod4 { <LWIN>, <RWIN> };\n\
         };\n};\n",
    );
    t
}

/// The keymap in a sealed memory file (NUL-terminated, as clients expect),
/// with its size: one file shared by every keyboard, which nobody can
/// change once sealed.
pub fn keymap_file() -> io::Result<(OwnedFd, u32)> {
    let mut bytes = keymap_text().into_bytes();
    bytes.push(0);
    // SAFETY: a valid NUL-terminated name; the flags are valid.
    let fd = unsafe { libc::memfd_create(c"mini-compositor-keymap".as_ptr(), libc::MFD_CLOEXEC | libc::MFD_ALLOW_SEALING) };
    if fd < 0 {
        return Err(io::Error::last_os_error());
    }
    // SAFETY: memfd_create returned a new descriptor that nothing else owns.
    let fd = unsafe { OwnedFd::from_raw_fd(fd) };
    std::fs::File::from(fd.try_clone()?).write_all(&bytes)?;
    let seals = libc::F_SEAL_SHRINK | libc::F_SEAL_GROW | libc::F_SEAL_WRITE | libc::F_SEAL_SEAL;
    // SAFETY: fcntl on a descriptor we own.
    if unsafe { libc::fcntl(std::os::fd::AsRawFd::as_raw_fd(&fd), libc::F_ADD_SEALS, seals) } < 0 {
        return Err(io::Error::last_os_error());
    }
    Ok((fd, bytes.len() as u32))
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::ffi::{c_char, c_int, c_void, CStr, CString};

    /// The few functions of the system's keymap library the tests use,
    /// declared by hand and loaded at run time.
    struct Xkb {
        context_new: unsafe extern "C" fn(c_int) -> *mut c_void,
        keymap_new_from_string: unsafe extern "C" fn(*mut c_void, *const c_char, c_int, c_int) -> *mut c_void,
        state_new: unsafe extern "C" fn(*mut c_void) -> *mut c_void,
        state_update_mask: unsafe extern "C" fn(*mut c_void, u32, u32, u32, u32, u32, u32) -> c_int,
        state_key_get_one_sym: unsafe extern "C" fn(*mut c_void, u32) -> u32,
        state_key_get_utf8: unsafe extern "C" fn(*mut c_void, u32, *mut c_char, usize) -> c_int,
        keysym_from_name: unsafe extern "C" fn(*const c_char, c_int) -> u32,
        keymap_mod_get_index: unsafe extern "C" fn(*mut c_void, *const c_char) -> u32,
    }

    /// A function of `lib` with the prototype `F`.
    ///
    /// # Safety
    /// `F` must be the function pointer type of the symbol `name`.
    unsafe fn load<F: Copy>(lib: *mut c_void, name: &CStr) -> F {
        assert_eq!(std::mem::size_of::<F>(), std::mem::size_of::<*mut c_void>());
        // SAFETY: dlsym with a NUL-terminated name on a loaded library.
        let p = unsafe { libc::dlsym(lib, name.as_ptr()) };
        assert!(!p.is_null(), "{name:?} missing");
        // SAFETY: the caller names the symbol's prototype; sizes checked.
        unsafe { std::mem::transmute_copy(&p) }
    }

    fn xkb() -> Xkb {
        // SAFETY: dlopen with a NUL-terminated name; each field's type is
        // the prototype the library documents for its symbol.
        unsafe {
            let lib = libc::dlopen(c"libxkbcommon.so.0".as_ptr(), libc::RTLD_NOW);
            assert!(!lib.is_null(), "libxkbcommon.so.0 is missing (Debian package libxkbcommon0, installed by scripts/setup)");
            Xkb {
                context_new: load(lib, c"xkb_context_new"),
                keymap_new_from_string: load(lib, c"xkb_keymap_new_from_string"),
                state_new: load(lib, c"xkb_state_new"),
                state_update_mask: load(lib, c"xkb_state_update_mask"),
                state_key_get_one_sym: load(lib, c"xkb_state_key_get_one_sym"),
                state_key_get_utf8: load(lib, c"xkb_state_key_get_utf8"),
                keysym_from_name: load(lib, c"xkb_keysym_from_name"),
                keymap_mod_get_index: load(lib, c"xkb_keymap_mod_get_index"),
            }
        }
    }

    #[test]
    fn the_keymap_compiles_and_every_key_gives_its_keysyms_and_characters() {
        let xkb = xkb();
        let text = CString::new(keymap_text()).unwrap();
        // SAFETY: the library's documented calling sequence; the pointers
        // it returns are checked before use and live to the end.
        unsafe {
            let ctx = (xkb.context_new)(1 /* no default includes */);
            assert!(!ctx.is_null());
            let keymap = (xkb.keymap_new_from_string)(ctx, text.as_ptr(), 1 /* text v1 */, 0);
            assert!(!keymap.is_null(), "the keymap does not compile:\n{}", keymap_text());
            for (name, m) in [("Shift", Modifier::Shift), ("Control", Modifier::Ctrl), ("Mod1", Modifier::Alt), ("Mod4", Modifier::Super)] {
                let name = CString::new(name).unwrap();
                assert_eq!(1u32 << (xkb.keymap_mod_get_index)(keymap, name.as_ptr()), m.mask(), "{name:?}");
            }
            let state = (xkb.state_new)(keymap);
            for k in KEYS {
                for (level, shift) in [(0, false), (1, true)] {
                    let sym = if k.syms[level].is_empty() { k.syms[0] } else { k.syms[level] };
                    (xkb.state_update_mask)(state, if shift { Modifier::Shift.mask() } else { 0 }, 0, 0, 0, 0, 0);
                    let want = (xkb.keysym_from_name)(CString::new(sym).unwrap().as_ptr(), 0);
                    assert_ne!(want, 0, "{sym} is no keysym");
                    assert_eq!((xkb.state_key_get_one_sym)(state, k.code + 8), want, "<{}> shift {shift}", k.name);
                    if let Some(c) = k.chars[level].filter(|c| !c.is_control()) {
                        let mut buf = [0 as c_char; 8];
                        (xkb.state_key_get_utf8)(state, k.code + 8, buf.as_mut_ptr(), buf.len());
                        assert_eq!(CStr::from_ptr(buf.as_ptr()).to_str().unwrap(), c.to_string(), "<{}>", k.name);
                        assert_eq!(key_for_char(c), Some((k.code, shift)));
                    }
                }
            }
        }
    }

    #[test]
    fn printable_ascii_is_typeable_and_names_find_their_keys() {
        for c in ' '..='~' {
            assert!(key_for_char(c).is_some(), "{c:?}");
        }
        assert_eq!(key_for_char('é'), None);
        // (name, key, shift)
        let cases: &[(&str, Option<(u32, bool)>)] = &[
            ("Return", Some((28, false))),
            ("return", Some((28, false))),
            ("Escape", Some((1, false))),
            ("a", Some((30, false))),
            ("A", Some((30, true))),
            ("question", Some((53, true))),
            ("?", Some((53, true))),
            ("Page_Up", Some((104, false))),
            ("ISO_Left_Tab", Some((15, true))),
            ("F12", Some((88, false))),
            ("Hyper_L", None),
            ("", None),
        ];
        for &(name, want) in cases {
            assert_eq!(key_for_name(name), want, "{name:?}");
        }
    }

    #[test]
    fn the_keymap_file_holds_the_text_and_cannot_be_changed() {
        let (fd, size) = keymap_file().unwrap();
        let mut bytes = Vec::new();
        use std::io::{Read, Seek};
        let mut file = std::fs::File::from(fd);
        file.seek(io::SeekFrom::Start(0)).unwrap();
        file.read_to_end(&mut bytes).unwrap();
        assert_eq!(bytes.len(), size as usize);
        assert_eq!(bytes.pop(), Some(0));
        assert_eq!(String::from_utf8(bytes).unwrap(), keymap_text());
        assert!(file.write_all(b"x").is_err(), "sealed against writes");
    }
}
