// The viewer's global block.
#include "viewer/viewer.h"

#include <cstring>

viewer_globals viewer;

void clear_globals() {
    memset(&viewer, 0, sizeof viewer);
}
