//! The input script (`--input FILE`): one command a line, read and checked
//! whole before anything runs, so that a typo on the last line does not
//! leave half a test run behind.
//!
//! ```text
//! # comment; blank lines are skipped
//! type echo hello      keys pressed and released, Shift where needed
//! key Return           one key, with modifiers: ctrl+c, shift+Tab, alt+F4
//! move 200 150         the pointer to screen coordinates
//! click [left|right|middle]
//! scroll 3             wheel steps (positive: down, negative: up)
//! wait 250             milliseconds
//! wait-frames 2        frames of the compositor's clock
//! wait-windows 2       until that many toplevels are mapped
//! focus next           keyboard focus to the next toplevel
//! snapshot NAME        the screen as DIR/NAME.png (needs --snapshot DIR)
//! quit
//! ```

use std::fmt;
use std::time::Duration;

use crate::keymap::{self, Modifier};

/// A pointer button (evdev codes).
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Button {
    Left,
    Right,
    Middle,
}

impl Button {
    pub fn code(self) -> u32 {
        match self {
            Button::Left => 0x110,
            Button::Right => 0x111,
            Button::Middle => 0x112,
        }
    }
}

/// One key press: the modifiers held around it and the key (its Shift
/// included in `mods` when the name needs it).
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct Chord {
    pub mods: Vec<Modifier>,
    pub code: u32,
}

/// One command of a script.
#[derive(Clone, Debug, PartialEq)]
pub enum Command {
    /// The keys that type the text, in order.
    Type(Vec<Chord>),
    Key(Chord),
    Move { x: f64, y: f64 },
    Click(Button),
    Scroll(i32),
    Wait(Duration),
    WaitFrames(u32),
    WaitWindows(u32),
    FocusNext,
    Snapshot(String),
    Quit,
}

impl Command {
    /// Whether the command sends input, and so waits for a focused
    /// toplevel to send it to.
    pub fn needs_focus(&self) -> bool {
        matches!(self, Command::Type(_) | Command::Key(_) | Command::Move { .. } | Command::Click(_) | Command::Scroll(_))
    }
}

/// A script: its commands with their line numbers.
#[derive(Debug, Default)]
pub struct Script {
    pub commands: Vec<(usize, Command)>,
}

/// A line the parser refused.
#[derive(Debug, PartialEq, Eq)]
pub struct ScriptError {
    pub line: usize,
    pub message: String,
}

impl fmt::Display for ScriptError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "line {}: {}", self.line, self.message)
    }
}

impl std::error::Error for ScriptError {}

impl Script {
    /// Parses a whole script; the first malformed line is the error.
    pub fn parse(text: &str) -> Result<Script, ScriptError> {
        let mut commands = Vec::new();
        for (i, line) in text.lines().enumerate() {
            let line_no = i + 1;
            let line = line.strip_suffix('\r').unwrap_or(line);
            let trimmed = line.trim_start();
            if trimmed.is_empty() || trimmed.starts_with('#') {
                continue;
            }
            let command = parse_line(trimmed).map_err(|message| ScriptError { line: line_no, message })?;
            commands.push((line_no, command));
        }
        Ok(Script { commands })
    }

    /// The line of the first `snapshot`, if any.
    pub fn first_snapshot_line(&self) -> Option<usize> {
        self.commands.iter().find(|(_, c)| matches!(c, Command::Snapshot(_))).map(|(line, _)| *line)
    }
}

fn parse_line(line: &str) -> Result<Command, String> {
    let (word, rest) = match line.split_once(char::is_whitespace) {
        Some((word, rest)) => (word, rest),
        None => (line, ""),
    };
    // `type` keeps its text as written (after the one separating blank);
    // the other commands take blank-separated arguments.
    if word == "type" {
        if rest.is_empty() {
            return Err("type needs a text".into());
        }
        return rest.chars().map(|c| chord_for_char(c).ok_or(format!("{c:?} cannot be typed on the US layout"))).collect::<Result<_, _>>().map(Command::Type);
    }
    let args: Vec<&str> = rest.split_whitespace().collect();
    let count = |n: usize, usage: &str| {
        if args.len() == n {
            Ok(())
        } else {
            Err(format!("usage: {usage}"))
        }
    };
    Ok(match word {
        "key" => {
            count(1, "key NAME (Return, Escape, ctrl+c, …)")?;
            Command::Key(parse_chord(args[0])?)
        }
        "move" => {
            count(2, "move X Y")?;
            Command::Move { x: coordinate(args[0])?, y: coordinate(args[1])? }
        }
        "click" => {
            if args.len() > 1 {
                return Err("usage: click [left|right|middle]".into());
            }
            Command::Click(match args.first().copied().unwrap_or("left") {
                "left" => Button::Left,
                "right" => Button::Right,
                "middle" => Button::Middle,
                other => return Err(format!("unknown button {other:?} (left, right or middle)")),
            })
        }
        "scroll" => {
            count(1, "scroll DY (wheel steps)")?;
            Command::Scroll(args[0].parse().map_err(|_| format!("{:?} is not a whole number of steps", args[0]))?)
        }
        "wait" => {
            count(1, "wait MS")?;
            Command::Wait(Duration::from_millis(args[0].parse().map_err(|_| format!("{:?} is not a number of milliseconds", args[0]))?))
        }
        "wait-frames" => {
            count(1, "wait-frames N")?;
            Command::WaitFrames(args[0].parse().map_err(|_| format!("{:?} is not a number of frames", args[0]))?)
        }
        "wait-windows" => {
            count(1, "wait-windows N")?;
            Command::WaitWindows(args[0].parse().map_err(|_| format!("{:?} is not a number of windows", args[0]))?)
        }
        "focus" => {
            if args != ["next"] {
                return Err("usage: focus next".into());
            }
            Command::FocusNext
        }
        "snapshot" => {
            count(1, "snapshot NAME")?;
            let name = args[0];
            if name == "." || name == ".." || name.contains('/') {
                return Err(format!("{name:?} is not a file name"));
            }
            Command::Snapshot(name.to_string())
        }
        "quit" => {
            count(0, "quit")?;
            Command::Quit
        }
        other => return Err(format!("unknown command {other:?}")),
    })
}

fn chord_for_char(c: char) -> Option<Chord> {
    let (code, shift) = keymap::key_for_char(c)?;
    Some(Chord { mods: if shift { vec![Modifier::Shift] } else { Vec::new() }, code })
}

/// `NAME` or `mod+…+NAME`; the last part is the key, so `ctrl++` is
/// refused and `ctrl+plus` is the way to write it.
fn parse_chord(text: &str) -> Result<Chord, String> {
    let parts: Vec<&str> = text.split('+').collect();
    if parts.iter().any(|p| p.is_empty()) {
        return Err(format!("empty key name in {text:?} (write + as plus: ctrl+plus)"));
    }
    let (name, mod_names) = parts.split_last().expect("split yields one part at least");
    let mut mods = Vec::new();
    for m in mod_names {
        let m = Modifier::from_name(m).ok_or(format!("unknown modifier {m:?} in {text:?} (ctrl, shift, alt, super)"))?;
        if !mods.contains(&m) {
            mods.push(m);
        }
    }
    let (code, shift) = keymap::key_for_name(name).ok_or(format!("unknown key {name:?}"))?;
    if shift && !mods.contains(&Modifier::Shift) {
        mods.push(Modifier::Shift);
    }
    Ok(Chord { mods, code })
}

fn coordinate(text: &str) -> Result<f64, String> {
    match text.parse::<f64>() {
        Ok(v) if v.is_finite() && (0.0..=1e6).contains(&v) => Ok(v),
        _ => Err(format!("{text:?} is not a screen coordinate")),
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    fn key(mods: &[Modifier], code: u32) -> Chord {
        Chord { mods: mods.to_vec(), code }
    }

    #[test]
    fn good_lines_parse_to_their_commands() {
        use Modifier::*;
        let cases: &[(&str, Command)] = &[
            ("type Hi !", Command::Type(vec![key(&[Shift], 35), key(&[], 23), key(&[], 57), key(&[Shift], 2)])),
            ("type  x", Command::Type(vec![key(&[], 57), key(&[], 45)])),
            ("key Return", Command::Key(key(&[], 28))),
            ("key ctrl+c", Command::Key(key(&[Ctrl], 46))),
            ("key ctrl+shift+C", Command::Key(key(&[Ctrl, Shift], 46))),
            ("key ctrl+C", Command::Key(key(&[Ctrl, Shift], 46))),
            ("key alt+F4", Command::Key(key(&[Alt], 62))),
            ("key super+Escape", Command::Key(key(&[Super], 1))),
            ("key ctrl+plus", Command::Key(key(&[Ctrl, Shift], 13))),
            ("move 10 20.5", Command::Move { x: 10.0, y: 20.5 }),
            ("click", Command::Click(Button::Left)),
            ("click right", Command::Click(Button::Right)),
            ("click middle", Command::Click(Button::Middle)),
            ("scroll -3", Command::Scroll(-3)),
            ("wait 250", Command::Wait(Duration::from_millis(250))),
            ("wait-frames 2", Command::WaitFrames(2)),
            ("wait-windows 3", Command::WaitWindows(3)),
            ("focus next", Command::FocusNext),
            ("snapshot after-typing", Command::Snapshot("after-typing".into())),
            ("quit", Command::Quit),
            ("  quit  ", Command::Quit),
        ];
        for (line, want) in cases {
            let script = Script::parse(line).unwrap_or_else(|e| panic!("{line:?}: {e}"));
            assert_eq!(script.commands, [(1, want.clone())], "{line:?}");
        }
    }

    #[test]
    fn comments_blank_lines_and_line_numbers() {
        let script = Script::parse("# set-up\n\n   \nwait 1\r\n  # indented comment\nsnapshot a\nquit\n").unwrap();
        let lines: Vec<usize> = script.commands.iter().map(|(line, _)| *line).collect();
        assert_eq!(lines, [4, 6, 7]);
        assert_eq!(script.first_snapshot_line(), Some(6));
        assert!(Script::parse("").unwrap().commands.is_empty());
    }

    #[test]
    fn each_malformed_kind_is_an_error_at_its_line() {
        // (line that follows two good ones, what the message says)
        let cases: &[(&str, &str)] = &[
            ("jump 1", "unknown command \"jump\""),
            ("Type abc", "unknown command \"Type\""),
            ("type", "type needs a text"),
            ("type café", "'é' cannot be typed"),
            ("key", "usage: key NAME"),
            ("key Return Escape", "usage: key NAME"),
            ("key Hyper_L", "unknown key \"Hyper_L\""),
            ("key meta+x", "unknown modifier \"meta\""),
            ("key ctrl+", "empty key name in \"ctrl+\""),
            ("key ctrl++", "write + as plus"),
            ("move 10", "usage: move X Y"),
            ("move 10 20 30", "usage: move X Y"),
            ("move ten 20", "\"ten\" is not a screen coordinate"),
            ("move -1 20", "\"-1\" is not a screen coordinate"),
            ("move 1 NaN", "\"NaN\" is not a screen coordinate"),
            ("click double", "unknown button \"double\""),
            ("click left right", "usage: click"),
            ("scroll", "usage: scroll DY"),
            ("scroll 1.5", "\"1.5\" is not a whole number"),
            ("wait", "usage: wait MS"),
            ("wait -5", "\"-5\" is not a number of milliseconds"),
            ("wait 1s", "\"1s\" is not a number of milliseconds"),
            ("wait-frames many", "\"many\" is not a number of frames"),
            ("wait-windows", "usage: wait-windows N"),
            ("focus", "usage: focus next"),
            ("focus previous", "usage: focus next"),
            ("snapshot", "usage: snapshot NAME"),
            ("snapshot a/b", "\"a/b\" is not a file name"),
            ("snapshot ..", "\"..\" is not a file name"),
            ("quit now", "usage: quit"),
        ];
        for &(bad, message) in cases {
            let text = format!("wait 1\n# comment\n{bad}\nquit\n");
            let err = Script::parse(&text).expect_err(bad);
            assert_eq!(err.line, 3, "{bad:?}");
            assert!(err.message.contains(message), "{bad:?}: {:?} lacks {message:?}", err.message);
            assert!(err.to_string().starts_with("line 3: "), "{err}");
        }
    }
}
