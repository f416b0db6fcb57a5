// The helper-based way to the scanner for tollvane-cli scan.
#pragma once

#include <memory>
#include <string>

#include "mac/app/scanner_link.h"

namespace tollvane::cli {

// A link through tollvane-helper at socket (the default socket when empty);
// null with a message when the helper cannot be reached.
std::unique_ptr<mac::ScannerLink> makeHelperLink(const std::string& socket, bool simulate,
                                                 std::string& error);

}  // namespace tollvane::cli
