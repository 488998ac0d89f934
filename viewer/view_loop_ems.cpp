// Placeholder for the view loop with the EMS row store.
#include "viewer/viewer.h"

void view_loop_ems() {}
