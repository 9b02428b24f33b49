// The component's two icons, drawn by a small generator at compile time and stored as
// single-image icon files (32-bit little-endian headers, 24 bits per pixel, bottom-up rows
// followed by an all-opaque mask).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ddk/interfaces.hpp"

namespace dd::icons {

struct Rgb {
    std::uint8_t r, g, b;
};

// Pixel art is computed per pixel from the drawing functions below.
constexpr Rgb manufacturer_pixel(int x, int y) {
    // A light "Q" ring with an orange centre on the maker's dark blue.
    const Rgb blue{0x1F, 0x3A, 0x68}, white{0xF2, 0xF4, 0xF7}, orange{0xF0, 0x8A, 0x24};
    const int dx2 = 2 * x - 31, dy2 = 2 * y - 31;  // doubled offsets from the centre 15.5
    const int d2 = dx2 * dx2 + dy2 * dy2;           // 4 * squared distance
    if (d2 <= 4 * 16) return orange;                 // centre dot, radius 4
    if (d2 >= 4 * 100 && d2 <= 4 * 169) return white;  // ring, radius 10 to 13
    // the tail of the Q, a thick diagonal to the lower right
    if (x >= 19 && x <= 29 && y >= 19 && y <= 29) {
        int diff = x - y;
        if (diff >= -2 && diff <= 2) return white;
    }
    return blue;
}

constexpr Rgb device_pixel(int x, int y) {
    // A radar level transmitter: housing, neck and horn antenna above a vessel, with the
    // radar waves going down to the liquid.
    const Rgb sky{0xE8, 0xEE, 0xF4}, housing{0x3C, 0x44, 0x50}, display{0x9F, 0xD8, 0x6E}, neck{0x7A, 0x84, 0x90},
        horn{0xA8, 0xB0, 0xBA}, wave{0x2F, 0x6F, 0xD0}, liquid{0x1F, 0x4E, 0x9A};
    if (y >= 42) return liquid;
    if (x >= 12 && x <= 35 && y >= 3 && y <= 15) {
        if (x >= 17 && x <= 30 && y >= 6 && y <= 11) return display;
        return housing;
    }
    if (x >= 21 && x <= 26 && y >= 16 && y <= 19) return neck;
    if (y >= 20 && y <= 29) {  // horn widening downwards
        int half = 3 + (y - 20);
        if (x >= 24 - half && x < 24 + half) return horn;
    }
    if (y >= 32 && y <= 40) {  // wave arcs around (24, 20)
        int dx = x - 24, dy = y - 20;
        int d2 = dx * dx + dy * dy;
        for (int r : {13, 17, 21})
            if (d2 >= (r - 1) * (r - 1) && d2 <= r * r && dx * dx <= 3 * dy * dy) return wave;
    }
    return sky;
}

template <int W>
constexpr std::size_t mask_row_bytes() {
    return ((W + 31) / 32) * 4;
}

template <int W>
constexpr std::size_t icon_file_size() {
    return 6 + 16 + 40 + std::size_t(W) * W * 3 + mask_row_bytes<W>() * W;
}

template <int W, class Draw>
constexpr std::array<std::uint8_t, icon_file_size<W>()> icon_file(Draw draw) {
    std::array<std::uint8_t, icon_file_size<W>()> f{};
    std::size_t i = 0;
    auto u16 = [&](std::uint32_t v) {
        f[i++] = std::uint8_t(v);
        f[i++] = std::uint8_t(v >> 8);
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    const std::uint32_t image = 40 + std::uint32_t(W) * W * 3 + std::uint32_t(mask_row_bytes<W>()) * W;
    u16(0), u16(1), u16(1);                                  // directory: reserved, type icon, one image
    f[i++] = std::uint8_t(W), f[i++] = std::uint8_t(W);      // width, height
    f[i++] = 0, f[i++] = 0;                                  // no palette, reserved
    u16(1), u16(24), u32(image), u32(22);                    // planes, bits, size, offset
    u32(40), u32(W), u32(2 * W), u16(1), u16(24), u32(0);   // header: height covers image and mask
    u32(std::uint32_t(W) * W * 3), u32(0), u32(0), u32(0), u32(0);
    for (int y = W - 1; y >= 0; --y)
        for (int x = 0; x < W; ++x) {
            Rgb p = draw(x, y);
            f[i++] = p.b, f[i++] = p.g, f[i++] = p.r;
        }
    // the mask stays all zero: every pixel opaque
    return f;
}

inline constexpr auto kManufacturerIcon = icon_file<32>(manufacturer_pixel);
inline constexpr auto kDeviceIcon = icon_file<48>(device_pixel);

// Reads a single-image icon file back into a picture (rows top to bottom, blue-green-red).
ddk::Picture decode(std::span<const std::uint8_t> file);

}  // namespace dd::icons
