// The host's window and terminal-graphics libraries (SDL2; libchafa with
// glib), loaded on first use. The monitors call them as usual, but the
// machine is not linked with them: each function the monitors use has a
// stand-in here that finds the real one in its library on its first call.
// So a run that shows no window and no terminal picture never loads them
// (with what they pull in, some fifty shared libraries, which took most of
// a short run's time).
// Leaves out: every function the monitors (and their tests) do not call. A
// new call needs its line below; until then the link fails naming the
// function.
#include "machine/host/libraries.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#ifdef PC98_HAVE_SDL2
#include <SDL.h>
#include <SDL_syswm.h>
#endif
#ifdef PC98_HAVE_CHAFA
#include <chafa.h>
#endif

// With neither library built in, nothing here is used.
#if defined(PC98_HAVE_SDL2) || defined(PC98_HAVE_CHAFA)
namespace {

struct Library {
    explicit Library(const char* name) : soname(name) {}
    const char* soname;
    std::once_flag once;
    void* handle = nullptr;
    char error[256] = "";
};

void* open_library(Library& lib) {
    std::call_once(lib.once, [&lib] {
        lib.handle = dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL);
        if (!lib.handle) snprintf(lib.error, sizeof lib.error, "%s", dlerror());
    });
    return lib.handle;
}

// The real function, or the end of the process: a library that was there at
// build time and is gone now leaves nothing to fall back on.
void* real_function(Library& lib, const char* name) {
    void* handle = open_library(lib);
    void* f = handle ? dlsym(handle, name) : nullptr;
    if (!f) {
        fprintf(stderr, "%s\n", handle ? dlerror() : lib.error);
        _exit(127);
    }
    return f;
}

} // namespace
#endif

// One stand-in: the same declaration as the library's header gives (the
// compiler holds the two together), forwarding to the real function. The
// name is parenthesised so that a header's macro of the same name is not
// expanded.
#define PC98_LAZY(lib, ret, name, params, args)                                                    \
    extern "C" ret(name) params {                                                                  \
        static const auto real = reinterpret_cast<decltype(&(name))>(real_function(lib, #name));   \
        return real args;                                                                          \
    }

#ifdef PC98_HAVE_SDL2
namespace {
Library sdl{PC98_SDL2_SONAME};
}

// Without the library, starting the video fails the way SDL itself reports a
// failure, so the window monitor says why and the machine goes on without it.
extern "C" int SDL_InitSubSystem(Uint32 flags) {
    if (!open_library(sdl)) return -1;
    static const auto real =
        reinterpret_cast<decltype(&SDL_InitSubSystem)>(real_function(sdl, "SDL_InitSubSystem"));
    return real(flags);
}
// Hints are set before the video starts: without the library they are
// taken by nobody, and the start then fails as above.
extern "C" SDL_bool SDL_SetHint(const char* name, const char* value) {
    if (!open_library(sdl)) return SDL_FALSE;
    static const auto real =
        reinterpret_cast<decltype(&SDL_SetHint)>(real_function(sdl, "SDL_SetHint"));
    return real(name, value);
}
extern "C" const char* SDL_GetError(void) {
    if (!open_library(sdl)) return sdl.error;
    static const auto real =
        reinterpret_cast<decltype(&SDL_GetError)>(real_function(sdl, "SDL_GetError"));
    return real();
}

PC98_LAZY(sdl, SDL_Renderer*, SDL_CreateRenderer, (SDL_Window * window, int index, Uint32 flags),
          (window, index, flags))
PC98_LAZY(sdl, SDL_Texture*, SDL_CreateTexture,
          (SDL_Renderer * renderer, Uint32 format, int access, int w, int h),
          (renderer, format, access, w, h))
PC98_LAZY(sdl, SDL_Window*, SDL_CreateWindow,
          (const char* title, int x, int y, int w, int h, Uint32 flags), (title, x, y, w, h, flags))
PC98_LAZY(sdl, void, SDL_DestroyRenderer, (SDL_Renderer * renderer), (renderer))
PC98_LAZY(sdl, void, SDL_DestroyTexture, (SDL_Texture * texture), (texture))
PC98_LAZY(sdl, void, SDL_DestroyWindow, (SDL_Window * window), (window))
PC98_LAZY(sdl, int, SDL_GetDisplayBounds, (int index, SDL_Rect* rect), (index, rect))
PC98_LAZY(sdl, int, SDL_GetDisplayUsableBounds, (int index, SDL_Rect* rect), (index, rect))
PC98_LAZY(sdl, SDL_Keymod, SDL_GetModState, (void), ())
PC98_LAZY(sdl, int, SDL_GetNumVideoDisplays, (void), ())
PC98_LAZY(sdl, int, SDL_GetRendererOutputSize, (SDL_Renderer * renderer, int* w, int* h),
          (renderer, w, h))
PC98_LAZY(sdl, int, SDL_GetWindowDisplayIndex, (SDL_Window * window), (window))
PC98_LAZY(sdl, Uint32, SDL_GetWindowFlags, (SDL_Window * window), (window))
PC98_LAZY(sdl, Uint32, SDL_GetWindowID, (SDL_Window * window), (window))
PC98_LAZY(sdl, void, SDL_GetWindowSize, (SDL_Window * window, int* w, int* h), (window, w, h))
PC98_LAZY(sdl, SDL_bool, SDL_GetWindowWMInfo, (SDL_Window * window, SDL_SysWMinfo* info),
          (window, info))
PC98_LAZY(sdl, const char*, SDL_GetKeyName, (SDL_Keycode key), (key))
PC98_LAZY(sdl, int, SDL_PollEvent, (SDL_Event * event), (event))
PC98_LAZY(sdl, int, SDL_PushEvent, (SDL_Event * event), (event))
PC98_LAZY(sdl, void, SDL_QuitSubSystem, (Uint32 flags), (flags))
PC98_LAZY(sdl, int, SDL_RenderClear, (SDL_Renderer * renderer), (renderer))
PC98_LAZY(sdl, int, SDL_RenderCopy,
          (SDL_Renderer * renderer, SDL_Texture* texture, const SDL_Rect* src, const SDL_Rect* dst),
          (renderer, texture, src, dst))
PC98_LAZY(sdl, void, SDL_RenderPresent, (SDL_Renderer * renderer), (renderer))
PC98_LAZY(sdl, int, SDL_RenderReadPixels,
          (SDL_Renderer * renderer, const SDL_Rect* rect, Uint32 format, void* pixels, int pitch),
          (renderer, rect, format, pixels, pitch))
PC98_LAZY(sdl, int, SDL_SetRenderTarget, (SDL_Renderer * renderer, SDL_Texture* texture),
          (renderer, texture))
PC98_LAZY(sdl, SDL_Window*, SDL_GetWindowFromID, (Uint32 id), (id))
PC98_LAZY(sdl, int, SDL_SetRenderDrawColor,
          (SDL_Renderer * renderer, Uint8 r, Uint8 g, Uint8 b, Uint8 a), (renderer, r, g, b, a))
PC98_LAZY(sdl, int, SDL_SetTextureScaleMode, (SDL_Texture * texture, SDL_ScaleMode mode),
          (texture, mode))
PC98_LAZY(sdl, void, SDL_GetWindowPosition, (SDL_Window * window, int* x, int* y), (window, x, y))
PC98_LAZY(sdl, void, SDL_SetWindowBordered, (SDL_Window * window, SDL_bool bordered),
          (window, bordered))
PC98_LAZY(sdl, void, SDL_SetWindowPosition, (SDL_Window * window, int x, int y), (window, x, y))
PC98_LAZY(sdl, int, SDL_SetWindowFullscreen, (SDL_Window * window, Uint32 flags), (window, flags))
PC98_LAZY(sdl, void, SDL_SetWindowMaximumSize, (SDL_Window * window, int w, int h), (window, w, h))
PC98_LAZY(sdl, void, SDL_SetWindowMinimumSize, (SDL_Window * window, int w, int h), (window, w, h))
PC98_LAZY(sdl, void, SDL_SetWindowSize, (SDL_Window * window, int w, int h), (window, w, h))
PC98_LAZY(sdl, void, SDL_SetWindowTitle, (SDL_Window * window, const char* title), (window, title))
PC98_LAZY(sdl, int, SDL_UpdateTexture,
          (SDL_Texture * texture, const SDL_Rect* rect, const void* pixels, int pitch),
          (texture, rect, pixels, pitch))
PC98_LAZY(sdl, int, SDL_WaitEventTimeout, (SDL_Event * event, int timeout), (event, timeout))
#endif

#ifdef PC98_HAVE_CHAFA
namespace {
// glib comes with libchafa and is found through it.
Library chafa{PC98_CHAFA_SONAME};
} // namespace

bool pc98::host::chafa_loadable() {
    return open_library(chafa) != nullptr;
}

PC98_LAZY(chafa, void, chafa_set_n_threads, (gint n), (n))
PC98_LAZY(chafa, ChafaCanvasConfig*, chafa_canvas_config_new, (void), ())
PC98_LAZY(chafa, void, chafa_canvas_config_set_canvas_mode,
          (ChafaCanvasConfig * config, ChafaCanvasMode mode), (config, mode))
PC98_LAZY(chafa, void, chafa_canvas_config_set_cell_geometry,
          (ChafaCanvasConfig * config, gint w, gint h), (config, w, h))
PC98_LAZY(chafa, void, chafa_canvas_config_set_dither_mode,
          (ChafaCanvasConfig * config, ChafaDitherMode mode), (config, mode))
PC98_LAZY(chafa, void, chafa_canvas_config_set_geometry,
          (ChafaCanvasConfig * config, gint w, gint h), (config, w, h))
PC98_LAZY(chafa, void, chafa_canvas_config_set_pixel_mode,
          (ChafaCanvasConfig * config, ChafaPixelMode mode), (config, mode))
PC98_LAZY(chafa, void, chafa_canvas_config_set_symbol_map,
          (ChafaCanvasConfig * config, const ChafaSymbolMap* map), (config, map))
PC98_LAZY(chafa, void, chafa_canvas_config_set_work_factor,
          (ChafaCanvasConfig * config, gfloat factor), (config, factor))
PC98_LAZY(chafa, void, chafa_canvas_config_unref, (ChafaCanvasConfig * config), (config))
PC98_LAZY(chafa, void, chafa_canvas_draw_all_pixels,
          (ChafaCanvas * canvas, ChafaPixelType type, const guint8* pixels, gint w, gint h,
           gint rowstride),
          (canvas, type, pixels, w, h, rowstride))
PC98_LAZY(chafa, ChafaCanvas*, chafa_canvas_new, (const ChafaCanvasConfig* config), (config))
PC98_LAZY(chafa, GString*, chafa_canvas_print, (ChafaCanvas * canvas, ChafaTermInfo* info),
          (canvas, info))
PC98_LAZY(chafa, void, chafa_canvas_unref, (ChafaCanvas * canvas), (canvas))
PC98_LAZY(chafa, void, chafa_symbol_map_add_by_tags, (ChafaSymbolMap * map, ChafaSymbolTags tags),
          (map, tags))
PC98_LAZY(chafa, ChafaSymbolMap*, chafa_symbol_map_new, (void), ())
PC98_LAZY(chafa, void, chafa_symbol_map_unref, (ChafaSymbolMap * map), (map))
PC98_LAZY(chafa, ChafaTermInfo*, chafa_term_db_detect, (ChafaTermDb * db, gchar** envp), (db, envp))
PC98_LAZY(chafa, ChafaTermDb*, chafa_term_db_get_default, (void), ())
PC98_LAZY(chafa, ChafaTermInfo*, chafa_term_db_get_fallback_info, (ChafaTermDb * db), (db))
PC98_LAZY(chafa, gboolean, chafa_term_info_have_seq, (const ChafaTermInfo* info, ChafaTermSeq seq),
          (info, seq))
PC98_LAZY(chafa, void, chafa_term_info_supplement, (ChafaTermInfo * info, ChafaTermInfo* source),
          (info, source))
PC98_LAZY(chafa, void, chafa_term_info_unref, (ChafaTermInfo * info), (info))
PC98_LAZY(chafa, gchar**, g_get_environ, (void), ())
PC98_LAZY(chafa, void, g_strfreev, (gchar * *strv), (strv))
PC98_LAZY(chafa, gchar*, g_string_free, (GString * string, gboolean free_segment),
          (string, free_segment))
#endif

#ifndef PC98_HAVE_CHAFA
bool pc98::host::chafa_loadable() {
    return false;
}
#endif
