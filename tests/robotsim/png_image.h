// Reads a PNG file into its pixels, for the tests that check what a rendered picture shows. Takes
// what rsvg-convert writes: 8 bits per channel, RGB or RGBA, not interlaced.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

// read_png walks the file's chunks, takes the size and channel count from IHDR, joins the IDAT
// data, inflates it into filtered rows and has unfilter turn those into image.pixels. at() then
// gives the colour of one pixel, leaving out alpha where there is one. Input that is refused ends
// in an empty optional.
struct rgb {
    int r, g, b;
    friend bool operator==(const rgb&, const rgb&) = default;
};

struct png_image {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;  // rows top to bottom, `channels` bytes a pixel

    // The caller keeps x below width and y below height. With 10 pixels a row and 4 channels, (3,
    // 2) starts at byte (2 * 10 + 3) * 4 = 92.
    rgb at(int x, int y) const {
        const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * channels];
        return {p[0], p[1], p[2]};
    }
};

namespace png_detail {

inline std::uint32_t big_endian(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast keeps a byte of 0x80 or more from being sign-extended over the bytes already
        // shifted in; 00 00 01 2C gives 300.
        v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
    }
    return v;
}

// Picks the neighbour nearest to a + b - c, ties going to a, then b: 10, 20 and 12 give p = 18 and
// distances 8, 2 and 6, so b.
inline int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Undoes the filter of each row of `rows`, each led by its filter byte, into image.pixels.
inline bool unfilter(const std::vector<std::uint8_t>& rows, png_image& image) {
    const std::size_t stride = static_cast<std::size_t>(image.width) * image.channels;
    const int bpp = image.channels;
    image.pixels.assign(stride * image.height, 0);
    for (int y = 0; y < image.height; ++y) {
        // A row in `rows` is one byte longer than in pixels: with a stride of 6, row 1 has its
        // filter at 7 and its data from 8.
        const std::uint8_t filter = rows[y * (stride + 1)];
        const std::uint8_t* in = &rows[y * (stride + 1) + 1];
        std::uint8_t* out = &image.pixels[y * stride];
        const std::uint8_t* up = y > 0 ? out - stride : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            // Predictions use bytes already restored, so the order is top down and left to right;
            // neighbours outside the picture count as 0.
            const int a = i >= static_cast<std::size_t>(bpp) ? out[i - bpp] : 0;
            const int b = up ? up[i] : 0;
            const int c = up && i >= static_cast<std::size_t>(bpp) ? up[i - bpp] : 0;
            int predicted = 0;
            switch (filter) {
                case 0:
                    predicted = 0;
                    break;
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    predicted = (a + b) / 2;
                    break;
                case 4:
                    predicted = paeth(a, b, c);
                    break;
                default:
                    return false;
            }
            // The sum wraps at 256, as PNG filters work modulo 256: 250 + 10 gives 4.
            out[i] = static_cast<std::uint8_t>(in[i] + predicted);
        }
    }
    return true;
}

}  // namespace png_detail

// The picture in `path`, or nothing where the file is not a PNG of the kind above.
inline std::optional<png_image> read_png(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        return std::nullopt;
    }
    png_image image;
    std::string compressed;
    // The 12 bytes are the chunk's length, type and checksum, 4 each, around its data.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = png_detail::big_endian(file, at);
        const std::string type = file.substr(at + 4, 4);
        if (at + 12 + length > file.size()) {
            return std::nullopt;
        }
        const std::string data = file.substr(at + 8, length);
        if (type == "IHDR" && length == 13) {
            image.width = static_cast<int>(png_detail::big_endian(data, 0));
            image.height = static_cast<int>(png_detail::big_endian(data, 4));
            const int depth = data[8], colour = data[9], interlace = data[12];
            if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) {
                return std::nullopt;
            }
            image.channels = colour == 2 ? 3 : 4;
        } else if (type == "IDAT") {
            // One zlib stream may be split over several IDAT chunks, so it is inflated only once
            // they are joined.
            compressed += data;
        }
        at += 12 + length;
    }
    if (image.channels == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> rows((static_cast<std::size_t>(image.width) * image.channels + 1) *
                                   image.height);
    // Goes in as the room in rows and comes back as the bytes written; a stream that is too short
    // can still give Z_OK, hence the comparison of sizes.
    uLongf size = rows.size();
    if (uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                   compressed.size()) != Z_OK ||
        size != rows.size() || !png_detail::unfilter(rows, image)) {
        return std::nullopt;
    }
    return image;
}
