// Uncompressed 24-bit BMP files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tollvane::imaging {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // rows of width × 3 bytes, no padding
};

// Rows in the order they appear in the file, unpadded. Only 24-bit BI_RGB
// files are accepted. On failure returns false and sets error.
bool DecodeBmp(const uint8_t* data, std::size_t size, Picture& out, std::string& error);
bool ReadBmp(const std::string& path, Picture& out, std::string& error);

// 54-byte headers, positive height, rows padded to 4 bytes; the picture's
// rows are written in buffer order.
std::vector<uint8_t> EncodeBmp(const Picture& pic);
bool WriteBmp(const std::string& path, const Picture& pic, std::string& error);

// Whole-file helpers shared by the readers and writers.
bool ReadFile(const std::string& path, std::vector<uint8_t>& data, std::string& error);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& data, std::string& error);

}  // namespace tollvane::imaging
