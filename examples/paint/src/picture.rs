//! The picture that `paint` draws: a gradient (red across, green down, blue
//! stepping with the frame) with the frame number written on it in large
//! white digits on a half-transparent black band. Kept apart so that the end-to-end test can compare the
//! compositor's pictures with it (it includes this file).

/// Width and height of every frame.
pub const WIDTH: u32 = 320;
pub const HEIGHT: u32 = 240;

/// Size of one font cell in pixels.
const SCALE: u32 = 8;

/// 3x5 digits, one row a byte, bit 2 the leftmost pixel.
const DIGITS: [[u8; 5]; 10] = [
    [0b111, 0b101, 0b101, 0b101, 0b111],
    [0b010, 0b110, 0b010, 0b010, 0b111],
    [0b111, 0b001, 0b111, 0b100, 0b111],
    [0b111, 0b001, 0b111, 0b001, 0b111],
    [0b101, 0b101, 0b111, 0b001, 0b001],
    [0b111, 0b100, 0b111, 0b001, 0b111],
    [0b111, 0b100, 0b111, 0b101, 0b111],
    [0b111, 0b001, 0b010, 0b010, 0b010],
    [0b111, 0b101, 0b111, 0b101, 0b111],
    [0b111, 0b101, 0b111, 0b001, 0b111],
];

/// Whether frame `frame` goes out in an ARGB8888 buffer (even frames) or
/// an XRGB8888 one (odd frames).
pub fn is_argb(frame: u32) -> bool {
    frame.is_multiple_of(2)
}

/// Pixel (x, y) of frame `frame` as a premultiplied 0xAARRGGBB word: the
/// band is half-transparent black, everything else opaque.
pub fn pixel(frame: u32, x: u32, y: u32) -> u32 {
    let digits: Vec<u32> = frame.to_string().bytes().map(|b| u32::from(b - b'0')).collect();
    // The band: one cell of margin around the digits, each digit 3 cells
    // wide with one cell between.
    let (left, top) = (SCALE, SCALE);
    let band_w = (digits.len() as u32 * 4 + 1) * SCALE;
    let band_h = 7 * SCALE;
    if x >= left && x < left + band_w && y >= top && y < top + band_h {
        let (cx, cy) = ((x - left) / SCALE, (y - top) / SCALE);
        if (1..6).contains(&cy) && cx >= 1 {
            let (digit, col) = ((cx - 1) / 4, (cx - 1) % 4);
            if col < 3 && (digit as usize) < digits.len() {
                let row = DIGITS[digits[digit as usize] as usize][(cy - 1) as usize];
                if row & (0b100 >> col) != 0 {
                    return 0xFFFF_FFFF;
                }
            }
        }
        return 0x8000_0000;
    }
    let r = x * 255 / (WIDTH - 1);
    let g = y * 255 / (HEIGHT - 1);
    let b = (frame * 40) % 256;
    0xFF00_0000 | r << 16 | g << 8 | b
}

/// What a straight-alpha RGBA picture of the frame shows at (x, y): the
/// alpha an XRGB8888 buffer does not have is opaque, ARGB8888's colour is
/// divided back by its alpha. (For the end-to-end test; paint itself does
/// not need it.)
#[allow(dead_code)]
pub fn expected_rgba(frame: u32, x: u32, y: u32) -> [u8; 4] {
    let word = pixel(frame, x, y);
    let (a, r, g, b) = ((word >> 24) as u8, (word >> 16) as u8, (word >> 8) as u8, word as u8);
    if !is_argb(frame) {
        return [r, g, b, 255];
    }
    let un = |c: u8| if a == 0 { 0 } else { ((u32::from(c) * 255 + u32::from(a) / 2) / u32::from(a)).min(255) as u8 };
    [un(r), un(g), un(b), a]
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn the_digits_are_in_the_band_and_the_gradient_around_it() {
        // Frame 1: the digit "1" is 3 cells wide, its middle column lit all
        // the way down; the band is black elsewhere.
        assert_eq!(pixel(1, 8 + 2 * 8 + 1, 8 + 3 * 8), 0xFFFF_FFFF);
        assert_eq!(pixel(1, 8 + 1, 8 + 1), 0x8000_0000);
        assert_eq!(pixel(1, WIDTH - 1, HEIGHT - 1), 0xFFFF_FF28);
        assert_eq!(pixel(2, 0, 0), 0xFF00_0050);
        // Two digits make a wider band.
        assert_eq!(pixel(12, 8 + 8 * 8, 8 + 8), 0x8000_0000);
        assert_eq!(pixel(1, 8 + 8 * 8, 8 + 8) >> 24, 0xFF);
        // The band is see-through in ARGB8888 frames only.
        assert_eq!(expected_rgba(1, 9, 9), [0, 0, 0, 255]);
        assert_eq!(expected_rgba(2, 9, 9), [0, 0, 0, 128]);
    }
}
