#!/usr/bin/python3
"""The page's "path" and "image" services in the real program: every path
command's answers and errors, the base directories under the session's
fresh HOME with and without a user-dirs file, and images made from pixels
and from real PNG and ICO files in the app's data folder, read back and
released; paths elsewhere are refused with one text."""

import json
import os
import struct
import zlib

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.testcase import KivoTestCase, main

NO_PARENT = "path does not have a parent"
NO_EXTENSION = "path does not have an extension"
NO_BASENAME = "path does not have a basename"
UNKNOWN = "unknown path"
PATH_REFUSED = ("failed to process image: images are read only from regular files of at most 32 MiB in the app's "
                "data, cache and resource folders and the system icon folders")


def png_file(width, height, rgba):
    """A PNG of 8-bit RGBA pixels, written here rather than by the library
    the program decodes it with."""
    stride = width * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def ico_entry_file(width, height, data):
    """An icon file with one entry holding `data`."""
    return (struct.pack("<HHH", 0, 1, 1)
            + struct.pack("<BBBBHHII", width, height, 0, 0, 1, 32, len(data), 22) + data)


def ico_bitmap(width, height, rgba):
    """An icon entry of the classic kind: a 32-bit bottom-up BGRA bitmap and
    its (all opaque) AND mask."""
    rows = []
    for y in reversed(range(height)):
        for x in range(width):
            r, g, b, a = rgba[(y * width + x) * 4:(y * width + x) * 4 + 4]
            rows.append(bytes((b, g, r, a)))
    pixels = b"".join(rows)
    mask = b"\x00" * (((width + 31) // 32) * 4) * height
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


# 3 x 2 pixels, each byte telling its place: a swapped channel, a flipped
# row or a lost alpha shows.
SAMPLE = bytes(v for i in range(6) for v in (10 + i, 100 + i, 200 + i, 128 if i % 2 == 0 else 255))

READ_IMAGE = """(async () => {
    const bridge = window.__LUMEN_INTERNALS__;
    const rid = await bridge.invoke(%s, %s);
    const size = await bridge.invoke('plugin:image|size', { rid });
    const pixels = await bridge.invoke('plugin:image|rgba', { rid });
    return { size, keys: Object.keys(size), raw: pixels instanceof ArrayBuffer,
             pixels: Array.from(new Uint8Array(pixels)) };
})()"""

# Two images made from two files; true when their pixels are the same.
SAME_PIXELS = """(async () => {
    const bridge = window.__LUMEN_INTERNALS__;
    const read = async (path) => {
        const rid = await bridge.invoke('plugin:image|from_path', { path });
        return [await bridge.invoke('plugin:image|size', { rid }),
                new Uint8Array(await bridge.invoke('plugin:image|rgba', { rid }))];
    };
    const [[sizeA, a], [sizeB, b]] = [await read(%s), await read(%s)];
    return { sizeA, sizeB, same: a.length === b.length && a.every((v, i) => v === b[i]) };
})()"""


class PageHelpers:

    def files_folder(self):
        # Image paths are read only from the app's own folders (and the
        # system's icon folders).
        files = os.path.join(self.session.data_home, os.environ["KIVO_APP_ID"], "files")
        os.makedirs(files, exist_ok=True)
        return files

    def outcome(self, command, args=None):
        return self.page.outcome(command, args)

    def check_table(self, cases):
        self.page.check_outcomes(self, [("plugin:" + command, args, expected) for command, args, expected in cases])

    def write(self, name, data):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

class PathImageTest(PageHelpers, bridge_driver.OneProgramPageTest):
    """Path and image commands of one program; each case's document is fresh."""

    def start(self):
        proc, type(self).wid = self.launch_and_wait_for_window()
        return proc

    def setUp(self):
        super().setUp()
        self.files = self.files_folder()

    # -- path ----------------------------------------------------------------

    def test_path_commands(self):
        home = os.path.realpath(self.session.home)  # the program's working directory
        ok = lambda value: ("ok", value)
        err = lambda text: ("error", text)
        self.check_table([
            ("path|normalize", {"path": "a/./b/../c"}, ok("a/c")),
            ("path|normalize", {"path": "a/./b/../c/"}, ok("a/c/")),
            ("path|normalize", {"path": ""}, ok(".")),
            ("path|normalize", {"path": "."}, ok(".")),
            ("path|normalize", {"path": ".."}, ok("..")),
            ("path|normalize", {"path": "../a/.."}, ok("..")),
            ("path|normalize", {"path": "/"}, ok("/")),
            ("path|normalize", {"path": "/../x//y/"}, ok("/x/y/")),
            ("path|normalize", {"path": "a/.."}, ok(".")),
            ("path|join", {"paths": ["a", "b", "c.txt"]}, ok("a/b/c.txt")),
            ("path|join", {"paths": ["/a/", "/b"]}, ok("/a/b")),
            ("path|join", {"paths": ["a", "..", ".."]}, ok("..")),
            ("path|join", {"paths": ["a", "b/"]}, ok("a/b/")),
            ("path|join", {"paths": ["", "a", ""]}, ok("a")),
            ("path|join", {"paths": [""]}, ok(".")),
            ("path|join", {"paths": []}, ok(".")),
            ("path|join", {"paths": ["."]}, ok(".")),
            ("path|join", {"paths": ["/", ".."]}, ok("/")),
            ("path|resolve", {"paths": []}, ok(home)),
            ("path|resolve", {"paths": ["a", "", "./b/"]}, ok(home + "/a/b/")),
            ("path|resolve", {"paths": [".."]}, ok(os.path.dirname(home))),
            ("path|resolve", {"paths": ["/x", "y", "/z", "..", "w"]}, ok("/w")),
            ("path|resolve", {"paths": ["/", "../.."]}, ok("/")),
            ("path|dirname", {"path": "/home/u/file.txt"}, ok("/home/u")),
            ("path|dirname", {"path": "/home/u/"}, ok("/home")),
            ("path|dirname", {"path": "/home"}, ok("/")),
            ("path|dirname", {"path": "file.txt"}, ok(".")),
            ("path|dirname", {"path": ".."}, ok(".")),
            ("path|dirname", {"path": "/"}, err(NO_PARENT)),
            ("path|dirname", {"path": "//"}, err(NO_PARENT)),
            ("path|dirname", {"path": ""}, err(NO_PARENT)),
            ("path|extname", {"path": "/home/u/archive.tar.gz"}, ok("gz")),
            ("path|extname", {"path": "/home/u/file.txt/"}, ok("txt")),
            ("path|extname", {"path": "/home/u/.profile"}, err(NO_EXTENSION)),
            ("path|extname", {"path": "/home/u/"}, err(NO_EXTENSION)),
            ("path|extname", {"path": ".."}, err(NO_EXTENSION)),
            ("path|extname", {"path": "/"}, err(NO_EXTENSION)),
            ("path|extname", {"path": ""}, err(NO_EXTENSION)),
            ("path|basename", {"path": "/home/u/report.pdf"}, ok("report.pdf")),
            ("path|basename", {"path": "/home/u/report.pdf", "ext": ".pdf"}, ok("report")),
            ("path|basename", {"path": "/home/u/report.pdf", "ext": ".txt"}, ok("report.pdf")),
            ("path|basename", {"path": "/home/u/"}, ok("u")),
            ("path|basename", {"path": "/"}, err(NO_BASENAME)),
            ("path|basename", {"path": ".."}, err(NO_BASENAME)),
            ("path|basename", {"path": ""}, err(NO_BASENAME)),
            ("path|is_absolute", {"path": "/a/../b"}, ok(True)),
            ("path|is_absolute", {"path": "a/b"}, ok(False)),
            ("path|is_absolute", {"path": ""}, ok(False)),
            ("path|basename", {"path": 5},
             err("invalid args `path` for command `basename`: "
                 "[json.exception.type_error.302] type must be string, but is number")),
            ("path|join", None,
             err("invalid args `paths` for command `join`: command join missing required key paths")),
        ])

    def test_the_page_knows_the_separator_and_delimiter(self):
        self.assertEqual(self.page.value("window.__LUMEN_INTERNALS__.plugins.path"),
                         {"sep": "/", "delimiter": ":"})

    # -- image ---------------------------------------------------------------

    def read_image(self, command, args_js):
        return self.page.value(READ_IMAGE % (json.dumps("plugin:image|" + command), args_js))

    def expect_image(self, answer, width, height, pixels):
        self.assertEqual(answer, {"size": {"width": width, "height": height}, "keys": ["width", "height"],
                                  "raw": True, "pixels": list(pixels)})

    def test_images_from_pixels_and_files(self):
        png = png_file(3, 2, SAMPLE)
        ico = ico_entry_file(3, 2, ico_bitmap(3, 2, SAMPLE))
        ico_png = ico_entry_file(3, 2, png)
        cases = [
            ("new", "{ rgba: %s, width: 3, height: 2 }" % json.dumps(list(SAMPLE))),
            ("new", "{ rgba: new Uint8Array(%s), width: 3, height: 2 }" % json.dumps(list(SAMPLE))),
            ("from_bytes", "{ bytes: new Uint8Array(%s) }" % json.dumps(list(png))),
            ("from_path", "{ path: %s }" % json.dumps(self.write("sample.png", png))),
            ("from_bytes", "{ bytes: %s }" % json.dumps(list(ico))),
            ("from_path", "{ path: %s }" % json.dumps(self.write("sample.ico", ico))),
            ("from_bytes", "{ bytes: new Uint8Array(%s) }" % json.dumps(list(ico_png))),
            ("from_path", "{ path: %s }" % json.dumps(self.write("sample-png.ico", ico_png))),
        ]
        for command, args in cases:
            with self.subTest(command=command, args=args[:60]):
                self.expect_image(self.read_image(command, args), 3, 2, SAMPLE)
        self.expect_image(self.read_image("new", "{ rgba: [], width: 0, height: 0 }"), 0, 0, b"")
        # Long enough for the bridge to keep the pixels packed on the way in.
        large = bytes((i * 7) & 255 for i in range(32 * 16 * 4))
        for args in ("{ rgba: %s, width: 32, height: 16 }", "{ rgba: new Uint8Array(%s), width: 32, height: 16 }"):
            with self.subTest(args=args):
                self.expect_image(self.read_image("new", args % json.dumps(list(large))), 32, 16, large)

    def test_the_product_icon_file(self):
        icons = os.path.join(os.environ["KIVO_SOURCE_DIR"], "icons")
        copies = [self.write(name, open(os.path.join(icons, name), "rb").read())
                  for name in ("icon.ico", "128x128@2x.png")]
        # The icon file's largest entry is the 256 x 256 PNG beside it.
        answer = self.page.value(SAME_PIXELS % (json.dumps(copies[0]), json.dumps(copies[1])))
        self.assertEqual(answer, {"sizeA": {"width": 256, "height": 256},
                                  "sizeB": {"width": 256, "height": 256}, "same": True})

    def test_image_refusals(self):
        broken_png = self.write("broken.png", png_file(3, 2, SAMPLE)[:40])
        not_an_image = self.write("notes.txt", b"hello")
        in_home = os.path.join(self.session.home, "picture.png")
        with open(in_home, "wb") as f:
            f.write(png_file(3, 2, SAMPLE))
        os.symlink(in_home, os.path.join(self.files, "link-to-home.png"))
        fifo = os.path.join(self.files, "fifo.png")
        os.mkfifo(fifo)
        self.check_table([
            ("image|new", {"rgba": list(range(15)), "width": 1, "height": 1},
             ("error", "The length of the `rgba` argument (15) isn't divisible by 4, making it impossible to "
                       "interpret as 32bpp RGBA pixels.")),
            ("image|new", {"rgba": [0] * 24, "width": 2, "height": 2},
             ("error", "The specified dimensions (2x2) don't match the number of pixels supplied by the `rgba` "
                       "argument (6). For those dimensions, the expected pixel count is 4.")),
            ("image|new", {"rgba": [0] * 2048, "width": 2, "height": 2},
             ("error", "The specified dimensions (2x2) don't match the number of pixels supplied by the `rgba` "
                       "argument (512). For those dimensions, the expected pixel count is 4.")),
            ("image|new", {"rgba": list(range(256)) * 8 + [256], "width": 1, "height": 1},
             ("error", "invalid args `rgba` for command `new`: invalid value: integer `256`, expected u8")),
            ("image|new", {"rgba": list(range(256)) * 8 + [-1], "width": 1, "height": 1},
             ("error", "invalid args `rgba` for command `new`: invalid value: integer `-1`, expected u8")),
            ("image|new", {"rgba": list(range(256)) * 8 + [1.5], "width": 1, "height": 1},
             ("error", "invalid args `rgba` for command `new`: invalid type: floating point `1.5`, expected u8")),
            ("image|new", {"rgba": [0] * 4, "width": 1},
             ("error", "invalid args `height` for command `new`: command new missing required key height")),
            ("image|from_bytes", {"bytes": list(b"hello")},
             ("error", "failed to process image: the data is neither a PNG nor an ICO file")),
            ("image|from_path", {"path": not_an_image},
             ("error", "failed to process image: the data is neither a PNG nor an ICO file")),
            ("image|from_path", {"path": in_home}, ("error", PATH_REFUSED)),
            ("image|from_path", {"path": os.path.join(self.files, "link-to-home.png")}, ("error", PATH_REFUSED)),
            ("image|from_path", {"path": os.path.join(self.files, "missing.png")}, ("error", PATH_REFUSED)),
            ("image|from_path", {"path": fifo}, ("error", PATH_REFUSED)),
            ("image|from_path", {"path": "/dev/zero"}, ("error", PATH_REFUSED)),
            ("image|size", {"rid": 4000000000}, ("error", "The resource id 4000000000 is invalid.")),
            ("image|rgba", {"rid": 4000000000}, ("error", "The resource id 4000000000 is invalid.")),
        ])
        # Decoding failures carry the decoder's reason after the fixed text.
        status, text = self.outcome("plugin:image|from_path", {"path": broken_png})
        self.assertEqual(status, "error")
        self.assertTrue(text.startswith("failed to process image: ") and len(text) > 25, text)

    def test_closing_an_image(self):
        rid = self.page.value(invoke("plugin:image|new", {"rgba": [1, 2, 3, 4], "width": 1, "height": 1}))
        invalid = ("error", "The resource id %d is invalid." % rid)
        self.check_table([
            ("image|size", {"rid": rid}, ("ok", {"width": 1, "height": 1})),
            ("resources|close", {"rid": rid}, ("ok", None)),
            ("resources|close", {"rid": rid}, invalid),
            ("image|size", {"rid": rid}, invalid),
            ("image|rgba", {"rid": rid}, invalid),
        ])


class PathEnvironmentTest(PageHelpers, KivoTestCase):
    """Paths that depend on how the program was started: a program each."""

    def setUp(self):
        super().setUp()
        self.page = bridge_driver.PageDriver(self.server)
        self.files = self.files_folder()

    def start(self, cwd=None):
        self.proc, self.wid = self.launch_and_wait_for_window(cwd=cwd)
        self.page.wait_for_page()

    def test_resolve_in_a_working_directory_that_was_removed(self):
        cwd = os.path.join(self.files, "gone")
        os.makedirs(cwd)
        self.start(cwd=cwd)
        self.assertEqual(self.outcome("plugin:path|resolve", {"paths": ["a"]}),
                         ("ok", os.path.join(os.path.realpath(cwd), "a")))
        os.rmdir(cwd)
        self.assertEqual(self.outcome("plugin:path|resolve", {"paths": ["a"]}),
                         ("error", "failed to read current dir: No such file or directory"))

    def base_directories(self, user_dirs):
        s = self.session
        app = os.environ["KIVO_APP_ID"]
        binary_dir = os.path.dirname(os.path.realpath(self.binary))
        absent = ("error", UNKNOWN)
        named = lambda name: ("ok", os.path.join(s.home, name)) if user_dirs else absent
        return {
            1: named("Musik"),
            2: ("ok", s.cache_home),
            3: ("ok", s.config_home),
            4: ("ok", s.data_home),
            5: ("ok", s.data_home),
            6: named("Dokumente"),
            7: ("ok", "/srv/downloads") if user_dirs else absent,
            8: named("Bilder"),
            9: named("Öffentlich"),
            10: named("Videos"),
            11: ("ok", binary_dir),
            12: ("ok", s.tmp),
            13: ("ok", os.path.join(s.config_home, app)),
            14: ("ok", os.path.join(s.data_home, app)),
            15: ("ok", os.path.join(s.data_home, app)),
            16: ("ok", os.path.join(s.cache_home, app)),
            17: ("ok", os.path.join(s.data_home, app, "logs")),
            18: ("ok", os.path.join(s.home, "Schreibtisch" if user_dirs else "Desktop")),
            19: ("ok", os.path.join(s.home, ".local", "bin")),
            20: ("ok", os.path.join(s.data_home, "fonts")),
            21: ("ok", s.home),
            22: ("ok", s.runtime_dir),
            23: named("Vorlagen"),
        }

    def check_base_directories(self, user_dirs):
        for number, expected in self.base_directories(user_dirs).items():
            with self.subTest(directory=number, user_dirs=user_dirs):
                self.assertEqual(self.outcome("plugin:path|resolve_directory", {"directory": number}), expected)

    def test_base_directories_without_a_user_dirs_file(self):
        self.assertFalse(os.path.exists(os.path.join(self.session.config_home, "user-dirs.dirs")))
        self.start()
        self.check_base_directories(user_dirs=False)
        self.check_table([
            ("path|resolve_directory", {"directory": 14, "path": "db/main.sqlite"},
             ("ok", os.path.join(self.session.data_home, os.environ["KIVO_APP_ID"], "db/main.sqlite"))),
            ("path|resolve_directory", {"directory": 24},
             ("error", "invalid args `directory` for command `resolve_directory`: "
                       "invalid value: integer `24`, expected a base directory number from 1 to 23")),
        ])

    def test_base_directories_from_the_user_dirs_file(self):
        with open(os.path.join(self.session.config_home, "user-dirs.dirs"), "w", encoding="utf-8") as f:
            f.write('# This file is written by xdg-user-dirs-update\n'
                    'XDG_DESKTOP_DIR="$HOME/Schreibtisch"\n'
                    'XDG_DOWNLOAD_DIR="/srv/downloads"\n'
                    'XDG_TEMPLATES_DIR="$HOME/Vorlagen"\n'
                    'XDG_PUBLICSHARE_DIR="$HOME/Öffentlich"\n'
                    'XDG_DOCUMENTS_DIR="$HOME/Dokumente"\n'
                    'XDG_MUSIC_DIR="$HOME/Musik"\n'
                    'XDG_PICTURES_DIR="$HOME/Bilder"\n'
                    'XDG_VIDEOS_DIR="$HOME/Videos"\n')
        self.start()
        self.check_base_directories(user_dirs=True)


if __name__ == "__main__":
    main()
