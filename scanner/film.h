#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tollvane::scanner {

// The value written to RegFilmType.
enum class FilmType : uint8_t {
    Negative = 0,
    Slide = 1,
    BlackAndWhite = 2,
};

std::string_view filmTypeName(FilmType type);
// Accepts "negative", "slide" and "bw" (as on the command line).
std::optional<FilmType> parseFilmType(std::string_view text);

}  // namespace tollvane::scanner
