"""Process-tree measurements read from /proc: members, PSS, CPU time, wake-ups and peak resident memory."""

import os
import time

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def _read(path):
    try:
        with open(path) as source:
            return source.read()
    except OSError:
        return None


def _stat(pid):
    """(parent pid, CPU seconds, start tick, session) of a live process, or None once it is gone."""
    text = _read(f"/proc/{pid}/stat")
    if not text:
        return None
    # The command name may hold spaces and parentheses; the fields after its last ')' are fixed.
    fields = text[text.rindex(")") + 2:].split()
    if fields[0] == "Z":
        return None
    return int(fields[1]), (int(fields[11]) + int(fields[12])) / TICK, int(fields[19]), int(fields[3])


def tree(root):
    """The root, every process descended from it, and every process of its session.

    Programs start as session leaders, so helpers that detach from their parent by a double fork (a crash handler,
    say) are still counted; services started by the session bus are not, as they serve every program alike.
    """
    children = {}
    members = {root} if _stat(root) else set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat(int(entry))
            if stat:
                children.setdefault(stat[0], []).append(int(entry))
                if stat[3] == root:
                    members.add(int(entry))
    todo = list(members)
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in members:
                members.add(child)
                todo.append(child)
    return sorted(members)


def name(pid):
    """The program's file name, with the kind of helper it is for Chromium's processes."""
    # Chromium rewrites its command line in place, so arguments may be separated by blanks instead of NULs.
    words = (_read(f"/proc/{pid}/cmdline") or "").replace("\0", " ").split()
    if not words:
        return "?"
    label = os.path.basename(words[0])
    for word in words[1:]:
        if word.startswith("--type="):
            label += " " + word[len("--type="):]
        elif word.startswith("--utility-sub-type="):
            label += " " + word[len("--utility-sub-type="):].split(".")[0]
    return label


def _status(pid, key):
    text = _read(f"/proc/{pid}/status") or ""
    for line in text.splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def pss(pid):
    """Proportional set size in bytes (0 once the process is gone)."""
    text = _read(f"/proc/{pid}/smaps_rollup") or ""
    for line in text.splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1]) * 1024
    return 0


def rss(pid):
    return _status(pid, "VmRSS") * 1024


def peak_rss(pid):
    return _status(pid, "VmHWM") * 1024


def reset_peak(pid):
    """Starts the peak resident size (VmHWM) over from the current size."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as out:
            out.write("5")
    except OSError:
        pass


def switches(pid):
    return _status(pid, "voluntary_ctxt_switches") + _status(pid, "nonvoluntary_ctxt_switches")


def memory(root):
    """PSS of every member of the tree: {pid: (name, bytes)}."""
    return {pid: (name(pid), pss(pid)) for pid in tree(root)}


def _resident_frames(pid):
    """The physical page frames a process has mapped and resident (a numpy array)."""
    import numpy

    ranges = []
    current = None
    for line in (_read(f"/proc/{pid}/smaps") or "").splitlines():
        head = line.split(None, 1)[0]
        if "-" in head and not head.endswith(":"):
            start, end = (int(x, 16) for x in head.split("-"))
            current = [start, end, 0]
            ranges.append(current)
        elif head == "Rss:" and current is not None:
            current[2] = int(line.split()[1])
    frames = []
    try:
        with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            for start, end, resident in ranges:
                if not resident:
                    continue
                pagemap.seek(start // PAGE * 8)
                entries = numpy.frombuffer(pagemap.read((end - start) // PAGE * 8), dtype=numpy.uint64)
                present = entries[(entries >> numpy.uint64(63)) & numpy.uint64(1) == 1]
                frames.append(present & numpy.uint64((1 << 55) - 1))
    except OSError:
        pass
    return numpy.concatenate(frames) if frames else numpy.zeros(0, dtype=numpy.uint64)


def tree_pss(pids):
    """PSS as if the tree ran alone: {pid: bytes}.

    The kernel's PSS shares a page among every process that maps it, other programs' too, so the same program
    measures smaller while other WebKit or GTK programs run. Here a page is shared only among the tree's members.
    Needs root (page frame numbers); returns None without them.
    """
    import numpy

    frames = {pid: numpy.unique(_resident_frames(pid)) for pid in pids}
    if any(len(f) and not f.any() for f in frames.values()):
        return None  # frame numbers hidden: not root
    every = numpy.concatenate(list(frames.values())) if frames else numpy.zeros(0, dtype=numpy.uint64)
    shared, counts = numpy.unique(every, return_counts=True)
    out = {}
    for pid, own in frames.items():
        sharers = counts[numpy.searchsorted(shared, own)]
        out[pid] = int(round(float((1.0 / sharers).sum()) * PAGE))
    return out


class CpuWindow:
    """CPU seconds and context switches of a tree over a span of time.

    The tree is sampled every `interval` seconds, so a process that starts or ends inside the span is counted for the
    time it was seen; each process is charged from its first sample to its last.
    """

    def __init__(self, root, interval=0.5):
        self.root = root
        self.interval = interval
        self.first = {}
        self.last = {}

    def _sample(self):
        for pid in tree(self.root):
            stat = _stat(pid)
            if stat is None:
                continue
            key = (pid, stat[2])
            value = (stat[1], switches(pid))
            self.first.setdefault(key, value)
            self.last[key] = value

    def run(self, seconds):
        deadline = time.monotonic() + seconds
        self._sample()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(self.interval, left))
            self._sample()
        cpu = sum(self.last[key][0] - self.first[key][0] for key in self.last)
        wakeups = sum(self.last[key][1] - self.first[key][1] for key in self.last)
        return cpu, wakeups / seconds


def end_tree(root, grace=5.0):
    """Asks the tree to end (SIGTERM to every member), then kills what is left after `grace` seconds."""
    import signal

    members = tree(root)
    for pid in members:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(_alive(pid) for pid in members):
        time.sleep(0.05)
    for pid in members + tree(root):
        if _alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _alive(pid):
    return _stat(pid) is not None
