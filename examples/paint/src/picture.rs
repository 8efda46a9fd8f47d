//! The picture that `paint` draws: a gradient (red across, green down, blue
//! stepping with the frame) with the frame number written on it in large white digits on a
//! black band. Kept apart so that the end-to-end test can compare the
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

/// The colour of pixel (x, y) of frame `frame`, as 0xRRGGBB.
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
                    return 0xFF_FFFF;
                }
            }
        }
        return 0;
    }
    let r = x * 255 / (WIDTH - 1);
    let g = y * 255 / (HEIGHT - 1);
    let b = (frame * 40) % 256;
    r << 16 | g << 8 | b
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn the_digits_are_in_the_band_and_the_gradient_around_it() {
        // Frame 1: the digit "1" is 3 cells wide, its middle column lit all
        // the way down; the band is black elsewhere.
        assert_eq!(pixel(1, 8 + 2 * 8 + 1, 8 + 3 * 8), 0xFF_FFFF);
        assert_eq!(pixel(1, 8 + 1, 8 + 1), 0);
        assert_eq!(pixel(1, WIDTH - 1, HEIGHT - 1), 0xFFFF28);
        assert_eq!(pixel(2, 0, 0), 80);
        // Two digits make a wider band.
        assert_eq!(pixel(12, 8 + 8 * 8, 8 + 8), 0);
        assert_ne!(pixel(1, 8 + 8 * 8, 8 + 8), 0);
    }
}
