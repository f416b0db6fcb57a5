/*
 * Builds the simulated scanner for --simulate. The model named after '=' picks the device, or 6366
 * when there is no '='. The model, its USB face and a context over that face are then chained,
 * each built on the one before.
 */
#include "mac/app/sim_options.h"

#include "scanner/models.h"

namespace tollvane::mac {

std::optional<Simulation> makeSimulation(const std::string& arg, std::string& error,
                                         sim::Pacing pacing) {
    auto model = scanner::ScannerModel::Model6366;
    const auto eq = arg.find('=');
    if (eq != std::string::npos) {
        // An unknown model fails here and builds nothing.
        auto parsed = scanner::parseModel(arg.substr(eq + 1));
        if (!parsed) {
            error = "unknown model '" + arg.substr(eq + 1) + "' (6353, 6355 or 6366)";
            return std::nullopt;
        }
        model = *parsed;
    }
    Simulation s;
    s.model = std::make_shared<sim::DeviceModel>(model);
    s.face = std::make_shared<sim::UsbFace>(s.model, pacing);
    s.context = sim::createSimContext(s.face);
    return s;
}

}  // namespace tollvane::mac
