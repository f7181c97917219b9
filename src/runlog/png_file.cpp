// The PNG file of an image record, encoded without the interpreter's lock. A call of many
// classes writes two images per target while the model runs: encoding on the file
// writers must neither wait for the lock nor hold the logging step up for long.
#include "runlog.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenthor::runlog {

namespace {

void put_u32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void put_chunk(std::string& out, const char (&type)[5], const std::string& data) {
    put_u32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    auto bytes = reinterpret_cast<const Bytef*>(out.data() + start);
    put_u32(out, static_cast<uint32_t>(crc32_z(0, bytes, data.size() + 4)));
}

uint8_t paeth_predictor(int left, int up, int up_left) {
    const int estimate = left + up - up_left;
    const int to_left = std::abs(estimate - left), to_up = std::abs(estimate - up),
              to_up_left = std::abs(estimate - up_left);
    if (to_left <= to_up && to_left <= to_up_left) return static_cast<uint8_t>(left);
    return static_cast<uint8_t>(to_up <= to_up_left ? up : up_left);
}

// Every row behind its Paeth filter, the one filter that suits both the smooth and the
// noisy images that prototypes are; choosing a filter per row costs more than it saves.
std::vector<uint8_t> filtered_rows(const uint8_t* pixels, size_t height, size_t row_bytes,
                                   size_t channels) {
    constexpr uint8_t kPaeth = 4;
    std::vector<uint8_t> out(height * (row_bytes + 1));
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = pixels + y * row_bytes;
        const uint8_t* above = y > 0 ? row - row_bytes : nullptr;
        uint8_t* target = out.data() + y * (row_bytes + 1);
        *target++ = kPaeth;
        for (size_t x = 0; x < row_bytes; ++x) {
            const int left = x >= channels ? row[x - channels] : 0;
            const int up = above ? above[x] : 0;
            const int up_left = above && x >= channels ? above[x - channels] : 0;
            target[x] = static_cast<uint8_t>(row[x] - paeth_predictor(left, up, up_left));
        }
    }
    return out;
}

// zlib's fastest level and run-length matching: on filtered prototypes it gives files no
// larger than a thorough match search does, in a fraction of the time.
std::string deflated(const std::vector<uint8_t>& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK)
        throw std::runtime_error("zlib could not start a PNG stream");
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("zlib could not finish a PNG stream");
    return out;
}

std::string encoded(const uint8_t* pixels, uint32_t height, uint32_t width, uint8_t channels) {
    // PNG colour types: greyscale, greyscale with alpha, RGB, RGBA.
    static const uint8_t kColourType[] = {0, 0, 4, 2, 6};
    std::string header;
    put_u32(header, width);
    put_u32(header, height);
    header += {8, static_cast<char>(kColourType[channels]), 0, 0, 0};  // 8 bits, no interlace
    const std::vector<uint8_t> rows =
        filtered_rows(pixels, height, size_t{width} * channels, channels);

    std::string file("\x89PNG\r\n\x1a\n", 8);
    put_chunk(file, "IHDR", header);
    put_chunk(file, "IDAT", deflated(rows));
    put_chunk(file, "IEND", std::string());
    return file;
}

}  // namespace

py::bytes png_file(Call& c, py::handle eight_bit) {
    py::object array = c.global("np").attr("ascontiguousarray")(eight_bit, "dtype"_a = "uint8");
    py::buffer_info pixels = py::reinterpret_borrow<py::buffer>(array).request();
    const size_t channels = pixels.ndim == 3 ? static_cast<size_t>(pixels.shape[2]) : 1;
    if ((pixels.ndim != 2 && pixels.ndim != 3) || channels < 1 || channels > 4)
        throw py::value_error(py::str("a PNG file holds 1 to 4 channels, not an array of "
                                      "shape {}").format(array.attr("shape")));
    const auto height = static_cast<size_t>(pixels.shape[0]);
    const auto width = static_cast<size_t>(pixels.shape[1]);
    // One IDAT chunk holds the image: its length is a 31-bit number.
    const size_t most = std::numeric_limits<int32_t>::max() / 2;
    if (height == 0 || width == 0 || height * (width * channels + 1) > most)
        throw py::value_error(py::str("an image of shape {} cannot be written as one PNG file")
                                  .format(array.attr("shape")));
    std::string file;
    {
        py::gil_scoped_release unlocked;
        file = encoded(static_cast<const uint8_t*>(pixels.ptr), static_cast<uint32_t>(height),
                       static_cast<uint32_t>(width), static_cast<uint8_t>(channels));
    }
    return py::bytes(file);
}

}  // namespace quenthor::runlog
