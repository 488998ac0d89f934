// What the page's C library (emscripten's) lacks of Linux's, declared for
// every file of the page's build and defined in posix_compat.cpp.
#pragma once

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags);
#endif
