/*
 * Names the three supported scanner models and declares conversions between a model, its USB
 * product ID under the shared vendor ID, and its command-line name.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tollvane::scanner {

inline constexpr uint16_t kVendorId = 0x0C45;

// The Windows program's ScannerModel values.
enum class ScannerModel : int {
    Model6353 = 0,
    Model6355 = 1,
    Model6366 = 2,
};

inline constexpr uint16_t kProduct6353 = 0x6353;
inline constexpr uint16_t kProduct6355 = 0x6355;
inline constexpr uint16_t kProduct6366 = 0x6366;

uint16_t productId(ScannerModel model);
// Any other product ID yields no model.
std::optional<ScannerModel> modelForProduct(uint16_t productId);
// "6353", "6355" or "6366".
std::optional<ScannerModel> parseModel(std::string_view text);
std::string_view modelName(ScannerModel model);

}  // namespace tollvane::scanner
