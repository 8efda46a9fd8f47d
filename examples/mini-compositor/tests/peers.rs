//! Real programs on the compositor: weston's demo clients draw, and what
//! they draw reaches the screen's picture.

mod common;

use std::collections::HashMap;
use std::path::Path;
use std::time::Duration;

use common::{eventually, newest_screen, read_png, wait_bounded, Compositor, TempDir};

/// The per-surface pictures in `dir`: picture name (`C.ID`) to the newest
/// file of it.
fn surface_pictures(dir: &Path) -> HashMap<String, (u32, std::path::PathBuf)> {
    let mut newest: HashMap<String, (u32, std::path::PathBuf)> = HashMap::new();
    for entry in std::fs::read_dir(dir).unwrap() {
        let name = entry.unwrap().file_name().into_string().unwrap();
        let Some(rest) = name.strip_prefix("surface-").and_then(|n| n.strip_suffix(".png")) else { continue };
        let Some((surface, n)) = rest.rsplit_once('-') else { continue };
        let n: u32 = n.parse().unwrap();
        let slot = newest.entry(surface.to_string()).or_insert((0, dir.join(&name)));
        if n > slot.0 {
            *slot = (n, dir.join(&name));
        }
    }
    newest
}

/// The commonest colour of a picture, and how often it is there.
fn commonest(rgba: &[u8]) -> ([u8; 4], usize) {
    let mut counts: HashMap<[u8; 4], usize> = HashMap::new();
    for px in rgba.chunks_exact(4) {
        *counts.entry(px.try_into().unwrap()).or_default() += 1;
    }
    counts.into_iter().max_by_key(|(_, n)| *n).unwrap()
}

/// Pixels that show `colour` (straight RGBA) blended over anything: each
/// channel between the colour's premultiplied value and that plus what
/// its alpha lets through.
fn count(rgba: &[u8], colour: [u8; 4]) -> usize {
    let a = u32::from(colour[3]);
    let range = |c: u8| {
        let low = u32::from(c) * a / 255;
        (low.saturating_sub(1), low + (255 - a) + 1)
    };
    let ranges = [range(colour[0]), range(colour[1]), range(colour[2])];
    rgba.chunks_exact(4).filter(|px| (0..3).all(|i| (ranges[i].0..=ranges[i].1).contains(&u32::from(px[i])))).count()
}

#[test]
fn weston_subsurfaces_draws_its_subsurfaces_onto_the_screen() {
    let pictures = TempDir::new("subsurfaces-pictures");
    let compositor = Compositor::start("subsurfaces", &["--snapshot", pictures.0.to_str().unwrap()]);
    let mut client = compositor.client("weston-subsurfaces").spawn().expect("weston-subsurfaces");
    // Its window and two subsurfaces (one drawn with EGL) have pictures.
    let surfaces = eventually("three surfaces drawn", || {
        let surfaces = surface_pictures(&pictures.0);
        (surfaces.len() >= 3 && surfaces.values().all(|(n, _)| *n >= 2)).then_some(surfaces)
    });
    assert!(client.try_wait().unwrap().is_none(), "weston-subsurfaces ended early");

    // The window is the biggest surface; every other one is a subsurface.
    // Where a subsurface's commonest colour is one the window has little
    // of, that colour (blended over whatever is below) must come to cover
    // about as much of the screen as of the subsurface's picture.
    let mut by_size: Vec<(u32, Vec<u8>)> = surfaces
        .values()
        .map(|(_, path)| {
            let (rgba, w, h) = read_png(path);
            (w * h, rgba)
        })
        .collect();
    by_size.sort_by_key(|(area, _)| std::cmp::Reverse(*area));
    let (_, window) = &by_size[0];
    let distinct: Vec<([u8; 4], usize)> = by_size[1..]
        .iter()
        .map(|(area, sub)| (commonest(sub), *area))
        .filter(|&((colour, n), area)| n * 2 >= area as usize && count(window, colour) * 10 <= n)
        .map(|(commonest, _)| commonest)
        .collect();
    assert!(!distinct.is_empty(), "no subsurface of a colour of its own");
    let mut last = Vec::new();
    let shown = (0..150).any(|_| {
        std::thread::sleep(Duration::from_millis(100));
        let Some((_, screen)) = newest_screen(&pictures.0) else { return false };
        let (screen, _, _) = read_png(&screen);
        last = distinct.iter().map(|&(colour, n)| (colour, count(&screen, colour), n)).collect();
        last.iter().all(|&(_, on_screen, n)| on_screen * 10 >= n * 9)
    });
    let _ = client.kill();
    let _ = client.wait();
    assert!(shown, "subsurface colours, pixels on the screen, pixels in their pictures: {last:?}");
    assert!(compositor.stop().success());
}

#[test]
fn weston_calibrator_gets_a_fullscreen_configure_and_draws() {
    let pictures = TempDir::new("calibrator-pictures");
    let compositor = Compositor::start("calibrator", &["--screen", "400x300", "--snapshot", pictures.0.to_str().unwrap()]);
    let mut client = compositor.client("weston-calibrator").spawn().expect("weston-calibrator");
    // It waits for a configure with the screen's size, then draws that big.
    let (_, (_, path)) = eventually("a picture of the calibrator", || surface_pictures(&pictures.0).into_iter().next());
    let (_, width, height) = read_png(&path);
    assert_eq!((width, height), (400, 300));
    assert!(client.try_wait().unwrap().is_none(), "weston-calibrator ended early");
    let _ = client.kill();
    let _ = wait_bounded(&mut client, Duration::from_secs(5));
    assert!(compositor.stop().success());
}

#[test]
fn wayland_info_sees_the_globals_the_output_and_its_xdg_output() {
    let compositor = Compositor::start("info", &["--screen", "640x480"]);
    let mut command = compositor.client("wayland-info");
    let out = command.stdout(std::process::Stdio::piped()).output().expect("wayland-info");
    assert!(out.status.success(), "{}", out.status);
    let text = String::from_utf8_lossy(&out.stdout);
    let version = |interface: &str| {
        text.lines()
            .find(|l| l.starts_with(&format!("interface: '{interface}',")))
            .and_then(|l| l.split("version:").nth(1))
            .and_then(|v| v.split(',').next())
            .map(|v| v.trim().to_string())
    };
    // Each global at the version its protocol file gives.
    let globals = [
        ("wl_compositor", "5"),
        ("wl_subcompositor", "1"),
        ("wl_shm", "1"),
        ("wl_output", "4"),
        ("zxdg_output_manager_v1", "3"),
        ("xdg_wm_base", "5"),
        ("zxdg_decoration_manager_v1", "1"),
        ("wp_viewporter", "1"),
    ];
    for (interface, want) in globals {
        assert_eq!(version(interface).as_deref(), Some(want), "{interface}\n{text}");
    }
    for line in [
        "name: HEADLESS-1",
        "description: headless screen 640x480",
        "width: 640 px, height: 480 px",
        "flags: current preferred",
        "name: 'HEADLESS-1'",
        "logical_width: 640, logical_height: 480",
        "'AR24'",
        "'XB30'",
    ] {
        assert!(text.contains(line), "{line:?} missing:\n{text}");
    }
    assert!(compositor.stop().success());
}
