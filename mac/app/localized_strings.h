// The scanner programs' texts behind their localisation keys.
#pragma once

namespace tollvane::mac {
void registerLocalizedStrings();
}
