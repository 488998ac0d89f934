#!/usr/bin/env python3
"""The page in headless Chromium: the same program and machine as the native
build. Each case is one CTest test (tests/CMakeLists.txt):

  golden   the recorded runs (tests/golden) made in the page, their traces
           byte for byte the recordings
  disk     the single file opened from disk: a picture given by the picker,
           the command line typed, keys typed as the browser's key events,
           the canvas read back and compared with the native veldra snapshot
           of the same run
  url      the server's page run by its URL parameters (files, args, keys,
           settings, run=1): its result's screen is the native run's
  bad      a .Q0 of the wrong size, a .Q0 without its .FAL, a text file and
           a second run while one runs: a clear message in the console
           pane, and the page runs on
  photo    a host picture dropped on the page: converted, fitted into
           640 x 400, and shown

usage: page_test.py CASE WEB_DIR NATIVE_BUILD_DIR
Exits 77 (skipped) when Chromium or the page is missing."""
import base64
import functools
import gzip
import http.server
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Chromium, chromium_path  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what, flush=True)


# Fixture pictures as the end-to-end rig makes them (tests/e2e/rig.h): each
# pixel says its row and column.
def fixture_rows(width, rows, seed=0):
    out = bytearray()
    for y in range(rows):
        for x in range(width):
            out += bytes([y & 0xFF, 0x80 | ((y >> 8) & 0x0F) << 3 | ((x >> 8) & 0x07),
                          (x & 0xFF) ^ seed])
    return bytes(out)


def picture(name, width, rows, seed=0, stated=None):
    files = {name + ".Q0": fixture_rows(width, rows, seed)}
    if stated != 0:
        files[name + ".FAL"] = ("F_ALL\r\n%d %d\r\n" % (width, stated or rows)).encode()
    return files


def js_files(files):
    return "{" + ",".join('%s: Uint8Array.from(atob("%s"), c => c.charCodeAt(0))' %
                          (json.dumps(n), base64.b64encode(b).decode()) for n, b in files.items()) + "}"


def page_run(c, files, args, keys="", settings=None):
    s = {"VELDRA_TIMING": "instant"}
    s.update(settings or {})
    return c.eval("MIRAVU.run({files: %s, args: %s, keys: %s, settings: %s})" %
                  (js_files(files), json.dumps(args), json.dumps(keys), json.dumps(s)))


# --- PNG reading, enough for the board's and the page's screens ------------

def png_rgb(data):
    """(width, height, RGB bytes) of an 8-bit RGB or RGBA PNG without interlace."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            cc = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - cc
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - cc)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else cc)) & 0xFF
        rows.append(bytes(line))
        prev = line
    pixels = b"".join(rows)
    if bpp == 4:
        pixels = bytes(v for i, v in enumerate(pixels) if i % 4 != 3)
    return w, h, pixels


def data_url_rgb(url):
    return png_rgb(base64.b64decode(url.split(",", 1)[1]))


class Native:
    """Runs of the native build in a scratch directory with its own board."""

    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.dir = tempfile.mkdtemp(prefix="miravu-web-native-")

    def env(self, extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("VELDRA_", "PC98_", "LC_", "LANG"))}
        env.update({"VELDRA_BOARD": os.path.join(self.dir, "board"), "PC98_MONITOR": "none",
                    "LC_ALL": "C", "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
                    "VELDRA_TIMING": "instant"})
        env.update(extra)
        return env

    def run(self, files, args, keys="", settings=None):
        for n, b in files.items():
            with open(os.path.join(self.dir, n), "wb") as f:
                f.write(b)
        env = self.env(dict(settings or {}, PC98_KEYS=keys))
        r = subprocess.run([os.path.join(self.build, "viewer", "miravu")] + args, cwd=self.dir,
                           env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return r.returncode, r.stdout

    def snapshot(self):
        png = os.path.join(self.dir, "snap.png")
        subprocess.run([os.path.join(self.build, "tools", "veldra"), "snapshot", png],
                       env=self.env({}), check=True, capture_output=True, timeout=60)
        with open(png, "rb") as f:
            return png_rgb(f.read())


# --- The cases ---------------------------------------------------------------

GOLDEN = [
    # name, picture (name, width, rows), board running, args, keys, settings, status
    ("load-space-e0", ("PIC", 8, 4), False, ["-e0", "PIC"], "SPACE", {}, 0),
    ("load-esc-e1", ("PIC", 8, 4), True, ["-e1", "PIC"], "ESC", {}, 0),
    ("load-ctrl-c-return-e1", ("PIC", 8, 4), True, ["-e1", "PIC"], "CTRL+c RETURN", {}, 0),
    ("load-no-wait-e1", ("PIC", 8, 4), True, ["-e1", "-w0", "PIC"], "", {}, 0),
    ("no-file", ("PIC", 8, 4), True, ["NONE"], "", {}, 4),
    ("no-board", ("PIC", 8, 4), False, ["PIC"], "ESC", {"VELDRA_BOARD": "none"}, 4),
    ("zoom-pan-walk", ("WALK", 84, 54), True, ["-e1", "WALK"],
     "ROLLUP ROLLUP ROLLUP LEFT*3 UP*2 SHIFT+RIGHT 2 4 ~1 8 INS HOME ROLLDOWN ROLLDOWN "
     "ROLLUP ESC", {}, 0),
    ("ems-walk", ("TALL", 2, 830), True, ["-e1", "TALL"], "HOME ROLLDOWN ROLLDOWN UP*3 DOWN*4 ESC",
     {}, 0),
    ("ems-map-failure", ("TALL", 2, 830), True, ["-e1", "TALL"],
     "HOME ROLLDOWN ROLLDOWN UP*3 DOWN*4 ESC", {"PC98_EMS_FAULT": "map-after:26"}, 5),
    ("break-while-viewing", ("WALK", 84, 54), True, ["-e1", "WALK"],
     "ROLLUP ROLLUP ROLLUP LEFT*2 break", {}, 2),
]


def first_difference(want, got):
    a, b = want.split("\n"), got.split("\n")
    i = 0
    while i < len(a) and i < len(b) and a[i] == b[i]:
        i += 1
    return "line %d: recorded %r, the page %r" % (i + 1, a[i:i + 2], b[i:i + 2])


def case_golden(web, native_build):
    with Chromium() as c:
        c.open("file://" + os.path.join(web, "miravu.html"))
        for name, (pic, w, h), running, args, keys, settings, status in GOLDEN:
            c.eval("MIRAVU.resetBoard()")
            files = picture(pic, w, h)
            if running:
                files.update(picture("FIRST", 8, 4, seed=1))
                r = page_run(c, files, ["-w0", "FIRST"])
                check(r["status"] == 0, "%s: the first run's status %s" % (name, r["status"]))
            s = dict(settings, PC98_TRACE="1", PC98_TRACE_DETAIL="all")
            r = page_run(c, files, args, keys, s)
            with gzip.open(os.path.join(SOURCE, "tests", "golden", name + ".trace.gz"), "rt") as f:
                recorded = f.read()
            check(r["status"] == status, "%s: status %s, not %s" % (name, r["status"], status))
            check(r["trace"] == recorded, "%s: the trace differs at %s" %
                  (name, first_difference(recorded, r["trace"] or "")))
            print("%s: %s" % (name, "same trace" if r["trace"] == recorded else "differs"), flush=True)


def console_text(c):
    return c.eval("document.getElementById('console').textContent")


def wait_result(c, timeout=60):
    return json.loads(c.wait_for("document.getElementById('miravu-result').textContent", timeout))


def type_key(c, code, key=""):
    c.key(code, True, key)
    c.key(code, False, key)


def wait_key_wait(c, step=""):
    """Until the program waits for a key (its run sleeps for input)."""
    if step:
        print("  " + step, flush=True)
    c.wait_for("MIRAVU.running() && MIRAVU.waitingForKey()", 60)


def canvas_rgb(c):
    return data_url_rgb(c.eval("document.getElementById('screen').toDataURL('image/png')"))


def case_disk(web, native_build):
    walk = picture("WALK", 84, 54)
    d = tempfile.mkdtemp(prefix="miravu-web-files-")
    paths = []
    for n, b in walk.items():
        paths.append(os.path.join(d, n))
        with open(paths[-1], "wb") as f:
            f.write(b)
    with Chromium() as c:
        c.open("file://" + os.path.join(web, "miravu.html") + "?VELDRA_TIMING=instant")
        check(c.eval("typeof MIRAVU.run") == "function", "the single file has MIRAVU.run")
        node = c.call("DOM.getDocument")["root"]["nodeId"]
        pick = c.call("DOM.querySelector", {"nodeId": node, "selector": "#pick"})["nodeId"]
        c.call("DOM.setFileInputFiles", {"nodeId": pick, "files": paths})
        c.wait_for("document.getElementById('files').textContent.indexOf('WALK.FAL') >= 0")
        c.eval("document.getElementById('command').value = 'MIRAVU -e1 WALK'")
        c.eval("document.getElementById('command').focus()")
        type_key(c, "Enter", "Enter")
        # Zoom in twice, pan left three times and up once, typed.
        wait_key_wait(c, "the program waits for its first key")
        # F12 switches fast-forward on and off, and the console pane says so;
        # the program sees no key.
        type_key(c, "F12", "F12")
        c.wait_for("document.getElementById('console').textContent.indexOf('fast-forward: on') >= 0")
        type_key(c, "F12", "F12")
        c.wait_for("document.getElementById('console').textContent.indexOf('fast-forward: off') >= 0")
        for code in ("PageDown", "PageDown", "ArrowLeft", "ArrowLeft", "ArrowLeft", "ArrowUp"):
            type_key(c, code, code)
            wait_key_wait(c, code)
        # The canvas shows what the board shows, after its frame.
        print("  the canvas read back", flush=True)
        c.wait_for("MIRAVU.framesShown() > 0")
        c.eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        shown = canvas_rgb(c)
        c.screenshot(os.path.join(d, "page.png"))
        # Print Screen: the board's screen downloaded as miravu-YYYYMMDD-HHMMSS.png.
        type_key(c, "PrintScreen", "PrintScreen")
        shot = c.wait_for("document.getElementById('console').textContent"
                          ".match(/screenshot saved as (miravu-\\d{8}-\\d{6}\\.png)/)")[1]
        path = os.path.join(c.downloads(), shot)
        for _ in range(100):
            if os.path.exists(path):
                break
            time.sleep(0.05)
        with open(path, "rb") as f:
            check(png_rgb(f.read()) == shown, "the screenshot is the board's screen")
        # Alt+Enter: full screen and back, the canvas in it at a whole multiple.
        c.call("Input.dispatchKeyEvent", {"type": "keyDown", "code": "Enter", "key": "Enter",
                                          "modifiers": 1})
        c.key("Enter", False, "Enter")
        full = c.wait_for("document.fullscreenElement && document.fullscreenElement.id")
        check(full == "screen-box", "Alt+Enter shows the screen full screen")
        width = c.eval("parseFloat(document.getElementById('screen').style.width)")
        check(width % 640 == 0, "full screen at a whole multiple: %s" % width)
        c.call("Input.dispatchKeyEvent", {"type": "keyDown", "code": "Enter", "key": "Enter",
                                          "modifiers": 1})
        c.key("Enter", False, "Enter")
        c.wait_for("!document.fullscreenElement")
        type_key(c, "Escape", "Escape")
        r = wait_result(c)
        check(r["status"] == 0, "the run from disk ended with %s" % r["status"])
        check(canvas_rgb(c) == data_url_rgb(r["screen"]), "the canvas at the end is the screen")
    native = Native(native_build)
    native.run(picture("FIRST", 8, 4, seed=1), ["-w0", "FIRST"])
    # The same run natively: the board left running by the page's first
    # run is the native first run's.
    status, _ = native.run(walk, ["-e1", "WALK"],
                           "ROLLUP ROLLUP LEFT LEFT LEFT UP ESC")
    check(status == 0, "the native run's status %s" % status)
    check(native.snapshot() == shown, "the page's canvas is the native veldra snapshot")


def case_url(web, native_build):
    files = picture("WALK", 84, 54)
    d = tempfile.mkdtemp(prefix="miravu-web-site-")
    for n in ("index.html", "miravu.js", "miravu.wasm"):
        os.symlink(os.path.join(web, n), os.path.join(d, n))
    os.mkdir(os.path.join(d, "pics"))
    for n, b in files.items():
        with open(os.path.join(d, "pics", n), "wb") as f:
            f.write(b)
    handler = functools.partial(Quiet, directory=d)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    keys = "ROLLUP LEFT*5 DOWN*2 ESC"
    url = ("http://127.0.0.1:%d/index.html?files=pics/WALK.Q0,pics/WALK.FAL&args=-e1+WALK"
           "&PC98_KEYS=%s&VELDRA_TIMING=instant&PC98_TRACE=1&run=1" %
           (server.server_address[1], keys.replace(" ", "+").replace("*", "%2A")))
    try:
        with Chromium() as c:
            c.open(url)
            r = wait_result(c)
            check(r["status"] == 0, "the URL's run ended with %s" % r["status"])
            check("cmd " in (r["trace"] or ""), "PC98_TRACE=1 keeps the trace")
            out = base64.b64decode(r["stdout"])
    finally:
        server.shutdown()
    native = Native(native_build)
    native.run(picture("FIRST", 8, 4, seed=1), ["-w0", "FIRST"])
    status, native_out = native.run(files, ["-e1", "WALK"], keys)
    # The page's first run found a fresh board, as this native one does.
    native2 = Native(native_build)
    status, native_out = native2.run(files, ["-e1", "WALK"], keys)
    check(out == native_out, "the page's standard output is the native run's")
    check(data_url_rgb(r["screen"]) == native2.snapshot(), "the URL run's screen is the native one's")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def case_bad(web, native_build):
    with Chromium() as c:
        c.open("file://" + os.path.join(web, "miravu.html") + "?VELDRA_TIMING=instant")
        def drop(files):
            c.eval("(() => { const dt = new DataTransfer(); const F = %s;"
                   " for (const n in F) dt.items.add(new File([F[n]], n));"
                   " document.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true})); })()"
                   % js_files(files))

        def run_line(line):
            c.eval("document.getElementById('miravu-result').textContent = ''")
            c.eval("document.getElementById('command').value = %s" % json.dumps(line))
            c.eval("document.getElementById('run').click()")
            return wait_result(c)

        # A .Q0 shorter than its .FAL says.
        short = picture("SHORT", 64, 10, stated=20)
        drop(short)
        c.wait_for("document.getElementById('files').textContent.indexOf('SHORT.FAL') >= 0")
        r = run_line("MIRAVU -w0 SHORT")
        text = console_text(c)
        check("SHORT.Q0 is 1,920 bytes, fewer than the 3,840" in text,
              "a .Q0 of the wrong size is said so: " + text[-300:])
        # A .Q0 without its .FAL.
        drop(picture("LONE", 8, 4, stated=0))
        c.wait_for("document.getElementById('console').textContent.indexOf('LONE.FAL') >= 0")
        check("-x and -y" in console_text(c), "a .Q0 alone is told to give -x and -y")
        c.eval("document.getElementById('miravu-result').textContent = ''")
        c.eval("document.getElementById('command').value = 'MIRAVU LONE'")
        c.eval("document.getElementById('run').click()")
        wait_key_wait(c, "LONE shown")
        check("neither a size header (LONE.FAL) nor -x and -y" in console_text(c),
              "a .Q0 without its .FAL is said so")
        type_key(c, "Escape", "Escape")
        wait_result(c)
        # A text file.
        drop({"README.TXT": b"just words\r\n"})
        c.wait_for("document.getElementById('console').textContent.indexOf('README.TXT') >= 0")
        check("not a .Q0" in console_text(c), "a text file is said not to be a picture")
        # A second run while one runs is refused, and the first goes on.
        drop(picture("PIC", 8, 4))
        c.eval("document.getElementById('command').value = 'MIRAVU PIC'")
        c.eval("document.getElementById('miravu-result').textContent = ''")
        c.eval("document.getElementById('run').click()")
        wait_key_wait(c)
        c.eval("document.getElementById('run').click()")
        check("running already" in console_text(c), "a second run is refused while one runs")
        refused = c.eval("MIRAVU.run({args: 'PIC'}).then(() => 'ran', e => e.message)")
        check("running already" in refused, "MIRAVU.run refuses a second run: " + refused)
        type_key(c, "Escape", "Escape")
        r = wait_result(c)
        check(r["status"] == 0, "the first run ends well after the refusals (%s)" % r["status"])
        check("exit status 0" in console_text(c), "the console says the exit status")


def case_photo(web, native_build):
    # A 1280 x 200 PNG: fitted into 640 x 400 it is 640 x 100.
    w, h = 1280, 200
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            rows += bytes([x * 255 // (w - 1), y * 255 // (h - 1), 128])
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))
    # A PNG that says it is 20,000 x 20,000: refused before it is decoded.
    huge = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 20000, 20000, 8, 2, 0, 0, 0)) +
            chunk(b"IEND", b""))
    with Chromium() as c:
        c.open("file://" + os.path.join(web, "miravu.html") + "?VELDRA_TIMING=instant")
        c.eval("(() => { const dt = new DataTransfer(); const F = %s;"
               " for (const n in F) dt.items.add(new File([F[n]], n));"
               " document.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true})); })()"
               % js_files({"photo.png": png, "huge.png": huge}))
        c.wait_for("document.getElementById('files').textContent.indexOf('PHOTO.FAL') >= 0")
        c.wait_for("document.getElementById('console').textContent.indexOf('huge.png') >= 0")
        text = console_text(c)
        check("640 x 100" in text and "q0conv --fit 640x400" in text, "the photo is said fitted: " + text)
        check("20000 x 20000" in text, "the huge picture is refused: " + text)
        check(c.eval("document.getElementById('command').value") == "MIRAVU PHOTO",
              "the command line names the converted picture")
        c.eval("document.getElementById('command').value = 'MIRAVU -e1 PHOTO'")
        c.eval("document.getElementById('run').click()")
        wait_key_wait(c)
        c.eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        shown = canvas_rgb(c)
        # Zoomed in, and panned by a key held (the browser's repeats) and let go.
        type_key(c, "PageDown", "PageDown")
        wait_key_wait(c, "zoomed in")
        c.eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        zoomed = canvas_rgb(c)
        c.key("ArrowRight", True, "ArrowRight")
        for _ in range(10):
            c.call("Input.dispatchKeyEvent", {"type": "keyDown", "code": "ArrowRight",
                                              "key": "ArrowRight", "autoRepeat": True})
        c.key("ArrowRight", False, "ArrowRight")
        wait_key_wait(c, "RIGHT held and let go")
        c.eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        check(canvas_rgb(c) != zoomed, "the held key panned the zoomed view")
        type_key(c, "Escape", "Escape")
        r = wait_result(c)
        check(r["status"] == 0, "the converted picture is shown (%s)" % r["status"])
        _, _, rgb = shown
        # Its top left pixel is the photo's, its row 100 is below it (black).
        check(rgb[0] < 8 and rgb[2] in range(120, 137), "the photo is at the top left: %s" % list(rgb[:3]))
        check(rgb[(100 * 640 + 10) * 3:(100 * 640 + 10) * 3 + 3] == b"\0\0\0",
              "nothing below the fitted photo")


CASES = {"golden": case_golden, "disk": case_disk, "url": case_url, "bad": case_bad,
         "photo": case_photo}


def main():
    case, web, native_build = sys.argv[1], sys.argv[2], sys.argv[3]
    if not chromium_path():
        print("skipped: no chromium here (./setup.sh --build --tests installs it)")
        return 77
    if not os.path.exists(os.path.join(web, "miravu.html")):
        print("skipped: the page is not built (no emscripten: ./setup.sh --web)")
        return 77
    CASES[case](web, native_build)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
