// Private to the libusb backend: how libusb's codes become usb::Error.
#pragma once

#include "platform/usb/usb.h"

namespace tollvane::usb::libusb {

// A libusb_error return code (0 or positive counts as success).
Error mapError(int code);
// A libusb_transfer_status of a completed asynchronous transfer.
Error mapTransferStatus(int status);

}  // namespace tollvane::usb::libusb
