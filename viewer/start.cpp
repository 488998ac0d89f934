// Placeholder for the entry point; built out by the start-up module.
#include "viewer/viewer.h"

int miravu_main(int, char**) { return 0; }
