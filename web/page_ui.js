// The page's controls: the command line and its Run button, the files of
// the DOS directory (picker and drop zone; host pictures converted), the
// canvas's size, the keys typed at the page and the on-screen ones, the
// console pane, full screen, the screenshot, and the URL's parameters.
(function () {
    'use strict';
    var W = 640, H = 400;
    var $ = function (id) { return document.getElementById(id); };
    var canvas = $('screen'), consoleBox = $('console'), command = $('command');
    var files = {};       // the DOS directory: NAME -> bytes
    var input = null;     // the run under way's key and break functions
    var settings = {};    // the machine's settings from the URL
    var aspectTall = false;
    // Pictures of more pixels than this are refused before they are decoded.
    var MAX_PIXELS = 50e6;

    // --- The console pane -------------------------------------------------
    var decoder = null, line = null;
    function say(text, kind) {
        var span = document.createElement('span');
        if (kind) span.className = kind;
        span.textContent = text;
        consoleBox.appendChild(span);
        consoleBox.scrollTop = consoleBox.scrollHeight;
    }
    var audio = null;
    function beep() {
        try {
            audio = audio || new (window.AudioContext || window.webkitAudioContext)();
            var o = audio.createOscillator(), g = audio.createGain();
            o.frequency.value = 2000;
            g.gain.value = 0.1;
            o.connect(g);
            g.connect(audio.destination);
            o.start();
            o.stop(audio.currentTime + 0.1);
        } catch (e) { /* no sound here */ }
    }
    // The program's bytes: Shift-JIS text with the PC-98 console's
    // sequences (ESC [ ... letter, ESC *: a pane has no text screen to
    // switch or clear) and BEL, which the machine sounds.
    var pending = [];
    function programBytes(bytes) {
        pending.push.apply(pending, bytes);
        var text = [], i = 0;
        for (; i < pending.length; ++i) {
            var c = pending[i];
            if (c === 0x1b) {
                if (i + 1 >= pending.length) break;
                if (pending[i + 1] === 0x2a) { // ESC *: the screen cleared; the pane keeps what it said
                    ++i;
                    continue;
                }
                if (pending[i + 1] === 0x5b) {
                    var j = i + 2;
                    while (j < pending.length && !(pending[j] >= 0x40 && pending[j] <= 0x7e)) ++j;
                    if (j >= pending.length) break;
                    i = j;
                    continue;
                }
                continue;
            }
            if (c === 0x07) continue; // the machine sounds it (the backend's beep)
            if (c === 0x0d) continue;
            text.push(c);
        }
        pending = pending.slice(i);
        flush(text);
    }
    function flush(bytes) {
        if (!bytes.length) return;
        decoder = decoder || new TextDecoder('shift_jis');
        say(decoder.decode(new Uint8Array(bytes), {stream: true}));
        bytes.length = 0;
    }

    // --- The screen's size --------------------------------------------------
    function fit() {
        var box = $('screen-box');
        var full = document.fullscreenElement === box;
        var shapeH = aspectTall ? 480 : 400;
        var availW = full ? window.innerWidth : box.clientWidth;
        var availH = full ? window.innerHeight : Math.max(window.innerHeight - 180, shapeH / 2);
        var scale = Math.max(1, Math.floor(Math.min(availW / W, availH / shapeH)));
        // Smaller than the board's screen (a phone): the largest fit, not a whole multiple.
        if (availW < W) scale = availW / W;
        canvas.style.width = W * scale + 'px';
        canvas.style.height = shapeH * scale + 'px';
    }
    window.addEventListener('resize', fit);
    window.addEventListener('load', fit);
    document.addEventListener('fullscreenchange', fit);
    function fullScreen() {
        var box = $('screen-box');
        if (document.fullscreenElement) document.exitFullscreen();
        else if (box.requestFullscreen) box.requestFullscreen().catch(function () {});
        canvas.focus();
    }

    // --- Screenshot ---------------------------------------------------------
    function stamp(d) {
        var p = function (n) { return (n < 10 ? '0' : '') + n; };
        return '' + d.getFullYear() + p(d.getMonth() + 1) + p(d.getDate()) + '-' + p(d.getHours()) +
            p(d.getMinutes()) + p(d.getSeconds());
    }
    function download(name, url) {
        var a = document.createElement('a');
        a.download = name;
        a.href = url;
        document.body.appendChild(a);
        a.click();
        a.remove();
        say('screenshot saved as ' + name + '\n', 'note');
    }
    // While a run is under way, the machine saves the board's screen (Print
    // Screen through its key table); between runs, the canvas is saved.
    function screenshot() {
        if (input) input.key('PrintScreen', true, 0, false);
        else download('miravu-' + stamp(new Date()) + '.png', canvas.toDataURL('image/png'));
    }
    function savedScreen(name, png) {
        var url = URL.createObjectURL(new Blob([png], {type: 'image/png'}));
        download(name, url);
        setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
    }

    // --- Keys ---------------------------------------------------------------
    // During a run every key goes to the machine, whose key table has the
    // machine's own keys (F12, Print Screen, Alt+Enter) beside the PC-98's.
    var shiftHeld = false;
    function mods(e) {
        return (e.shiftKey || shiftHeld ? 1 : 0) | (e.altKey ? 2 : 0) | (e.ctrlKey ? 4 : 0);
    }
    function key(e, down) {
        if (e.target === command) return;
        if (input) {
            // Print Screen: at its release, which is all some systems give.
            if (e.code === 'PrintScreen') {
                if (!down) input.key(e.code, true, mods(e), false);
                e.preventDefault();
            } else if (input.key(e.code, down, mods(e), e.repeat)) {
                e.preventDefault();
            }
            return;
        }
        if (down && e.altKey && e.code === 'Enter') {
            fullScreen();
            e.preventDefault();
        } else if (e.code === 'PrintScreen') {
            if (!down) screenshot();
            e.preventDefault();
        } else if (down && e.code === 'Enter') {
            start();
        }
    }
    document.addEventListener('keydown', function (e) { key(e, true); });
    document.addEventListener('keyup', function (e) { key(e, false); });
    // The on-screen keys: held while pressed (the cursor keys repeat as a held
    // key does), SHIFT held until the next key.
    Array.prototype.forEach.call(document.querySelectorAll('#keys button'), function (b) {
        var code = b.getAttribute('data-code'), timer = 0;
        function press(e) {
            e.preventDefault();
            if (!input) return;
            if (b.getAttribute('data-sticky')) {
                shiftHeld = !shiftHeld;
                b.classList.toggle('held', shiftHeld);
                input.key(code, shiftHeld, 0, false);
                return;
            }
            b.classList.add('held');
            input.key(code, true, shiftHeld ? 1 : 0, false);
            var repeat = function () {
                if (input) input.key(code, true, shiftHeld ? 1 : 0, true);
                timer = setTimeout(repeat, 50);
            };
            timer = setTimeout(repeat, 500);
        }
        function release(e) {
            if (!b.classList.contains('held') || b.getAttribute('data-sticky')) return;
            e.preventDefault();
            clearTimeout(timer);
            b.classList.remove('held');
            if (input) input.key(code, false, shiftHeld ? 1 : 0, false);
        }
        b.addEventListener('pointerdown', press);
        b.addEventListener('pointerup', release);
        b.addEventListener('pointerleave', release);
        b.addEventListener('pointercancel', release);
    });
    window.addEventListener('touchstart', function () { $('page').classList.add('touch'); }, {once: true});

    // --- Files ----------------------------------------------------------------
    function showFiles() {
        $('files').textContent = Object.keys(files).sort().map(function (n) {
            return n + ' (' + files[n].length + ' bytes)';
        }).join('   ');
    }
    function stem(name) { return name.replace(/\.[^.]*$/, ''); }
    function isPicture(name) { return /\.(png|jpe?g|webp|gif)$/i.test(name); }

    // The size a host picture states in its header, before it is decoded.
    function statedSize(b) {
        var be16 = function (i) { return b[i] << 8 | b[i + 1]; };
        var be32 = function (i) { return (b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]) >>> 0; };
        if (b[0] === 0x89 && b[1] === 0x50) return [be32(16), be32(20)];
        if (b[0] === 0x47 && b[1] === 0x49) return [b[6] | b[7] << 8, b[8] | b[9] << 8];
        if (b[0] === 0xff && b[1] === 0xd8) {
            for (var i = 2; i + 9 < b.length;) {
                if (b[i] !== 0xff) return null;
                var m = b[i + 1];
                if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc)
                    return [be16(i + 7), be16(i + 5)];
                i += 2 + be16(i + 2);
            }
            return null;
        }
        if (b[0] === 0x52 && b[8] === 0x57) { // RIFF....WEBP
            var kind = String.fromCharCode(b[12], b[13], b[14], b[15]);
            if (kind === 'VP8 ') return [(b[26] | b[27] << 8) & 0x3fff, (b[28] | b[29] << 8) & 0x3fff];
            if (kind === 'VP8L') {
                var v = b[21] | b[22] << 8 | b[23] << 16 | b[24] << 24;
                return [(v & 0x3fff) + 1, (v >> 14 & 0x3fff) + 1];
            }
            if (kind === 'VP8X')
                return [1 + (b[24] | b[25] << 8 | b[26] << 16), 1 + (b[27] | b[28] << 8 | b[29] << 16)];
        }
        return null;
    }

    // A host picture as NAME.Q0 and NAME.FAL, decoded by the browser and
    // fitted into 640 x 400 as q0conv --fit 640x400 fits it (never enlarged).
    function convert(name, bytes) {
        var size = statedSize(bytes);
        if (!size) {
            say(name + ': not a picture the page can read\n', 'note');
            return Promise.resolve();
        }
        if (size[0] * size[1] > MAX_PIXELS) {
            say(name + ': ' + size[0] + ' x ' + size[1] + ' pixels is more than the page converts (' +
                MAX_PIXELS / 1e6 + ' million); convert it with q0conv\n', 'note');
            return Promise.resolve();
        }
        var k = Math.min(1, W / size[0], H / size[1]);
        var w = Math.max(1, Math.round(size[0] * k)), h = Math.max(1, Math.round(size[1] * k));
        return createImageBitmap(new Blob([bytes]), {resizeWidth: w, resizeHeight: h, resizeQuality: 'high'})
            .then(function (bitmap) {
                var c = document.createElement('canvas');
                c.width = w;
                c.height = h;
                var g = c.getContext('2d');
                g.drawImage(bitmap, 0, 0);
                var rgba = g.getImageData(0, 0, w, h).data, rgb = new Uint8Array(w * h * 3);
                for (var i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
                    rgb[j] = rgba[i];
                    rgb[j + 1] = rgba[i + 1];
                    rgb[j + 2] = rgba[i + 2];
                }
                var base = stem(name).toUpperCase();
                files[base + '.Q0'] = rgb;
                files[base + '.FAL'] = new TextEncoder().encode('F_ALL\r\n' + w + ' ' + h + '\r\n');
                say(name + ': converted by the browser to ' + base + '.Q0 and ' + base + '.FAL, ' + w + ' x ' + h +
                    (k < 1 ? ', fitted into 640 x 400 as q0conv --fit 640x400 does' : '') +
                    ' (q0conv is the exact converter)\n', 'note');
                if (/^MIRAVU\s*$/i.test(command.value.trim() + ' ')) command.value = 'MIRAVU ' + base;
            }, function () {
                say(name + ': the browser cannot decode this picture\n', 'note');
            });
    }

    function addFiles(list) {
        var jobs = Array.prototype.map.call(list, function (f) {
            return f.arrayBuffer().then(function (buffer) {
                var bytes = new Uint8Array(buffer);
                if (isPicture(f.name)) return convert(f.name, bytes);
                files[f.name] = bytes;
                if (!/\.(q0|fal)$/i.test(f.name))
                    say(f.name + ': not a .Q0 picture nor its .FAL; in the DOS directory all the same\n', 'note');
            });
        });
        return Promise.all(jobs).then(function () {
            // A .Q0 without its .FAL needs its size on the command line.
            Object.keys(files).forEach(function (n) {
                if (!/\.q0$/i.test(n)) return;
                var fal = Object.keys(files).some(function (m) {
                    return m.toUpperCase() === stem(n).toUpperCase() + '.FAL';
                });
                if (!fal) say(n + ' has no ' + stem(n) + '.FAL beside it: give its size with -x and -y\n', 'note');
            });
            showFiles();
            var q0 = Object.keys(files).filter(function (n) { return /\.q0$/i.test(n); });
            if (q0.length && /^MIRAVU\s*$/i.test(command.value)) command.value = 'MIRAVU ' + stem(q0[0]);
        });
    }
    $('pick').addEventListener('change', function (e) { addFiles(e.target.files); });
    var drop = $('drop');
    ['dragenter', 'dragover'].forEach(function (t) {
        document.addEventListener(t, function (e) {
            e.preventDefault();
            drop.classList.add('over');
        });
    });
    document.addEventListener('dragleave', function () { drop.classList.remove('over'); });
    document.addEventListener('drop', function (e) {
        e.preventDefault();
        drop.classList.remove('over');
        if (e.dataTransfer && e.dataTransfer.files.length) addFiles(e.dataTransfer.files);
    });

    // --- Runs -----------------------------------------------------------------
    var result = $('miravu-result');
    function start() {
        if (MIRAVU.running()) {
            say('MIRAVU is running already: end it first (ESC, or STOP)\n', 'note');
            return Promise.resolve(null);
        }
        var args = MIRAVU.parseCommandLine(command.value);
        decoder = null;
        pending = [];
        say('A>MIRAVU ' + args.join(' ') + '\n', 'status');
        result.textContent = '';
        canvas.focus();
        var err = [];
        return MIRAVU.runWith({canvas: canvas, files: files, args: args, settings: settings}, {
            out: function (c) { programBytes([c]); },
            err: function (c) {
                err.push(c);
                if (c === 10) {
                    say(new TextDecoder().decode(new Uint8Array(err)), 'note');
                    err = [];
                }
            },
            input: function (run) { input = run; },
            beep: beep,
            fullScreen: fullScreen,
            note: function (words) { say(words + '\n', 'note'); },
            screenshot: savedScreen,
        }).then(function (r) {
            input = null;
            flush([]);
            if (err.length) say(new TextDecoder().decode(new Uint8Array(err)) + '\n', 'note');
            say('\nMIRAVU ended with exit status ' + r.status + (r.error ? ' (' + r.error + ')' : '') + '\n', 'status');
            result.textContent = JSON.stringify({status: r.status, stdout: r.stdout, trace: r.trace,
                screen: r.screen});
            command.focus();
            return r;
        });
    }
    $('run').addEventListener('click', function () { start(); });
    command.addEventListener('keydown', function (e) {
        if (e.key === 'Enter') {
            e.preventDefault();
            start();
        }
    });
    $('fullscreen').addEventListener('click', fullScreen);
    $('shot').addEventListener('click', screenshot);

    // --- The URL's parameters ------------------------------------------------
    var params = new URLSearchParams(location.search);
    ['VELDRA_TIMING', 'PC98_EMS', 'PC98_EMS_PAGES', 'PC98_KEYS', 'PC98_TRACE_DETAIL', 'PC98_ASPECT',
        'PC98_NOTES', 'PC98_TRACE'].forEach(function (n) {
        if (params.has(n)) settings[n] = n === 'PC98_TRACE' ? params.get(n) === '1' : params.get(n);
    });
    aspectTall = settings.PC98_ASPECT === 'tall';
    if (params.has('args')) command.value = 'MIRAVU ' + params.get('args');
    fit();
    var fetched = (params.get('files') || '').split(',').filter(Boolean).map(function (url) {
        var u = new URL(url, location.href);
        if (u.origin !== location.origin) {
            say(url + ': not on this site; not fetched\n', 'note');
            return Promise.resolve();
        }
        return fetch(u).then(function (r) {
            if (!r.ok) throw new Error(r.status + ' ' + r.statusText);
            return r.arrayBuffer();
        }).then(function (b) {
            var name = decodeURIComponent(u.pathname.split('/').pop());
            return addFiles([new File([b], name)]);
        }).catch(function (e) { say(url + ': cannot be fetched: ' + e.message + '\n', 'note'); });
    });
    Promise.all(fetched).then(function () {
        if (params.get('run') === '1') start();
        else {
            say('Type the command line and press RETURN, or drop a picture.\n', 'note');
            command.focus();
            command.setSelectionRange(command.value.length, command.value.length);
        }
    });
})();
