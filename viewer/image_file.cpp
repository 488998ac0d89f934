// Placeholder for the image file module.
#include "viewer/viewer.h"

void open_image() {}
