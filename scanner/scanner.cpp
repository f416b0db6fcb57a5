/*
 * Implements the name, parse and product-ID conversions for film types and scanner models declared
 * in film.h and models.h.
 */
#include "scanner/film.h"
#include "scanner/models.h"

namespace tollvane::scanner {

std::string_view filmTypeName(FilmType type) {
    switch (type) {
    case FilmType::Negative: return "negative";
    case FilmType::Slide: return "slide";
    case FilmType::BlackAndWhite: return "bw";
    }
    // Reached only for a value outside the enumerators, such as static_cast<FilmType>(7).
    return "unknown";
}

std::optional<FilmType> parseFilmType(std::string_view text) {
    // Matching is exact and case-sensitive, so "Negative" or " bw" give no value.
    if (text == "negative") return FilmType::Negative;
    if (text == "slide") return FilmType::Slide;
    if (text == "bw") return FilmType::BlackAndWhite;
    return std::nullopt;
}

uint16_t productId(ScannerModel model) {
    switch (model) {
    case ScannerModel::Model6353: return kProduct6353;
    case ScannerModel::Model6355: return kProduct6355;
    case ScannerModel::Model6366: return kProduct6366;
    }
    // Returned only for a value outside the enumerators; no supported product has ID 0.
    return 0;
}

// This is the inverse of productId over the three models, and every other ID yields no model.
std::optional<ScannerModel> modelForProduct(uint16_t product) {
    switch (product) {
    case kProduct6353: return ScannerModel::Model6353;
    case kProduct6355: return ScannerModel::Model6355;
    case kProduct6366: return ScannerModel::Model6366;
    default: return std::nullopt;
    }
}

std::optional<ScannerModel> parseModel(std::string_view text) {
    if (text == "6353") return ScannerModel::Model6353;
    if (text == "6355") return ScannerModel::Model6355;
    if (text == "6366") return ScannerModel::Model6366;
    return std::nullopt;
}

std::string_view modelName(ScannerModel model) {
    switch (model) {
    case ScannerModel::Model6353: return "6353";
    case ScannerModel::Model6355: return "6355";
    case ScannerModel::Model6366: return "6366";
    }
    return "unknown";
}

}  // namespace tollvane::scanner
