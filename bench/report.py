"""Turns the results of bench/run into bench/README.md's results section and bench/chart.png."""

import statistics

MIB = 1 << 20
BEGIN = "<!-- results: written by bench/run -->"
END = "<!-- end of results -->"
PROGRAMS = ("kesp", "MiniBrowser", "Chromium")


def _median(values):
    return statistics.median(values) if values else float("nan")


def _spread(values, scale=1.0, digits=2, unit=""):
    values = [v * scale for v in values]
    if not values:
        return "-"
    fmt = f"{{:.{digits}f}}"
    return f"{fmt.format(_median(values))}{unit} ({fmt.format(min(values))}-{fmt.format(max(values))})"


def _ratio(value, floor):
    return f"{value / floor:.2f}x" if floor else "-"


def startup_rows(results):
    runs = results.get("startup", {})
    floor = {key: _median([r[key] for r in runs.get("MiniBrowser", [])]) for key in
             ("startup_s", "pss_bytes", "cpu_after_load_s", "cpu_idle_s")}
    rows = []
    for program in PROGRAMS:
        got = runs.get(program)
        if not got:
            continue
        col = {key: [r[key] for r in got] for key in ("startup_s", "pss_bytes", "processes", "cpu_after_load_s",
                                                         "cpu_idle_s", "wakeups_idle")}
        rows.append((program,
                     _spread(col["startup_s"], digits=3, unit=" s"), _ratio(_median(col["startup_s"]), floor["startup_s"]),
                     _spread(col["pss_bytes"], 1 / MIB, 0, " MiB"), _ratio(_median(col["pss_bytes"]), floor["pss_bytes"]),
                     _spread(col["processes"], digits=0),
                     _spread(col["cpu_after_load_s"], digits=2, unit=" s"),
                     _ratio(_median(col["cpu_after_load_s"]), floor["cpu_after_load_s"]),
                     _spread(col["cpu_idle_s"], 1000, 0, " ms"),
                     _spread(col["wakeups_idle"], digits=1)))
    return rows


def memory_rows(results):
    rows = []
    for program in PROGRAMS:
        got = results.get("startup", {}).get(program)
        if not got:
            continue
        roles = sorted({role for r in got for role in r["pss_by_role"]})
        parts = ", ".join(f"{role} {_median([r['pss_by_role'].get(role, 0) for r in got]) / MIB:.0f}" for role in roles)
        rows.append((program, parts))
    return rows


def download_rows(results):
    rows = []
    tasks = [t for t in results.get("downloads", []) if t["kind"] == "file"]
    for size in sorted({t["size"] for t in tasks}):
        same = [t for t in tasks if t["size"] == size]
        kesp = [size / MIB / (t["ms"] / 1000) for t in same]
        curl = [size / MIB / t["curl_s"] for t in same]
        synced = [size / MIB / t["curl_synced_s"] for t in same]
        growth = [t["growth"].get("main", 0) / MIB for t in same]
        rows.append((f"{size // MIB} MiB", _spread([t["ms"] / 1000 for t in same], digits=2, unit=" s"),
                     f"{_median(kesp):.0f} MiB/s", f"{_median(curl):.0f} MiB/s", f"{_median(kesp) / _median(curl):.2f}x",
                     f"{_median(synced):.0f} MiB/s", f"{_median(kesp) / _median(synced):.2f}x",
                     _spread(growth, digits=1, unit=" MiB"),
                     f"{_median([t['curl_peak_rss'] / MIB for t in same]):.1f} MiB"))
    return rows


def _by_size(results, kind):
    """The tasks of one kind, grouped by size: (size, tasks), smallest first."""
    tasks = [t for t in results.get("downloads", []) if t["kind"] == kind]
    for size in sorted({t["size"] for t in tasks}):
        yield size, [t for t in tasks if t["size"] == size]


def _growth_cells(same, size):
    """Peak growth of the app, of the web process and of the tree, in MiB and as a multiple of the payload."""
    cells = []
    for grown in ([t["growth"].get("main", 0) for t in same], [t["growth"].get("WebKitWebProcess", 0) for t in same],
                  [sum(t["growth"].values()) for t in same]):
        cells.append(f"{_median(grown) / MIB:.0f} MiB ({_median(grown) / size:.1f}x)")
    return tuple(cells)


def binary_rows(results):
    rows = []
    for size, same in _by_size(results, "binary"):
        made = [t["make_ms"] for t in same if t.get("make_ms") is not None]
        rows.append((f"{size // MIB} MiB", _spread([t["ms"] for t in same], digits=0, unit=" ms"),
                     f"{_median([t['ms'] for t in same]) / (size / MIB):.0f} ms",
                     f"{_median(made):.0f} ms" if made else "-") + _growth_cells(same, size))
    return rows


def blob_rows(results):
    return [(f"{size // MIB} MiB", _spread([t["ms"] / 1000 for t in same], digits=2, unit=" s"))
            + _growth_cells(same, size) for size, same in _by_size(results, "blob")]


def _table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def section(results):
    v = results["versions"]
    w = results["windows"]
    out = [BEGIN, "",
           f"Run of {results['date']}: {v['cpu']}, {v['memory_gib']} GiB, Linux {v['kernel']}; WebKitGTK "
           f"{v['webkitgtk']}, {v['chromium']}, {v['curl']}. Reference page {results['page_bytes'] // 1024} KB; "
           f"windows {results['window'][0]}x{results['window'][1]}; {results['runs']} counted runs of each program "
           f"after one warm-up each, interleaved. Figures are medians with (min-max); ratios are of medians.", ""]
    if results.get("startup"):
        out += [_table(("Program", "Exec to load beacon", "vs MiniBrowser", "PSS after load", "vs MiniBrowser",
                        "Processes", f"CPU in {w['after']:.0f} s after load", "vs MiniBrowser",
                        "Steady idle CPU per 10 s", "Idle wake-ups/s"), startup_rows(results)), "",
                f"PSS is summed over the whole process tree {w['after']:.0f} s after the load beacon; the idle window "
                f"is {w['idle']:.0f} s long and starts {w['settle']:.0f} s after that. PSS by process (MiB, medians):",
                ""]
        out += [f"- {program}: {parts}" for program, parts in memory_rows(results)]
        out.append("")
    downloads, binary, blob = download_rows(results), binary_rows(results), blob_rows(results)
    if downloads:
        out += [_table(("File", "kesp `download_file`", "kesp", "`curl -o`", "ratio", "curl + fdatasync", "ratio",
                        "kesp peak growth", "curl peak RSS"), downloads), "",
                "kesp is timed from the page's call to the success notice, curl from exec to exit. The "
                "\"curl + fdatasync\" column shows what forcing the data to disk would add; kesp does not do that "
                "(see Targets).", ""]
    if binary:
        out += [_table(("Payload", "`download_file_by_binary`", "per MiB", "the page's `Array.from`", "app peak growth",
                        "web process peak growth", "total"), binary), "",
                "Timed from the page's call with a list of numbers to the success notice; the page makes the list "
                "with `Array.from` before the call, as pages do, and that time is shown apart (it belongs to the "
                "page and the engine, not to the call). Peak growth is the rise of each process's peak resident size "
                "over the call.", ""]
    if blob:
        out += [_table(("Payload", "saveAs(new Blob(...))", "app peak growth", "web process peak growth", "total"),
                       blob), "",
                "A file the page makes: the page clicks a script-made link to a blob's address, as `saveAs` does; "
                "timed from the click to the success notice, with the peak growth of the whole tree over it.", ""]
    if results.get("stripped_size"):
        out += [f"Stripped executable: {results['stripped_size'] / 1024:.0f} KiB "
                f"({results['stripped_size']} bytes).", ""]
    out += ["![chart](chart.png)", "", END]
    return "\n".join(out)


def write(results, readme, chart):
    with open(readme) as source:
        text = source.read()
    start, end = text.index(BEGIN), text.index(END) + len(END)
    with open(readme, "w") as out:
        out.write(text[:start] + section(results) + text[end:])
    draw(results, chart)


def draw(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    runs = results.get("startup", {})
    programs = [p for p in PROGRAMS if runs.get(p)]
    colours = {"kesp": "#1d4e89", "MiniBrowser": "#7a8b99", "Chromium": "#d1495b"}
    panels = [("startup_s", "Exec to load beacon (s)", 1), ("pss_bytes", "PSS after load (MiB)", 1 / MIB),
              ("cpu_after_load_s", "CPU in 10 s after load (s)", 1), ("cpu_idle_s", "Steady idle CPU per 10 s (ms)", 1000)]
    fig, axes = plt.subplots(2, 3, figsize=(15, 8.5))
    for ax, (key, title, scale) in zip(axes.flat, panels):
        med = [_median([r[key] for r in runs[p]]) * scale for p in programs]
        low = [m - min(r[key] for r in runs[p]) * scale for m, p in zip(med, programs)]
        high = [max(r[key] for r in runs[p]) * scale - m for m, p in zip(med, programs)]
        ax.bar(programs, med, yerr=[low, high], capsize=6, color=[colours[p] for p in programs])
        ax.set_title(title)
        for i, m in enumerate(med):
            ax.annotate(f"{m:.3g}", (i, m), textcoords="offset points", xytext=(8, 4), fontsize=9)
    files = [t for t in results.get("downloads", []) if t["kind"] == "file"]
    ax = axes.flat[4]
    sizes = sorted({t["size"] for t in files})
    if sizes:
        x = range(len(sizes))
        kesp = [_median([s / MIB / (t["ms"] / 1000) for t in files if t["size"] == s]) for s in sizes]
        curl = [_median([s / MIB / t["curl_s"] for t in files if t["size"] == s]) for s in sizes]
        ax.bar([i - 0.2 for i in x], kesp, 0.4, label="kesp download_file", color=colours["kesp"])
        ax.bar([i + 0.2 for i in x], curl, 0.4, label="curl -o", color="#f7b32b")
        ax.set_xticks(list(x), [f"{s // MIB} MiB" for s in sizes])
        ax.set_title("Download throughput (MiB/s)")
        ax.legend(fontsize=8)
    binary = [t for t in results.get("downloads", []) if t["kind"] == "binary"]
    ax = axes.flat[5]
    sizes = sorted({t["size"] for t in binary})
    if sizes:
        ms = [_median([t["ms"] for t in binary if t["size"] == s]) for s in sizes]
        growth = [_median([sum(t["growth"].values()) / MIB for t in binary if t["size"] == s]) for s in sizes]
        ax.plot([s / MIB for s in sizes], ms, "o-", color=colours["kesp"], label="time (ms)")
        ax.set_xlabel("payload (MiB)")
        ax.set_title("download_file_by_binary")
        twin = ax.twinx()
        twin.plot([s / MIB for s in sizes], growth, "s--", color="#d1495b", label="peak growth (MiB)")
        ax.legend(loc="upper left", fontsize=8)
        twin.legend(loc="lower right", fontsize=8)
    fig.suptitle(f"kesp benchmark, {results['date']}: medians, bars show min-max")
    fig.tight_layout()
    fig.savefig(path, dpi=80)


def summary(results):
    lines = []
    rows = startup_rows(results)
    if rows:
        lines.append(_table(("Program", "Start", "ratio", "PSS", "ratio", "Procs", "CPU after load", "ratio",
                             "Idle CPU/10 s", "Wake-ups/s"), rows))
    downloads, binary, blob = download_rows(results), binary_rows(results), blob_rows(results)
    if downloads:
        lines.append(_table(("File", "kesp", "kesp", "curl", "ratio", "curl+sync", "ratio", "growth", "curl RSS"),
                            downloads))
    if binary:
        lines.append(_table(("Payload", "time", "per MiB", "Array.from", "app", "web", "total"), binary))
    if blob:
        lines.append(_table(("Blob", "time", "app", "web", "total"), blob))
    return "\n\n".join(lines)
