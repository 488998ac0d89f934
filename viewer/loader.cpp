// Placeholder for the loader.
#include "viewer/viewer.h"

void load_image() {}
void load_image_ems() {}
