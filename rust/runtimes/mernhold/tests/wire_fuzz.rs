//! Random input through the message codec. Random and damaged bytes with
//! random signatures must give an error or a message (never a panic, never
//! a hang, and the fd queue is untouched on error); random valid messages
//! must decode to what was encoded.
//!
//! The seed is fixed; `WLGEN_FUZZ_SEED=<number>` runs another one. A failure
//! names the seed and the iteration.

use std::collections::VecDeque;
use std::ffi::CString;
use std::fs::File;
use std::os::unix::fs::MetadataExt;
use std::os::unix::io::{AsFd, AsRawFd, BorrowedFd, OwnedFd, RawFd};
use std::os::unix::net::UnixStream;

use mernhold::protocol::{AllowNull, Argument, ArgumentType};
use mernhold::wire::{self, HEADER_SIZE, MAX_MESSAGE_SIZE};

const DEFAULT_SEED: u64 = 0x2026_1222_0f1e_d5ee;

/// xorshift64*, seeded through splitmix64 so that any seed (0 too) works.
struct Rng(u64);

impl Rng {
    fn new(seed: u64) -> Rng {
        let mut z = seed.wrapping_add(0x9e37_79b9_7f4a_7c15);
        z = (z ^ (z >> 30)).wrapping_mul(0xbf58_476d_1ce4_e5b9);
        z = (z ^ (z >> 27)).wrapping_mul(0x94d0_49bb_1331_11eb);
        Rng((z ^ (z >> 31)) | 1)
    }

    fn next(&mut self) -> u64 {
        self.0 ^= self.0 >> 12;
        self.0 ^= self.0 << 25;
        self.0 ^= self.0 >> 27;
        self.0.wrapping_mul(0x2545_f491_4f6c_dd1d)
    }

    fn below(&mut self, n: usize) -> usize {
        (self.next() % n as u64) as usize
    }

    fn percent(&mut self, p: usize) -> bool {
        self.below(100) < p
    }

    fn word(&mut self) -> u32 {
        // Small numbers and the extremes are where lengths go wrong.
        match self.below(4) {
            0 => self.below(16) as u32,
            1 => u32::MAX - self.below(8) as u32,
            _ => self.next() as u32,
        }
    }

    fn bytes(&mut self, len: usize) -> Vec<u8> {
        (0..len).map(|_| self.next() as u8).collect()
    }
}

fn seed() -> u64 {
    match std::env::var("WLGEN_FUZZ_SEED") {
        Ok(text) => text.trim().parse().expect("WLGEN_FUZZ_SEED must be a number"),
        Err(_) => DEFAULT_SEED,
    }
}

const TYPES: [ArgumentType; 10] = [
    ArgumentType::Int,
    ArgumentType::Uint,
    ArgumentType::Fixed,
    ArgumentType::Str(AllowNull::Yes),
    ArgumentType::Str(AllowNull::No),
    ArgumentType::Object(AllowNull::Yes),
    ArgumentType::Object(AllowNull::No),
    ArgumentType::NewId,
    ArgumentType::Array,
    ArgumentType::Fd,
];

fn signature(rng: &mut Rng) -> Vec<ArgumentType> {
    let len = rng.below(7);
    (0..len).map(|_| TYPES[rng.below(TYPES.len())]).collect()
}

/// Distinct files to pass: each socket has its own inode.
fn fd_pool() -> Vec<OwnedFd> {
    (0..2)
        .flat_map(|_| {
            let (a, b) = UnixStream::pair().unwrap();
            [OwnedFd::from(a), OwnedFd::from(b)]
        })
        .collect()
}

fn inode(fd: BorrowedFd) -> u64 {
    File::from(fd.try_clone_to_owned().unwrap()).metadata().unwrap().ino()
}

/// A valid argument of type `ty`; descriptors borrowed from `pool`.
fn argument<'a>(rng: &mut Rng, ty: ArgumentType, pool: &'a [OwnedFd]) -> Argument<u32, BorrowedFd<'a>> {
    let nonzero = |rng: &mut Rng| rng.word().max(1);
    match ty {
        ArgumentType::Int => Argument::Int(rng.word() as i32),
        ArgumentType::Uint => Argument::Uint(rng.word()),
        ArgumentType::Fixed => Argument::Fixed(rng.word() as i32),
        ArgumentType::Str(AllowNull::Yes) if rng.percent(30) => Argument::Str(None),
        ArgumentType::Str(_) => {
            let len = rng.below(40);
            let text: Vec<u8> = rng.bytes(len).into_iter().map(|b| b.max(1)).collect();
            Argument::Str(Some(Box::new(CString::new(text).unwrap())))
        }
        ArgumentType::Object(AllowNull::Yes) if rng.percent(30) => Argument::Object(0),
        ArgumentType::Object(_) => Argument::Object(nonzero(rng)),
        ArgumentType::NewId => Argument::NewId(nonzero(rng)),
        ArgumentType::Array => {
            let len = rng.below(40);
            Argument::Array(Box::new(rng.bytes(len)))
        }
        ArgumentType::Fd => Argument::Fd(pool[rng.below(pool.len())].as_fd()),
    }
}

/// Comparable form of an argument; a descriptor by its inode.
#[derive(Debug, PartialEq)]
enum V {
    Word(u8, u32),
    Str(Option<Vec<u8>>),
    Array(Vec<u8>),
    Fd(u64),
}

fn value<Fd: AsFd>(arg: &Argument<u32, Fd>) -> V {
    match arg {
        Argument::Int(v) => V::Word(0, *v as u32),
        Argument::Uint(v) => V::Word(1, *v),
        Argument::Fixed(v) => V::Word(2, *v as u32),
        Argument::Object(v) => V::Word(3, *v),
        Argument::NewId(v) => V::Word(4, *v),
        Argument::Str(s) => V::Str(s.as_ref().map(|s| s.as_bytes().to_vec())),
        Argument::Array(a) => V::Array(a.to_vec()),
        Argument::Fd(fd) => V::Fd(inode(fd.as_fd())),
    }
}

fn matches_type<Fd>(ty: ArgumentType, arg: &Argument<u32, Fd>) -> bool {
    use ArgumentType as T;
    match (ty, arg) {
        (T::Int, Argument::Int(_)) | (T::Uint, Argument::Uint(_)) | (T::Fixed, Argument::Fixed(_)) => true,
        (T::Str(allow), Argument::Str(s)) => s.is_some() || allow == AllowNull::Yes,
        (T::Object(allow), Argument::Object(id)) => *id != 0 || allow == AllowNull::Yes,
        (T::NewId, Argument::NewId(id)) => *id != 0,
        (T::Array, Argument::Array(_)) | (T::Fd, Argument::Fd(_)) => true,
        _ => false,
    }
}

fn raw_fds(fds: &VecDeque<OwnedFd>) -> Vec<RawFd> {
    fds.iter().map(|fd| fd.as_raw_fd()).collect()
}

/// Bytes to decode: noise, a header with a noisy body, or a valid message
/// that is then damaged.
fn input(rng: &mut Rng, sig: &[ArgumentType], pool: &[OwnedFd]) -> Vec<u8> {
    match rng.below(3) {
        0 => {
            let len = rng.below(80);
            rng.bytes(len)
        }
        1 => {
            let words = rng.below(12);
            let mut bytes = Vec::new();
            bytes.extend_from_slice(&1u32.to_ne_bytes());
            bytes.extend_from_slice(&((((words * 4 + HEADER_SIZE) as u32) << 16) | rng.below(3) as u32).to_ne_bytes());
            for _ in 0..words {
                bytes.extend_from_slice(&rng.word().to_ne_bytes());
            }
            bytes
        }
        _ => {
            let args: Vec<_> = sig.iter().map(|ty| argument(rng, *ty, pool)).collect();
            let (mut bytes, mut fds) = (Vec::new(), Vec::new());
            wire::encode(1, 0, sig, &args, &mut bytes, &mut fds).unwrap();
            for _ in 0..rng.below(4) {
                match rng.below(3) {
                    0 if !bytes.is_empty() => {
                        let at = rng.below(bytes.len());
                        bytes[at] = rng.next() as u8;
                    }
                    1 => {
                        let at = rng.below(bytes.len() + 1);
                        let words = rng.word().to_ne_bytes();
                        bytes.splice(at..at, words);
                    }
                    _ => bytes.truncate(rng.below(bytes.len() + 1)),
                }
            }
            bytes
        }
    }
}

#[test]
fn random_bytes_give_an_error_or_a_message() {
    let seed = seed();
    let mut rng = Rng::new(seed);
    let pool = fd_pool();
    let (mut messages, mut errors) = (0, 0);
    for iteration in 0..4000 {
        let at = format!("seed {seed}, iteration {iteration}");
        let sig = signature(&mut rng);
        let bytes = input(&mut rng, &sig, &pool);
        let mut fds: VecDeque<OwnedFd> =
            (0..rng.below(5)).map(|i| pool[i % pool.len()].try_clone().unwrap()).collect();
        let mut rest = &bytes[..];
        // Each message consumes at least a header, so this ends.
        loop {
            let before = raw_fds(&fds);
            match wire::decode_message(rest, &mut fds, |object, opcode| {
                assert_eq!(object, u32::from_ne_bytes(rest[..4].try_into().unwrap()), "{at}");
                assert_eq!(opcode, u16::from_ne_bytes(rest[4..6].try_into().unwrap()), "{at}");
                Ok(&sig)
            }) {
                Ok(Some((header, args))) => {
                    messages += 1;
                    assert!(header.size >= HEADER_SIZE && header.size <= rest.len().min(MAX_MESSAGE_SIZE), "{at}");
                    assert_eq!(header.size % 4, 0, "{at}");
                    assert_eq!(args.len(), sig.len(), "{at}");
                    assert!(sig.iter().zip(&args).all(|(ty, arg)| matches_type(*ty, arg)), "{at}: {args:?}");
                    let taken = sig.iter().filter(|ty| **ty == ArgumentType::Fd).count();
                    assert_eq!(raw_fds(&fds), before[taken..], "{at}: fds taken from the front");
                    // Encoding what was decoded gives a message of the same
                    // size (padding bytes may differ: they come back as zeros).
                    let (mut again, mut dups) = (Vec::new(), Vec::new());
                    wire::encode(header.object, header.opcode, &sig, &args, &mut again, &mut dups).unwrap();
                    assert_eq!(again.len(), header.size, "{at}");
                    assert_eq!(again[..HEADER_SIZE], rest[..HEADER_SIZE], "{at}");
                    rest = &rest[header.size..];
                }
                Ok(None) => {
                    // Only a partial message waits for more.
                    if let Some(word) = rest.get(4..8) {
                        let size = usize::from(u16::from_ne_bytes([word[2], word[3]]));
                        assert!(size > rest.len(), "{at}: complete message left undecoded");
                    }
                    break;
                }
                Err(err) => {
                    errors += 1;
                    assert!(!err.to_string().is_empty());
                    assert_eq!(raw_fds(&fds), before, "{at}: {err} changed the fd queue");
                    break;
                }
            }
        }
    }
    // The inputs reach both outcomes often (else the test proves little).
    assert!(messages > 500 && errors > 500, "seed {seed}: {messages} messages, {errors} errors");
}

#[test]
fn random_messages_decode_to_what_was_encoded() {
    let seed = seed();
    let mut rng = Rng::new(seed ^ 0x5555);
    let pool = fd_pool();
    for iteration in 0..1500 {
        let at = format!("seed {seed}, iteration {iteration}");
        let (mut bytes, mut fds) = (Vec::new(), Vec::new());
        let mut sent = Vec::new();
        for opcode in 0..1 + rng.below(4) {
            let sig = signature(&mut rng);
            let args: Vec<_> = sig.iter().map(|ty| argument(&mut rng, *ty, &pool)).collect();
            let sender = rng.word();
            wire::encode(sender, opcode as u16, &sig, &args, &mut bytes, &mut fds).unwrap();
            sent.push((sender, sig, args.iter().map(value).collect::<Vec<_>>()));
        }
        let mut queue: VecDeque<OwnedFd> = fds.into();
        let mut rest = &bytes[..];
        for (sender, sig, expected) in &sent {
            let (header, args) = wire::decode_message(rest, &mut queue, |object, opcode| {
                assert_eq!(object, *sender, "{at}");
                Ok(&sent[usize::from(opcode)].1)
            })
            .unwrap_or_else(|err| panic!("{at}: {err} for {sig:?}"))
            .unwrap_or_else(|| panic!("{at}: incomplete"));
            assert_eq!(&args.iter().map(value).collect::<Vec<_>>(), expected, "{at}");
            rest = &rest[header.size..];
        }
        assert!(rest.is_empty() && queue.is_empty(), "{at}");
    }
}

/// The one-pass decoder of plain bodies and the general decoder agree on
/// random bodies: the fast one gives a result exactly when the signature
/// is all words, the body is one word each, the general decoder accepts it
/// and every object maps; and then the same arguments.
#[test]
fn the_word_decoder_agrees_with_the_general_one() {
    const WORDS: [ArgumentType; 5] = [
        ArgumentType::Int,
        ArgumentType::Uint,
        ArgumentType::Fixed,
        ArgumentType::Object(AllowNull::Yes),
        ArgumentType::Object(AllowNull::No),
    ];
    let seed = seed();
    let mut rng = Rng::new(seed ^ 0xaaaa);
    let (mut fast, mut general_only) = (0, 0);
    for iteration in 0..4000 {
        let at = format!("seed {seed}, iteration {iteration}");
        let len = rng.below(6);
        let sig: Vec<ArgumentType> = (0..len)
            .map(|_| if rng.percent(90) { WORDS[rng.below(WORDS.len())] } else { TYPES[rng.below(TYPES.len())] })
            .collect();
        let words = if rng.percent(85) { len } else { rng.below(len + 2) };
        let mut body: Vec<u8> = (0..words).flat_map(|_| if rng.percent(20) { 0 } else { rng.word() }.to_ne_bytes()).collect();
        if rng.percent(5) {
            body.push(0);
        }
        // Object words divisible by 7 do not map (an unknown object).
        let refused = |word: u32| word != 0 && word.is_multiple_of(7);
        let mut seen = Vec::new();
        let mut words: smallvec::SmallVec<[Argument<u32, OwnedFd>; 4]> = smallvec::SmallVec::new();
        let got = wire::decode_words(&body, &sig, &mut words, |index, word| {
            seen.push(index);
            (!refused(word)).then_some(word)
        })
        .then_some(words);
        let mut fds = VecDeque::new();
        let expected = wire::decode_args(&body, &sig, &mut fds).ok().filter(|args| {
            sig.iter().all(|ty| WORDS.contains(ty))
                && args.iter().all(|arg| !matches!(arg, Argument::Object(word) if refused(*word)))
        });
        match (got, expected) {
            (Some(got), Some(expected)) => {
                fast += 1;
                let values = |args: &[Argument<u32, OwnedFd>]| args.iter().map(value).collect::<Vec<_>>();
                assert_eq!(values(&got), values(&expected), "{at}");
                let objects = sig.iter().filter(|ty| matches!(ty, ArgumentType::Object(_))).count();
                assert_eq!(seen, (0..objects).collect::<Vec<_>>(), "{at}: objects counted in order");
            }
            (None, None) => general_only += 1,
            (got, expected) => panic!("{at}: {sig:?} {body:?}: fast {got:?}, general {expected:?}"),
        }
    }
    assert!(fast > 1000 && general_only > 500, "seed {seed}: {fast} fast, {general_only} not");
}
