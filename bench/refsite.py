"""The reference site and its server.

The site is a made-up shop page of a few hundred KB: a style sheet, JPEG images, and a script that builds most of
the DOM from a data file. Its `load` handler sends a beacon; that beacon, timed here, ends every start-up
measurement, for every program alike. A second page drives the downloads of a kesp build.
"""

import http.server
import io
import json
import os
import random
import socketserver
import threading
import time
import urllib.parse

from PIL import Image, ImageDraw, ImageFilter

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")

WORDS = (
    "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et dolore "
    "magna aliqua enim ad minim veniam quis nostrud exercitation ullamco laboris nisi aliquip ex ea commodo "
    "consequat duis aute irure in reprehenderit voluptate velit esse cillum fugiat nulla pariatur excepteur sint "
    "occaecat cupidatat non proident sunt culpa qui officia deserunt mollit anim id est laborum"
).split()


def _sentence(rng, words=(8, 18)):
    text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(*words)))
    return text[0].upper() + text[1:] + "."


def _photo(rng, width, height, quality):
    """A photo-like JPEG: soft colour fields with grain, so it compresses like a real picture."""
    small = Image.new("RGB", (max(2, width // 40), max(2, height // 40)))
    small.putdata([(rng.randrange(256), rng.randrange(256), rng.randrange(256))
                   for _ in range(small.width * small.height)])
    image = small.resize((width, height), Image.BICUBIC).filter(ImageFilter.GaussianBlur(3))
    draw = ImageDraw.Draw(image)
    for _ in range(width * height // 200):
        x, y = rng.randrange(width), rng.randrange(height)
        shade = rng.randrange(-40, 40)
        r, g, b = image.getpixel((x, y))
        draw.point((x, y), fill=(max(0, min(255, r + shade)), max(0, min(255, g + shade)),
                                 max(0, min(255, b + shade))))
    out = io.BytesIO()
    image.save(out, "JPEG", quality=quality)
    return out.getvalue()


def build_site(folder):
    """Writes the reference site into `folder` (deterministic); returns its total size in bytes."""
    rng = random.Random(20240611)
    os.makedirs(os.path.join(folder, "img"), exist_ok=True)
    files = {}
    files["img/hero.jpg"] = _photo(rng, 1200, 420, 82)
    for i in range(16):
        files[f"img/p{i}.jpg"] = _photo(rng, 320, 220, 78)

    products = []
    for i in range(240):
        products.append({
            "id": 1000 + i,
            "name": " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 4))).title(),
            "price": round(rng.uniform(3, 400), 2),
            "rating": round(rng.uniform(1, 5), 1),
            "reviews": rng.randint(0, 3000),
            "image": f"img/p{i % 16}.jpg",
            "tags": sorted({rng.choice(WORDS) for _ in range(rng.randint(1, 4))}),
            "blurb": _sentence(rng, (12, 30)),
            "stock": rng.randint(0, 60),
        })
    files["data.js"] = ("window.CATALOGUE = " + json.dumps(products, indent=1) + ";\n").encode()

    articles = []
    for i in range(14):
        paragraphs = "\n".join(f"      <p>{' '.join(_sentence(rng) for _ in range(rng.randint(3, 6)))}</p>"
                               for _ in range(rng.randint(2, 4)))
        articles.append(f"    <article class=\"story\" id=\"story-{i}\">\n      <h3>{_sentence(rng, (3, 7))[:-1]}</h3>\n"
                        f"{paragraphs}\n    </article>")
    nav = "\n".join(f"        <li><a href=\"#section-{i}\">{rng.choice(WORDS).title()}</a></li>" for i in range(9))
    footer = "\n".join(
        f"      <section><h4>{rng.choice(WORDS).title()}</h4><ul>"
        + "".join(f"<li><a href=\"#f{i}-{j}\">{rng.choice(WORDS)} {rng.choice(WORDS)}</a></li>" for j in range(8))
        + "</ul></section>" for i in range(5))
    with open(os.path.join(PAGE_DIR, "index.html")) as template:
        html = template.read()
    html = html.replace("<!--NAV-->", nav).replace("<!--STORIES-->", "\n".join(articles))
    files["index.html"] = html.replace("<!--FOOTER-->", footer).encode()
    for name in ("style.css", "app.js", "downloads.html"):
        with open(os.path.join(PAGE_DIR, name), "rb") as source:
            files[name] = source.read()

    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    return sum(len(data) for name, data in files.items() if name != "downloads.html")


TYPES = {".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript", ".jpg": "image/jpeg",
         ".json": "application/json", ".bin": "application/octet-stream"}


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Serves the site and large files on 127.0.0.1, and hands beacons to the driver with their arrival time."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, site, files):
        super().__init__(("127.0.0.1", port), Handler)
        self.site = site
        self.files = files  # name -> path of the large download files
        self.index = "index.html"
        self.plan = []
        self.events = []
        self.cond = threading.Condition()
        # Called with (kind, task id, JSON body) before the page gets its answer: the driver measures there.
        self.on_step = None

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def record(self, name, body):
        with self.cond:
            self.events.append((time.monotonic(), name, body))
            self.cond.notify_all()

    def wait_for(self, name, since, timeout):
        """The first event `name` recorded at or after index `since`: (time, body), or None at the deadline."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for when, event, body in self.events[since:]:
                    if event == name:
                        return when, body
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.events)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, body=b"", kind="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length else b""
        try:
            return json.loads(data) if data else None
        except ValueError:
            return None

    def do_POST(self):
        server = self.server
        path = urllib.parse.urlsplit(self.path).path
        body = self._body()
        if path.startswith("/beacon/"):
            server.record(path[len("/beacon/"):], body)
            return self._reply(204)
        if path.startswith("/step/") and server.on_step:
            kind, _, task = path[len("/step/"):].partition("/")
            server.on_step(kind, task, body)
            return self._reply(200, b"{}", TYPES[".json"])
        self._reply(404)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        server = self.server
        path = urllib.parse.urlsplit(self.path).path
        if path == "/plan":
            return self._reply(200, json.dumps(server.plan).encode(), TYPES[".json"])
        if path.startswith("/files/") and path[len("/files/"):] in server.files:
            return self._send_file(server.files[path[len("/files/"):]])
        name = server.index if path == "/" else path.lstrip("/")
        full = os.path.normpath(os.path.join(server.site, name))
        if not full.startswith(server.site + os.sep) or not os.path.isfile(full):
            return self._reply(404, b"not found")
        with open(full, "rb") as source:
            data = source.read()
        self._reply(200, data, TYPES.get(os.path.splitext(full)[1], "application/octet-stream"))

    def _send_file(self, full):
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Type", TYPES[".bin"])
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        self.wfile.flush()
        with open(full, "rb") as source:
            # Zero-copy, so that the server is never what limits a transfer.
            self.connection.sendfile(source)


def make_download_file(path, size):
    """A file of `size` bytes of incompressible data (made once, kept between runs)."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    block = random.Random(size).randbytes(1 << 20)
    with open(path + ".tmp", "wb") as out:
        for i in range(size >> 20):
            out.write(block[i % 251:] + block[:i % 251])
    os.replace(path + ".tmp", path)
