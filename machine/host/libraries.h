// Whether the host's optional libraries, loaded on first use
// (machine/host/libraries.cpp), can be had on this host: a build made with
// them may run where a package was installed without them.
#pragma once

namespace pc98::host {

// libchafa (the terminal's graphics) loads; false in a build without it.
bool chafa_loadable();

} // namespace pc98::host
