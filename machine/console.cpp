// Placeholder: this service is installed by its own module.
#include "machine/machine.h"

std::string pc98::console_install() { return {}; }
