// The page: the DOS prompt around the program and its machine. Each run is a
// fresh instance of the module (MiravuModule, built from the program and the
// machine) whose DOS directory holds the page's files and whose board's state
// is the one the last run left; the run's waits give the thread back here,
// and the board's screen is drawn on the canvas at the animation frames that
// follow a change. MIRAVU.run is the same run for a script (docs/web.md).
(function () {
    'use strict';
    var W = 640, H = 400;
    var DOS = '/dos', BOARD = '/board/state', TRACE = '/trace';
    // The machine's settings that a page may give (URL parameters, run()).
    // The faults a test asks of the board and of expanded memory too, and
    // VELDRA_BOARD=none, a machine without the board (the page has one
    // board, which its runs share).
    var SETTINGS = ['VELDRA_TIMING', 'PC98_EMS', 'PC98_EMS_PAGES', 'PC98_KEYS', 'PC98_TRACE_DETAIL',
        'PC98_ASPECT', 'PC98_NOTES', 'PC98_TRACE', 'VELDRA_FAULT', 'PC98_EMS_FAULT', 'VELDRA_BOARD'];
    var MAP_SHARED = 1;

    var board = null;   // the board's state file as the last run left it
    var running = null; // the run under way
    var frames = 0;     // pictures drawn on a canvas

    // "MIRAVU -e1 PIC" or "-e1 PIC" as typed: the words after MIRAVU
    // (double quotes keep spaces in a word).
    function parseCommandLine(line) {
        var words = [], re = /"([^"]*)"|(\S+)/g, m;
        while ((m = re.exec(line))) words.push(m[1] !== undefined ? m[1] : m[2]);
        if (words.length && /^miravu(\.exe)?$/i.test(words[0])) words.shift();
        return words;
    }

    // The module's WebAssembly, compiled at the first run and instantiated
    // again for each run after it: the compile is most of a run's start.
    var compiledModule = null;
    ['instantiate', 'instantiateStreaming'].forEach(function (name) {
        var original = WebAssembly[name];
        if (!original) return;
        WebAssembly[name] = function () {
            var p = original.apply(WebAssembly, arguments);
            p.then(function (r) { if (r && r.module && !compiledModule) compiledModule = r.module; },
                function () {});
            return p;
        };
    });

    // f called as soon as the browser has done what it has to do.
    var channel = new MessageChannel(), queued = [];
    channel.port1.onmessage = function () { queued.shift()(); };
    function soon(f) {
        queued.push(f);
        channel.port2.postMessage(0);
    }

    function base64(bytes) {
        var s = '';
        for (var i = 0; i < bytes.length; i += 0x8000)
            s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        return btoa(s);
    }

    // 640 x 400 RGB into a canvas's 2D context.
    function putScreen(context, rgb) {
        var image = context.createImageData(W, H), d = image.data;
        for (var i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
            d[j] = rgb[i];
            d[j + 1] = rgb[i + 1];
            d[j + 2] = rgb[i + 2];
            d[j + 3] = 255;
        }
        context.putImageData(image, 0, 0);
    }

    function screenPng(rgb) {
        var c = document.createElement('canvas');
        c.width = W;
        c.height = H;
        putScreen(c.getContext('2d'), rgb);
        return c.toDataURL('image/png');
    }

    // One run: options as MIRAVU.run takes them (below), hooks for the page
    // (out: bytes of standard output, err: text of standard error, frame:
    // the screen drawn, input: the run's key and break functions).
    function runProgram(options, hooks) {
        if (running) return Promise.reject(new Error('MIRAVU is running already: wait for it to end'));
        hooks = hooks || {};
        var args = typeof options.args === 'string' ? parseCommandLine(options.args)
            : (options.args || []).slice();
        var settings = Object.assign({}, options.settings || {});
        if (options.keys !== undefined) settings.PC98_KEYS = options.keys;
        var files = options.files || {};
        var canvas = options.canvas || null;
        var context = canvas ? canvas.getContext('2d') : null;

        return new Promise(function (resolve) {
            var out = [], err = [], finalRgb = null, sleeping = null, mappings = [];
            var alive = true, frameAsked = false, shownGeneration = -1, M = null;
            var run = running = {};

            var drawnAt = 0;
            function draw() {
                frameAsked = false;
                if (!alive || !context || !M) return;
                drawnAt = performance.now();
                var g = M._page_generation();
                if (g === shownGeneration) return;
                shownGeneration = g;
                var p = M._page_screen();
                putScreen(context, M.HEAPU8.subarray(p, p + W * H * 3));
                ++frames;
            }
            function askFrame() {
                if (!frameAsked && context) {
                    frameAsked = true;
                    requestAnimationFrame(draw);
                }
            }
            // A sleep's end, always after the call that ended it.
            function resume(s) {
                if (sleeping !== s) return;
                sleeping = null;
                clearTimeout(s.timer);
                Promise.resolve().then(function () {
                    try {
                        s.wakeUp();
                    } catch (e) {
                        if (!(e && e.name === 'ExitStatus')) finish(-1, e);
                    }
                });
            }
            // A timer's end comes late by up to a few milliseconds (and a
            // nested one at least 4 ms on), too late for the board's short
            // waits: the last stretch is made of messages, which come at once.
            function sleepUntil(s, deadline) {
                var left = deadline - performance.now();
                if (sleeping !== s) return;
                if (left <= 0) resume(s);
                else if (left > 6) s.timer = setTimeout(function () { sleepUntil(s, deadline); }, left - 5);
                else soon(function () { sleepUntil(s, deadline); });
            }
            var page = {
                sleep: function (ms, forInput, wakeUp) {
                    var s = {wakeUp: wakeUp, forInput: forInput, timer: 0};
                    sleeping = s;
                    // A yield of a program that runs on: the picture drawn
                    // here once a frame's time has passed (the browser shows
                    // it at its next frame; its frame callbacks wait while
                    // the program keeps the thread busy).
                    if (ms === 0) {
                        if (performance.now() - drawnAt >= 16) draw();
                        soon(function () { resume(s); });
                    }
                    else if (ms > 0) sleepUntil(s, performance.now() + ms);
                    askFrame();
                },
                wake: function () {
                    if (sleeping) resume(sleeping);
                },
                finalScreen: function (rgb) {
                    finalRgb = rgb;
                },
                // The page's backend: the BEL's tone, full screen (Alt+Enter),
                // and what a machine key did: Print Screen's PNG, saved by the
                // machine in the DOS directory, goes to the page (and out of
                // the program's directory).
                beep: function () {
                    if (hooks.beep) hooks.beep();
                },
                fullScreen: function () {
                    if (hooks.fullScreen) hooks.fullScreen();
                },
                note: function (words) {
                    var saved = /^saved (miravu-\d{8}-\d{6}\.png)$/.exec(words);
                    if (!saved) {
                        if (hooks.note) hooks.note(words);
                        return;
                    }
                    var png = M.FS.readFile(saved[1]);
                    M.FS.unlink(saved[1]);
                    if (hooks.screenshot) hooks.screenshot(saved[1], png);
                },
            };
            // The page's input, between the program's yields.
            // mods: the modifiers held, as the machine's key table has them
            // (SHIFT 1, ALT 2, CTRL 4).
            run.key = function (code, down, mods, repeat) {
                if (!alive || !M) return false;
                var taken = M.ccall('page_key', 'number', ['string', 'number', 'number', 'number'],
                    [code, down ? 1 : 0, repeat ? 1 : 0, mods]);
                if (sleeping && sleeping.forInput) resume(sleeping);
                return !!taken;
            };
            run.stop = function () {
                if (!alive || !M) return;
                M._page_stop();
                if (sleeping) resume(sleeping);
            };
            run.waitingForKey = function () {
                return !!(sleeping && sleeping.forInput);
            };

            function finish(status, error) {
                if (!alive) return;
                alive = false;
                running = null;
                if (sleeping) clearTimeout(sleeping.timer);
                var result = {status: status, stdout: base64(new Uint8Array(out))};
                try {
                    // The board's state as the machine left it in its mapping
                    // of the file (the page's file system copies a mapping,
                    // and the board keeps its mapping to the end).
                    var node = M.FS.lookupPath(BOARD).node, kept = null;
                    mappings.forEach(function (m) { if (m.node === node) kept = m; });
                    board = kept ? M.HEAPU8.slice(kept.ptr, kept.ptr + kept.length) : M.FS.readFile(BOARD);
                } catch (e) { /* no board file: none to keep */ }
                if (settings.PC98_TRACE) {
                    try {
                        result.trace = M.FS.readFile(TRACE, {encoding: 'utf8'});
                    } catch (e) {
                        result.trace = '';
                    }
                }
                if (finalRgb) {
                    result.screen = screenPng(finalRgb);
                    if (context) putScreen(context, finalRgb);
                }
                if (error) result.error = String(error && error.message || error);
                result.stderr = new TextDecoder().decode(new Uint8Array(err));
                resolve(result);
            }

            var env = {
                LC_ALL: 'C', HOME: '/home/web_user', XDG_CONFIG_HOME: '/config',
                VELDRA_BOARD: BOARD,
            };
            SETTINGS.forEach(function (name) {
                if (settings[name] === undefined || settings[name] === null) return;
                if (name === 'PC98_TRACE') env[name] = settings[name] ? TRACE : undefined;
                else if (name !== 'VELDRA_BOARD') env[name] = String(settings[name]);
                else if (settings[name] === 'none') env[name] = 'none';
            });
            var moduleOptions = {
                page: page,
                noInitialRun: true,
                preRun: [function (mod) {
                    var FS = mod.FS;
                    // The shared mappings of files, to read the board's state back.
                    var mmap = FS.mmap;
                    FS.mmap = function (stream, address, length, position, prot, flags) {
                        var r = mmap.apply(FS, arguments);
                        if (flags & MAP_SHARED)
                            mappings.push({node: stream.node, ptr: r.ptr, length: length, position: position});
                        return r;
                    };
                    FS.mkdir(DOS);
                    FS.mkdir('/board');
                    FS.chmod('/board', 448); // 0700
                    Object.keys(files).forEach(function (name) {
                        FS.writeFile(DOS + '/' + name, files[name]);
                    });
                    if (board) {
                        FS.writeFile(BOARD, board);
                        FS.chmod(BOARD, 384); // 0600
                    }
                    FS.chdir(DOS);
                    Object.keys(env).forEach(function (k) {
                        if (env[k] !== undefined) mod.ENV[k] = env[k];
                    });
                    FS.init(function () { return null; }, function (c) {
                        if (c === null) return;
                        out.push(c);
                        if (hooks.out) hooks.out(c);
                    }, function (c) {
                        if (c === null) return;
                        err.push(c);
                        if (hooks.err) hooks.err(c);
                    });
                }],
                // The program's exit, however it comes: the runtime skips
                // onExit while a yield keeps it alive, and it quits for main's
                // return when the program's stack was unwound for a yield
                // (a sleep under way then), which is no exit.
                onExit: function (status) { finish(status); },
                quit: function (status, toThrow) {
                    if (!sleeping) finish(status);
                    throw toThrow;
                },
                onAbort: function (what) { finish(-1, what); },
                print: function () {},
                printErr: function (t) { console.warn(t); },
            };
            if (compiledModule) {
                var module = compiledModule;
                moduleOptions.instantiateWasm = function (imports, receive) {
                    WebAssembly.instantiate(module, imports).then(function (instance) {
                        receive(instance, module);
                    }, function (e) { finish(-1, e); });
                    return {};
                };
            }
            if (hooks.input) hooks.input(run);
            window.MiravuModule(moduleOptions).then(function (mod) {
                M = mod;
                M._page_show(context ? 1 : 0);
                try {
                    M.callMain(args);
                } catch (e) {
                    if (!(e && e.name === 'ExitStatus')) finish(-1, e);
                }
                askFrame();
            }, function (e) { finish(-1, e); });
        });
    }

    // A run's exit ends the program's stack by a throw, which a yield's
    // resumption may leave to the browser: it is no error.
    window.addEventListener('unhandledrejection', function (e) {
        if (e.reason && e.reason.name === 'ExitStatus') e.preventDefault();
    });
    window.addEventListener('error', function (e) {
        if (e.error && e.error.name === 'ExitStatus') e.preventDefault();
    });

    window.MIRAVU = {
        // run({canvas, files: {NAME: Uint8Array}, args, keys, settings}):
        // a promise of {status, stdout (base64), trace, screen (PNG data URL)}.
        run: function (options) { return runProgram(options || {}); },
        parseCommandLine: parseCommandLine,
        // The page's own run, with its hooks (web/page_ui.js).
        runWith: runProgram,
        // The board powered off: the next run finds a fresh board.
        resetBoard: function () { board = null; },
        running: function () { return !!running; },
        // Whether the run under way waits for a key; how many pictures the
        // page has drawn (for scripts that drive the page).
        waitingForKey: function () { return !!(running && running.waitingForKey && running.waitingForKey()); },
        framesShown: function () { return frames; },
    };
})();
