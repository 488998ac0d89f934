// Placeholder: the VELDRA board is installed by its own module.
#include "machine/machine.h"

std::string pc98::veldra_install() { return {}; }
