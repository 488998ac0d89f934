// What the window's libraries need under the address sanitizer's leak
// checker, which they would otherwise upset: Mesa's GL drivers kept loaded,
// and libdbus's memory of SDL's video start-up suppressed. Nothing in other
// builds.
#pragma once

namespace pc98::host {

// Under the leak checker: the GL drivers loaded so far stay loaded to the
// end of the process. Elsewhere nothing.
void keep_gl_drivers_for_the_leak_checker();

} // namespace pc98::host
