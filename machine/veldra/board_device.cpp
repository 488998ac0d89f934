// Placeholder: the VELDRA board is installed by its own module.
#include "machine/machine.h"
#include "machine/veldra/veldra.h"

std::string pc98::veldra_install() { return {}; }
bool pc98::veldra_write_snapshot(const std::string&, std::string* error) {
    if (error) *error = "no board";
    return false;
}
std::string pc98::veldra_status_text() { return "power: off\n"; }
