// Placeholder for the view loop.
#include "viewer/viewer.h"

void view_loop() {}
