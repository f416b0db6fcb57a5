// Binary PPM (P6, maxval 255), top row first.
#pragma once

#include "platform/imaging/bmp.h"

namespace tollvane::imaging {

bool DecodePpm(const uint8_t* data, std::size_t size, Picture& out, std::string& error);
bool ReadPpm(const std::string& path, Picture& out, std::string& error);
std::vector<uint8_t> EncodePpm(const Picture& pic);
bool WritePpm(const std::string& path, const Picture& pic, std::string& error);

}  // namespace tollvane::imaging
