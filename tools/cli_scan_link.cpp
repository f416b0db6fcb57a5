#include "tools/cli_scan_link.h"

namespace tollvane::cli {

std::unique_ptr<mac::ScannerLink> makeHelperLink(const std::string&, bool, std::string& error) {
    error = "the helper client is not built yet; use --direct";
    return nullptr;
}

}  // namespace tollvane::cli
