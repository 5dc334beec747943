"""The desktop every program runs in: one virtual display, a window manager, one session bus, one runtime folder,
and the shared warm caches. Every program gets the same environment; only its profile folder is its own."""

import os
import shutil
import subprocess
import tempfile
import time

import measure

WINDOW = (1200, 800)  # every program's window, frame included


class Session:
    def __init__(self, work):
        self.work = work
        self.procs = []
        self.env = None

    def _spawn(self, argv, **kwargs):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        self.procs.append(proc)
        return proc

    def _read_fd(self, read_end, what, timeout=15):
        deadline = time.monotonic() + timeout
        data = b""
        os.set_blocking(read_end, False)
        while time.monotonic() < deadline:
            try:
                chunk = os.read(read_end, 4096)
            except BlockingIOError:
                chunk = None
            if chunk:
                data += chunk
                if b"\n" in data:
                    return data.decode().strip()
            elif chunk == b"":
                break
            time.sleep(0.02)
        raise RuntimeError(f"{what} did not start")

    def start(self):
        os.makedirs(self.work, exist_ok=True)
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.chmod(runtime, 0o700)
        logs = open(os.path.join(self.work, "session.log"), "wb")

        read_end, write_end = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                    pass_fds=(write_end,), stdout=logs, stderr=logs)
        os.close(write_end)
        display = ":" + self._read_fd(read_end, "Xvfb")
        os.close(read_end)

        base = {key: os.environ[key] for key in ("PATH", "LANG", "TERM", "USER", "LOGNAME", "SHELL") if key in os.environ}
        base.setdefault("PATH", "/usr/local/bin:/usr/bin:/bin")
        base["LANG"] = "C.UTF-8"
        base["DISPLAY"] = display
        base["XDG_RUNTIME_DIR"] = runtime
        base["XDG_SESSION_TYPE"] = "x11"

        read_end, write_end = os.pipe()
        self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={write_end}"],
                    pass_fds=(write_end,), stdout=logs, stderr=logs, env=dict(base, HOME=self.work))
        os.close(write_end)
        base["DBUS_SESSION_BUS_ADDRESS"] = self._read_fd(read_end, "dbus-daemon")
        os.close(read_end)

        # Caches that every WebKitGTK start reads (GL shaders, the GStreamer registry) live outside the fresh
        # profiles, shared and warmed alike for all programs; cold ones would add about half a second to any start.
        caches = os.path.join(self.work, "warm-cache")
        os.makedirs(os.path.join(caches, "mesa"), exist_ok=True)
        base["MESA_SHADER_CACHE_DIR"] = os.path.join(caches, "mesa")
        base["GST_REGISTRY_1_0"] = os.path.join(caches, "gstreamer-registry.bin")
        self.env = base

        # Every program's window gets the same size and place, whatever it asks for, so that all draw as many pixels.
        with open("/etc/xdg/openbox/rc.xml") as source:
            config = source.read()
        start, end = config.index("<applications>"), config.index("</applications>")
        config = (config[:start] + "<applications><application type=\"normal\"><position force=\"yes\"><x>0</x>"
                  f"<y>0</y></position><size><width>{WINDOW[0]}</width><height>{WINDOW[1]}</height></size>"
                  "</application>" + config[end:])
        rc = os.path.join(self.work, "openbox-rc.xml")
        with open(rc, "w") as out:
            out.write(config)
        self._spawn(["openbox", "--sm-disable", "--config-file", rc], stdout=logs, stderr=logs,
                    env=dict(base, HOME=self.work))
        # The window manager has taken the screen once it has set its check window on the root.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=base, capture_output=True,
                                 text=True).stdout
            if "window id" in out:
                break
            time.sleep(0.05)
        # The pointer rests outside every window, where no hover effect can keep a page busy.
        subprocess.run(["xdotool", "mousemove", str(WINDOW[0] + 200), str(WINDOW[1] + 100)], env=base, check=True)
        return self

    def profile(self, label):
        """A fresh home folder with empty XDG folders and a Downloads folder: (path, environment)."""
        home = tempfile.mkdtemp(prefix=label + "-", dir=self.work)
        for sub in (".config", ".cache", ".local/share", "Downloads"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        env = dict(self.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local/share"))
        return home, env

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                measure.end_tree(proc.pid, grace=3)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.procs = []


def remove(path):
    shutil.rmtree(path, ignore_errors=True)
