// --simulate[=MODEL] for the scanner programs: the simulated scanner's USB
// face as a usb::Context, in place of the real bus.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/usb/usb.h"
#include "sim/usb_face.h"

namespace tollvane::mac {

struct Simulation {
    std::shared_ptr<sim::DeviceModel> model;
    std::shared_ptr<sim::UsbFace> face;
    std::shared_ptr<usb::Context> context;
};

// arg is "--simulate" or "--simulate=MODEL"; nullopt with a message for a
// model that is not 6353, 6355 or 6366.
std::optional<Simulation> makeSimulation(const std::string& arg, std::string& error,
                                         sim::Pacing pacing = sim::Pacing::RealTime);

}  // namespace tollvane::mac
