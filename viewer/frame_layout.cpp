// Placeholder for the frame layout module.
#include "viewer/viewer.h"

void setup_board() {}
void clear_frame() {}
