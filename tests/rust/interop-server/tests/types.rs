//! A user-data type without its `Dispatch` implementation is refused by the
//! compiler, at the `DataInit::init` call: the crate built with the feature
//! `wrong_user_data` must fail there with a type error (rustc names the one
//! user-data type the state can dispatch for `IsChild`, or the missing
//! trait bound when there are several).

use std::process::{Command, Stdio};

#[test]
fn init_with_user_data_the_state_cannot_dispatch_does_not_compile() {
    let target = match std::env::var_os("CARGO_TARGET_DIR") {
        Some(dir) => std::env::current_dir().unwrap().join(dir),
        None => std::env::current_exe().unwrap().ancestors().nth(3).unwrap().to_path_buf(),
    };
    let output = Command::new(env!("CARGO"))
        .args(["build", "--offline", "--lib", "--features", "wrong_user_data", "--target-dir"])
        .arg(target.join("wrong-user-data"))
        .current_dir(env!("CARGO_MANIFEST_DIR"))
        .stdin(Stdio::null())
        .output()
        .expect("cannot run cargo");
    let stderr = String::from_utf8_lossy(&output.stderr);
    assert!(!output.status.success(), "the build succeeded");
    let type_error = stderr.contains("expected `u32`, found `u8`")
        || stderr.contains("the trait bound `State: Dispatch<IsChild, u8>` is not satisfied");
    assert!(type_error, "not the expected error:\n{stderr}");
    assert!(stderr.contains("init.init(id, 5u8)"), "the error is not at the init call:\n{stderr}");
    assert_eq!(stderr.matches("error[").count(), 1, "one error only:\n{stderr}");
}
