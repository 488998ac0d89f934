// The page's calls from the machine (web/*.cpp, machine/host/clock_page.cpp):
// the sleeps that give the thread back to the browser, and the end's screen.
// The page's script (web/page.js) answers them through Module.page; without
// it (a script run on its own) a sleep is a timer.
mergeInto(LibraryManager.library, {
    // Sleep for ms milliseconds unless woken first (the break, fast-forward).
    page_sleep__deps: ['$Asyncify'],
    page_sleep: function (ms) {
        return Asyncify.handleSleep(function (wakeUp) {
            if (Module.page) Module.page.sleep(ms, false, wakeUp);
            else setTimeout(wakeUp, ms);
        });
    },
    // Sleep until the page's input comes (a key, the break) or ms passes
    // (negative: no limit).
    page_wait_input__deps: ['$Asyncify'],
    page_wait_input: function (ms) {
        return Asyncify.handleSleep(function (wakeUp) {
            if (Module.page) Module.page.sleep(ms, true, wakeUp);
            else setTimeout(wakeUp, Math.max(ms, 0));
        });
    },
    page_wake: function () {
        if (Module.page) Module.page.wake();
    },
    // The page's backend (web/page_backend.cpp): the beep, full screen, and
    // words a machine key's action says.
    page_beep: function () {
        if (Module.page) Module.page.beep();
    },
    page_full_screen: function () {
        if (Module.page) Module.page.fullScreen();
    },
    page_note: function (words) {
        if (Module.page) Module.page.note(UTF8ToString(words));
    },
    // The board's 640 x 400 RGB screen as the run ends.
    page_final_screen: function (rgb) {
        if (Module.page) Module.page.finalScreen(HEAPU8.slice(rgb, rgb + 640 * 400 * 3));
    },
});
