#!/usr/bin/env python3
"""The operator's run as run.sh starts it, under Xvfb: the station in a fresh copy of machine/,
the server started by the bus; Power clicked, F1 picks DEMO.PRG, F2 runs it, and on a second
run Hold and Start on the top bar hold and resume it. Grabs of the screen (xwd) during the run and in hold are checked
for the status bar's Run and Hold lamps and for the feed the page shows (read from the grab by
tesseract), and the run for its end (its time in calvorin.ini).

operator_xvfb.py <VelomarchSRV> <VelomarchStation> <machine folder> <grabs folder>
Skipped (77) when Xvfb, xdotool, xwd, dbus-run-session or tesseract is missing (setup.sh
installs them). test.sh runs it on the debug tree's programs and then on the release build,
the programs run.sh runs.
"""
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
GUARD = 120.0  # seconds: a hang, never a speed
WIDTH, HEIGHT = 1280, 1024
NO_DISPLAY = 75  # the inner run's answer when the station could not reach the display


def eventually(done, guard=GUARD):
    end = time.monotonic() + guard
    while time.monotonic() < end:
        value = done()
        if value:
            return value
        time.sleep(0.1)
    return None


class Grab:
    """The root window as xwd's ZPixmap gives it; pixels decoded as they are asked for."""

    def __init__(self):
        data = subprocess.run(["xwd", "-root", "-silent"], check=True,
                              capture_output=True).stdout
        h = struct.unpack(">25I", data[:100])
        self.width, self.height, self.bpl = h[4], h[5], h[12]
        if h[11] != 32:
            raise RuntimeError("xwd: %d bits a pixel" % h[11])
        self.order = "<I" if h[7] == 0 else ">I"
        self.start = h[0] + h[19] * 12
        self.data = data

    def __getitem__(self, xy):
        x, y = xy
        (p,) = struct.unpack_from(self.order, self.data, self.start + y * self.bpl + x * 4)
        return ((p >> 16) & 255, (p >> 8) & 255, p & 255)

    def rows(self):
        return [[self[x, y] for x in range(self.width)] for y in range(self.height)]


def grab():
    return Grab()


def save_png(picture, path):
    rows = picture.rows()
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw)))
        f.write(chunk(b"IEND", b""))


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def lamp(rows, frame, index):
    """Whether status-bar indicator index (0 servo, 1 hold, 2 run) draws its text black (lit)
    rather than grey: the darkest pixel of its text area."""
    x0, y0, w, h = frame
    left = x0 + 5 + 67 * index + 20  # the indicator's text, right of its icon
    top = y0 + h - 20 + 3
    darkest = min(sum(rows[x, y]) for y in range(top, top + 14) for x in range(left, left + 40))
    return darkest < 3 * 0x40  # black text; grey (0x7E) when off


# The feeds DEMO.PRG programs (mm/min), and how far the shown feed may be from one while the
# head moves at it: the core holds the programmed path speed to well within 1 %.
DEMO_FEEDS = (1200, 2000, 3000)
FEED_TOLERANCE = 0.01


def page_top(picture, frame):
    """The CNC page's top: the position frame's white fill starts 14 pixels below it."""
    x0, y0, _, h = frame
    for y in range(y0 + 30, y0 + h // 2):
        if picture[x0 + 8, y] == (255, 255, 255):
            return y - 14
    return None


# The page's fields read from grabs: the feed (5028) and the programmed F (5051), page pixels.
FEED_FIELD = (130, 458, 84, 34)
PROGRAMMED_F_FIELD = (760, 83, 80, 24)


class Fields:
    """Numbers of the page read from grabs by tesseract, once for each picture of a field."""

    def __init__(self, work):
        self.read = {}
        self.path = os.path.join(work, "field.pgm")

    def __call__(self, picture, frame, field=FEED_FIELD):
        top = page_top(picture, frame)
        if top is None:
            return None
        x0, y0, w, h = frame[0] + field[0], top + field[1], field[2], field[3]
        scale = 3  # tesseract reads a 16 to 22-pixel face poorly at its own size
        crop = bytes((r * 299 + g * 587 + b * 114) // 1000
                     for y in range(y0, y0 + h) for x in range(x0, x0 + w)
                     for r, g, b in (picture[x, y],))
        if crop not in self.read:
            rows = [bytes(v for v in crop[y * w:(y + 1) * w] for _ in range(scale)) for y in range(h)]
            with open(self.path, "wb") as f:
                f.write(b"P5 %d %d 255\n" % (w * scale, h * scale))
                f.write(b"".join(row * scale for row in rows))
            self.read[crop] = subprocess.run(
                ["tesseract", self.path, "stdout", "--psm", "7", "-c",
                 "tessedit_char_whitelist=0123456789-"], capture_output=True, text=True).stdout.strip()
        return self.read[crop]


def at_programmed_feed(feed, programmed):
    """The feed shown is the programmed F, one of DEMO.PRG's, within the core's tolerance."""
    if not re.fullmatch(r"\d+", feed or "") or not re.fullmatch(r"\d+", programmed or ""):
        return False
    f = int(programmed)
    return f in DEMO_FEEDS and abs(int(feed) - f) <= FEED_TOLERANCE * f


def lengthen_feed_stretch(program):
    """The copy's DEMO.PRG with a long line at F3000 after its G1 X110: the sample's stretches
    at one feed last a second or two, shorter than a grab and its reading on a loaded machine;
    this one holds the feed for 16 s. The rapid after it brings X back, and the program ends at
    its own last point."""
    with open(program, "rb") as f:
        lines = f.read().split(b"\r\n")
    at = lines.index(b"G1 X110") + 1
    lines[at:at] = [b"G1 X910"]  # 800 mm at the F3000 in force
    with open(program, "wb") as f:
        f.write(b"\r\n".join(lines))


def main():
    server, station, machine, grabs = sys.argv[1:5]
    for tool in ("Xvfb", "xdotool", "xwd", "dbus-run-session", "tesseract"):
        if shutil.which(tool) is None:
            print("SKIPPED: %s is not installed (setup.sh installs xvfb, xdotool, x11-apps and "
                  "tesseract-ocr)" % tool)
            return SKIP
    os.makedirs(grabs, exist_ok=True)
    work = tempfile.mkdtemp(prefix="velomarch_xvfb_")
    try:
        copy = os.path.join(work, "machine")
        shutil.copytree(machine, copy)
        lengthen_feed_stretch(os.path.join(copy, "CNC", "DEMO.PRG"))
        env = dict(os.environ)
        env.update(XDG_DATA_HOME=os.path.join(work, "data"),
                   VELOMARCH_REGISTRY=os.path.join(copy, "registry.reg"),
                   XDG_RUNTIME_DIR=work)
        env.pop("QT_QPA_PLATFORM", None)
        os.makedirs(os.path.join(work, "data", "dbus-1", "services"))
        # Each attempt asks for a display of its own, drawn at random far above the ones
        # xvfb-run and other tests take first, so two X servers starting at once rarely meet.
        numbers = random.Random().sample(range(200, 1000), 5)
        xvfb_log = open(os.path.join(grabs, "operator_xvfb_xserver.log"), "w")
        for number in numbers:
            read, write = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-displayfd", str(write), "-screen",
                                     "0", "%dx%dx24" % (WIDTH, HEIGHT), "-nolisten", "tcp"],
                                    pass_fds=(write,), stderr=xvfb_log)
            os.close(write)
            # The X server writes the number, then a newline in a second write: closing the
            # pipe between the two kills it (a failed write of its display is fatal).
            announced = b""
            while not announced.endswith(b"\n"):
                chunk = os.read(read, 16)
                if not chunk:
                    break
                announced += chunk
            os.close(read)
            display = announced.decode().strip()
            if not announced.endswith(b"\n"):  # it ended without a display (the number taken)
                xvfb.wait()
                continue
            env["DISPLAY"] = ":" + display
            try:
                status = subprocess.run(["dbus-run-session", "--", sys.executable, __file__,
                                         "--inner", server, station, copy, grabs],
                                        env=env).returncode
            finally:
                xvfb.terminate()
                xvfb.wait()
            # A station that could not reach its X server runs once more on a new one.
            if status != NO_DISPLAY:
                return status
        print("no X server of five reached the station: see operator_xvfb_xserver.log")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


def inner():
    server, station, copy, grabs = sys.argv[2:6]
    subprocess.run([server, "-RegServer"], check=True)
    log = open(os.path.join(grabs, "operator_xvfb_station.log"), "w")
    app = subprocess.Popen([station], cwd=copy, stdout=log, stderr=subprocess.STDOUT)
    failures = []
    def check(ok, what):
        print(("ok: " if ok else "FAILED: ") + what)
        if not ok:
            failures.append(what)
        return ok
    try:
        window = eventually(lambda: app.poll() is not None or
                            xdotool("search", "--onlyvisible", "--name", "^VelomarchStation"))
        if window is True:
            log.flush()
            with open(log.name) as text:
                if "could not connect to display" in text.read():
                    print("the new Xvfb refused the station: once more on another")
                    return NO_DISPLAY
            window = None
        if not check(window is not None, "the station's frame shows"):
            return 1
        window = window.split()[0]
        geometry = xdotool("getwindowgeometry", "--shell", window)
        g = dict(line.split("=") for line in geometry.splitlines())
        frame = (int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"]))
        check(frame[2:] == (WIDTH, HEIGHT), "the frame fills the %dx%d screen: %s" % (WIDTH, HEIGHT, frame))
        # At start: the machine off, nothing held or running.
        rows = eventually(lambda: (lambda r: r if not lamp(r, frame, 0) else None)(grab()), 30)
        check(rows is not None and not lamp(rows, frame, 1) and not lamp(rows, frame, 2),
              "Servo On, Hold and Run off at start")
        # Power: the top bar's first key; Hold and Start are its third and second.
        def click(key):
            xdotool("mousemove", str(frame[0] + 30 + 55 * key), str(frame[1] + 45), "click", "1")
        click(0)
        check(eventually(lambda: lamp(grab(), frame, 0), 30) is not None, "Servo On lit after Power")
        xdotool("key", "--window", window, "F1")
        def dialog():
            for w in xdotool("search", "--onlyvisible", "--name", "Seleziona programma").split():
                return w
        chooser = eventually(dialog, 30)
        if not check(chooser is not None, "F1 opens the program list"):
            return 1
        # DEMO.PRG, the folder's only program, is the list's first line: a double click picks it.
        # On a loaded machine the list may fill after the dialog shows: the click is repeated
        # until the dialog closes.
        d = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", chooser).splitlines())
        def pick():
            if not dialog():
                return True
            xdotool("mousemove", str(int(d["X"]) + 60), str(int(d["Y"]) + 37), "click", "--repeat", "2", "1")
            return eventually(lambda: not dialog(), 10)
        check(eventually(pick) is not None, "the list closes")
        fields = Fields(os.path.dirname(copy))
        shown = []  # the feeds and programmed F read while Run was lit, for a failure's message

        def in_run(picture):
            """Run lit, Hold off, and the feed at the programmed F (within 1 %): a grab taken
            while the head holds the program's feed. One such grab is enough: how many the run
            leaves time for depends on the machine's load."""
            if not lamp(picture, frame, 2) or lamp(picture, frame, 1):
                return None
            read = (fields(picture, frame), fields(picture, frame, PROGRAMMED_F_FIELD))
            if not shown or shown[-1] != read:
                shown.append(read)
            return picture if at_programmed_feed(*read) else None

        def run_or_end():
            picture = grab()
            return in_run(picture) or not lamp(picture, frame, 2)

        xdotool("key", "--window", window, "F2")
        rows = eventually(lambda: (lambda r: r if lamp(r, frame, 2) and not lamp(r, frame, 1) else None)(grab()))
        if not check(rows is not None, "Run lit and Hold off in the run"):
            return 1
        # A grab at the program's feed while it runs. On a loaded machine a grab and its reading
        # take long enough that a short run may end between two of them: then the program is run
        # again, up to three runs in all.
        running = eventually(run_or_end)
        for _ in range(2):
            if isinstance(running, Grab):
                break
            if eventually(lambda: (lambda r: r if not lamp(r, frame, 2) else None)(grab())) is None:
                break
            xdotool("key", "--window", window, "F2")
            if eventually(lambda: lamp(grab(), frame, 2)) is None:
                break
            running = eventually(run_or_end)
        if not check(isinstance(running, Grab), "grabs of the run show Run lit, Hold off and the "
                     "feed at the programmed F, one of DEMO.PRG's %s mm/min (feed, F read: %s)"
                     % (DEMO_FEEDS, " ".join("%s/%s" % r for r in shown))):
            return 1
        save_png(running, os.path.join(grabs, "operator_xvfb_run.png"))
        calvorin = os.path.join(copy, "UTENTE", "calvorin.ini")
        def run_time():
            try:
                text = open(calvorin, encoding="latin-1").read()
            except OSError:
                return None
            section = None
            for line in text.splitlines():
                line = line.strip()
                if line.startswith("["):
                    section = line
                elif section == "[FRESA]" and line.startswith("DEMO.PRG="):
                    try:
                        return float(line.split("=", 1)[1]) > 0 or None
                    except ValueError:
                        return None
        def lamps_off():
            return (lambda r: r if not lamp(r, frame, 1) and not lamp(r, frame, 2) else None)(grab())
        check(eventually(run_time) is not None, "the run ends: its time in calvorin.ini")
        rows = eventually(lamps_off)
        check(rows is not None, "Hold and Run off at the end")
        if rows:
            save_png(rows, os.path.join(grabs, "operator_xvfb_end.png"))

        # The hold on a second run, pressed as soon as Run lights: the feed's reading above
        # takes the time of several recognitions, after which a short program may be over.
        xdotool("key", "--window", window, "F2")
        rows = eventually(lambda: (lambda r: r if lamp(r, frame, 2) and not lamp(r, frame, 1) else None)(grab()))
        if not check(rows is not None, "Run lit again for the second run"):
            return 1
        click(2)
        held = eventually(lambda: (lambda r: r if lamp(r, frame, 1) and not lamp(r, frame, 2) else None)(grab()))
        check(held is not None, "Hold lit and Run off after the Hold key")
        if held:
            # The head comes to rest: the page's feed goes to 0 with the lamps as they were.
            stopped = eventually(lambda: (lambda r: r if fields(r, frame) == "0" else None)(grab()), 30)
            check(stopped is not None and lamp(stopped, frame, 1) and not lamp(stopped, frame, 2),
                  "in hold the feed reads 0 (read: %r), Hold lit and Run off" % fields(grab(), frame))
            save_png(stopped or held, os.path.join(grabs, "operator_xvfb_hold.png"))
        click(1)
        check(eventually(lambda: lamp(grab(), frame, 2)) is not None, "Run lit again after Start")
        check(eventually(lamps_off) is not None, "Hold and Run off at the second run's end")
        try:
            import dbus
            bus = dbus.SessionBus()
            get = lambda path, name: dbus.Interface(bus.get_object("VelomarchSRV.Velomarch", path), name)
            srv = get(get("/VelomarchSRV", "VelomarchSRV.Factory").CreateInstance(), "VelomarchSRV.IVelomarch")
            at = {axis: float(srv.ReadAxisRegister(1, axis, 0, 1)[1]) for axis in ("X", "Y", "Z")}
            check(abs(at["X"] - 20) < 0.05 and abs(at["Y"] - 20) < 0.05 and abs(at["Z"]) < 0.05,
                  "X, Y and Z at DEMO.PRG's last point (20, 20, 0): %s" % at)
        except ImportError:
            print("(python3-dbus missing: the axes' end point is not read)")
        return 1 if failures else 0
    finally:
        app.terminate()
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            app.kill()


if __name__ == "__main__":
    sys.exit(inner() if sys.argv[1:2] == ["--inner"] else main())
