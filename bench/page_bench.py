#!/usr/bin/env python3
"""The page against the native build, as ratios measured in one run (never a
test): the single file's start to the first board frame, a 640 x 400 load and
a 640 x 32767 load (through expanded memory) at VELDRA_TIMING=instant (page /
native, goal within 2x), a held pan's frames per second (goal 60), and the
page's size compressed (goal under 1 MB). The tall picture is served to the
page (index.html) from a web server on the loopback, as a site would.

usage: bench/page_bench.py [WEB_DIR [NATIVE_BUILD_DIR]]
(defaults build-web/web and build; the page built by ./setup.sh --web)"""
import functools
import gzip
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import page_test as t  # noqa: E402
from chromium import Chromium  # noqa: E402

ROUNDS = 5


def native_loads(native_build, files, name):
    """The native build's load and exit (-w0) of a picture, ROUNDS times after
    a first run has loaded the firmware: the seconds of each."""
    native = t.Native(native_build)
    native.run(files, ["-w0", name])
    seconds = []
    for _ in range(ROUNDS):
        began = time.monotonic()
        native.run(files, ["-w0", name])
        seconds.append(time.monotonic() - began)
    return seconds


def tall_picture(name, width, rows):
    """A picture of many rows, made quickly: 256 distinct rows in turn."""
    distinct = [bytes(((x * 7 + y * 13) & 0xFF) for x in range(width * 3)) for y in range(256)]
    return {name + ".Q0": b"".join(distinct[y % 256] for y in range(rows)),
            name + ".FAL": ("F_ALL\r\n%d %d\r\n" % (width, rows)).encode()}


def tall_load(web, native_build):
    """The 640 x 32767 load, -w0, in the native build and in the page served
    from the loopback: the median seconds of each."""
    files = tall_picture("TALL", 640, 32767)
    native_s = native_loads(native_build, files, "TALL")
    site = tempfile.mkdtemp(prefix="miravu-page-site-")
    for n in ("index.html", "miravu.js", "miravu.wasm"):
        shutil.copy(os.path.join(web, n), site)
    for n, b in files.items():
        with open(os.path.join(site, n), "wb") as f:
            f.write(b)
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with Chromium() as c:
            c.open("http://127.0.0.1:%d/index.html" % server.server_address[1])
            c.eval("(async () => { window.T = {}; for (const n of ['TALL.Q0', 'TALL.FAL'])"
                   " T[n] = new Uint8Array(await (await fetch(n)).arrayBuffer()); })()")
            js = ("(async () => { const b = performance.now(); const r = await MIRAVU.run({files: T,"
                  " args: '-w0 TALL', settings: {VELDRA_TIMING: 'instant'}});"
                  " return [(performance.now() - b) / 1000, r.status]; })()")
            c.eval(js)
            runs = [c.eval(js) for _ in range(ROUNDS)]
    finally:
        server.shutdown()
        shutil.rmtree(site, ignore_errors=True)
    if any(status != 0 for _, status in runs):
        print("640 x 32767 load: a page run ended with %s" % [s for _, s in runs])
    return statistics.median(native_s), statistics.median(s for s, _ in runs)


def main():
    web = sys.argv[1] if len(sys.argv) > 1 else "build-web/web"
    native_build = sys.argv[2] if len(sys.argv) > 2 else "build"
    files = t.picture("BIG", 640, 400)
    native_s = native_loads(native_build, files, "BIG")
    with Chromium() as c:
        began = time.monotonic()
        c.open("file://" + os.path.abspath(os.path.join(web, "miravu.html")))
        opened = time.monotonic() - began
        # Timed inside the page: the run alone, from MIRAVU.run to its result.
        c.eval("window.F = %s" % t.js_files(files))
        js = ("(async () => { const b = performance.now(); await MIRAVU.run({files: F, args: '%s',"
              " settings: {VELDRA_TIMING: 'instant'}}); return (performance.now() - b) / 1000; })()")
        c.eval(js % "-w0 BIG")
        page_s = [c.eval(js % "-w0 BIG") for _ in range(ROUNDS)]
        # What a run costs with no picture to load (no such file), the same in both.
        start_s = statistics.median(c.eval(js % "NONE") for _ in range(ROUNDS))
        # A held pan: frames drawn while RIGHT is held for two seconds.
        c.eval("(() => { const dt = new DataTransfer(); const F = %s;"
               " for (const n in F) dt.items.add(new File([F[n]], n));"
               " document.dispatchEvent(new DragEvent('drop', {dataTransfer: dt})); })()"
               % t.js_files(files))
        c.wait_for("document.getElementById('files').textContent.indexOf('BIG.FAL') >= 0")
        # At the board's own pace, as a user sees it (VELDRA_TIMING=auto:
        # the page opened without settings).
        c.eval("document.getElementById('command').value = 'MIRAVU -e1 BIG'")
        c.eval("window.f0 = 0; document.getElementById('run').click()")
        t.wait_key_wait(c)
        t.type_key(c, "PageDown", "PageDown")
        t.wait_key_wait(c)
        f0 = c.eval("MIRAVU.framesShown()")
        began = time.monotonic()
        c.key("ArrowRight", True, "ArrowRight")
        while time.monotonic() - began < 2:
            c.call("Input.dispatchKeyEvent", {"type": "keyDown", "code": "ArrowRight",
                                              "key": "ArrowRight", "autoRepeat": True})
            time.sleep(0.03)
        c.key("ArrowRight", False, "ArrowRight")
        held = time.monotonic() - began
        frames = c.eval("MIRAVU.framesShown()") - f0
        t.type_key(c, "Escape", "Escape")
    with open(os.path.join(web, "miravu.html"), "rb") as f:
        single = len(gzip.compress(f.read(), 9))
    served = sum(len(gzip.compress(open(os.path.join(web, n), "rb").read(), 9))
                 for n in ("index.html", "miravu.js", "miravu.wasm"))
    n, p = statistics.median(native_s), statistics.median(page_s)
    print("page opened from disk (load event): %.0f ms" % (opened * 1000))
    print("640 x 400 load, instant: native %.1f ms (the whole process), page %.1f ms: %.2fx "
          "(goal 2x); a run without a picture takes the page %.1f ms" % (n * 1000, p * 1000, p / n,
                                                                        start_s * 1000))
    tn, tp = tall_load(web, native_build)
    print("640 x 32767 load (expanded memory), instant: native %.1f ms, page %.1f ms: %.2fx "
          "(goal 2x)" % (tn * 1000, tp * 1000, tp / tn))
    print("held pan: %.0f frames a second (goal 60)" % (frames / held))
    print("size gzipped: miravu.html %.0f KB, the server's three files %.0f KB (goal 1 MB)" %
          (single / 1024, served / 1024))


if __name__ == "__main__":
    main()
