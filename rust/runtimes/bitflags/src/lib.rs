//! A small flag-set macro for the bitfield enums of generated code.
//!
//! It takes exactly one struct over `u32`:
//!
//! ```
//! bitflags::bitflags! {
//!     /// Access rights.
//!     #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
//!     pub struct Caps: u32 {
//!         /// May read.
//!         const Read = 1;
//!         const Write = 2;
//!     }
//! }
//! assert_eq!((Caps::Read | Caps::Write).bits(), 3);
//! assert!(Caps::from_bits(4).is_none());
//! ```
//!
//! The struct's attributes (derives, documentation) are kept; each flag
//! becomes an associated constant with its attributes.
#![warn(missing_docs)]

/// Defines a flag set: the struct over `u32` with one associated constant
/// a flag, `bits`, `from_bits`, `from_bits_truncate`, `empty`, `all`,
/// `contains`, `insert`, `remove` and the bit operators (see the crate's
/// example).
#[macro_export]
macro_rules! bitflags {
    (
        $(#[$meta:meta])*
        pub struct $Name:ident: u32 {
            $(
                $(#[$flag_meta:meta])*
                const $Flag:ident = $value:literal;
            )*
        }
    ) => {
        $(#[$meta])*
        pub struct $Name {
            bits: u32,
        }

        #[allow(dead_code, non_upper_case_globals)]
        impl $Name {
            $(
                $(#[$flag_meta])*
                pub const $Flag: $Name = $Name { bits: $value };
            )*

            /// No flag set.
            pub const fn empty() -> $Name {
                $Name { bits: 0 }
            }

            /// Every defined flag set.
            pub const fn all() -> $Name {
                $Name { bits: 0 $(| $value)* }
            }

            /// The raw value.
            pub const fn bits(&self) -> u32 {
                self.bits
            }

            /// The flag set of `bits`, or `None` when it has a bit that no
            /// flag defines.
            pub const fn from_bits(bits: u32) -> ::core::option::Option<$Name> {
                if bits & !Self::all().bits == 0 {
                    ::core::option::Option::Some($Name { bits })
                } else {
                    ::core::option::Option::None
                }
            }

            /// The flag set of `bits` without its undefined bits.
            pub const fn from_bits_truncate(bits: u32) -> $Name {
                $Name { bits: bits & Self::all().bits }
            }

            pub const fn is_empty(&self) -> bool {
                self.bits == 0
            }

            pub const fn is_all(&self) -> bool {
                self.bits == Self::all().bits
            }

            /// Whether every flag of `other` is set.
            pub const fn contains(&self, other: $Name) -> bool {
                self.bits & other.bits == other.bits
            }

            /// Whether any flag of `other` is set.
            pub const fn intersects(&self, other: $Name) -> bool {
                self.bits & other.bits != 0
            }

            pub fn insert(&mut self, other: $Name) {
                self.bits |= other.bits;
            }

            pub fn remove(&mut self, other: $Name) {
                self.bits &= !other.bits;
            }

            pub fn toggle(&mut self, other: $Name) {
                self.bits ^= other.bits;
            }
        }

        impl ::core::ops::BitOr for $Name {
            type Output = $Name;
            fn bitor(self, other: $Name) -> $Name {
                $Name { bits: self.bits | other.bits }
            }
        }

        impl ::core::ops::BitOrAssign for $Name {
            fn bitor_assign(&mut self, other: $Name) {
                self.bits |= other.bits;
            }
        }

        impl ::core::ops::BitAnd for $Name {
            type Output = $Name;
            fn bitand(self, other: $Name) -> $Name {
                $Name { bits: self.bits & other.bits }
            }
        }

        impl ::core::ops::BitAndAssign for $Name {
            fn bitand_assign(&mut self, other: $Name) {
                self.bits &= other.bits;
            }
        }

        impl ::core::ops::BitXor for $Name {
            type Output = $Name;
            fn bitxor(self, other: $Name) -> $Name {
                $Name { bits: self.bits ^ other.bits }
            }
        }

        impl ::core::ops::BitXorAssign for $Name {
            fn bitxor_assign(&mut self, other: $Name) {
                self.bits ^= other.bits;
            }
        }

        impl ::core::ops::Sub for $Name {
            type Output = $Name;
            fn sub(self, other: $Name) -> $Name {
                $Name { bits: self.bits & !other.bits }
            }
        }

        impl ::core::ops::SubAssign for $Name {
            fn sub_assign(&mut self, other: $Name) {
                self.bits &= !other.bits;
            }
        }

        /// The complement within the defined flags.
        impl ::core::ops::Not for $Name {
            type Output = $Name;
            fn not(self) -> $Name {
                $Name { bits: !self.bits & Self::all().bits }
            }
        }
    };
}

#[cfg(test)]
mod tests {
    crate::bitflags! {
        /// Three flags, one of them a combination.
        #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
        pub struct Flags: u32 {
            const A = 1;
            /// Documented.
            const B = 4;
            const Both = 5;
        }
    }

    crate::bitflags! {
        #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
        pub struct NoFlags: u32 {
        }
    }

    #[test]
    fn from_bits_refuses_undefined_bits() {
        assert_eq!(Flags::from_bits(5), Some(Flags::Both));
        assert_eq!(Flags::from_bits(0), Some(Flags::empty()));
        assert_eq!(Flags::from_bits(2), None);
        assert_eq!(Flags::from_bits(1 << 31), None);
        assert_eq!(Flags::from_bits_truncate(7).bits(), 5);
        assert_eq!(NoFlags::from_bits(0), Some(NoFlags::empty()));
        assert_eq!(NoFlags::from_bits(1), None);
    }

    #[test]
    fn set_operations() {
        let mut f = Flags::A | Flags::B;
        assert_eq!(f, Flags::Both);
        assert!(f.contains(Flags::A) && f.is_all());
        assert_eq!((f - Flags::A).bits(), 4);
        assert_eq!((!Flags::A).bits(), 4);
        assert_eq!((f & Flags::B).bits(), 4);
        assert_eq!((f ^ Flags::A).bits(), 4);
        f.remove(Flags::B);
        assert!(!f.intersects(Flags::B));
        f.toggle(Flags::Both);
        assert_eq!(f, Flags::B);
        assert!(Flags::empty().is_empty());
    }
}
