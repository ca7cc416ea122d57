#!/usr/bin/python3
"""The AppImage this build makes, judged by tools we did not write: the
AppImage reader library (libappimage) sees a type-2 AppImage with its desktop
entry and icon, unsquashfs lists the AppDir at the offset the runtime names,
and desktop-file-validate accepts the entry inside."""

import ctypes
import os
import shutil
import subprocess
import tempfile
import unittest

APPIMAGE = os.environ.get("KIVO_APPIMAGE", "")


class AppImageToolsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.access(APPIMAGE, os.X_OK):
            raise RuntimeError("KIVO_APPIMAGE not set or not executable: %r" % APPIMAGE)
        cls.offset = int(subprocess.run([APPIMAGE, "--appimage-offset"], capture_output=True, text=True,
                                        check=True, timeout=30).stdout)
        cls.work = tempfile.mkdtemp(prefix="kivo-appimage-tools-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    def test_the_appimage_reader_library_sees_type_2_with_entry_and_icon(self):
        library = ctypes.CDLL("libappimage.so.1.0abi1")
        library.appimage_get_type.argtypes = [ctypes.c_char_p, ctypes.c_bool]
        library.appimage_get_payload_offset.argtypes = [ctypes.c_char_p]
        library.appimage_get_payload_offset.restype = ctypes.c_long
        library.appimage_list_files.argtypes = [ctypes.c_char_p]
        library.appimage_list_files.restype = ctypes.POINTER(ctypes.c_char_p)
        library.appimage_string_list_free.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
        path = APPIMAGE.encode()
        self.assertEqual(library.appimage_get_type(path, False), 2)
        self.assertEqual(library.appimage_get_payload_offset(path), self.offset)
        listed = library.appimage_list_files(path)
        files = set()
        for i in range(100000):
            if listed[i] is None:
                break
            files.add(listed[i].decode())
        library.appimage_string_list_free(listed)
        for name in ("AppRun", "kivo-desktop.desktop", "kivo-desktop.png", ".DirIcon", "usr/bin/kivo-desktop",
                     "usr/share/icons/hicolor/256x256/apps/kivo-desktop.png"):
            self.assertIn(name, files)

    def test_unsquashfs_lists_the_appdir_at_the_runtime_offset(self):
        listing = subprocess.run(["unsquashfs", "-o", str(self.offset), "-l", APPIMAGE], capture_output=True,
                                 text=True, check=True, timeout=60).stdout.split()
        top = sorted(p[len("squashfs-root/"):] for p in listing if p.count("/") == 1)
        self.assertEqual(top, [".DirIcon", "AppRun", "kivo-desktop.desktop", "kivo-desktop.png", "usr"])
        icons = [p for p in listing if p.startswith("squashfs-root/usr/share/icons/hicolor/")
                 and p.endswith("/apps/kivo-desktop.png")]
        self.assertEqual(len(icons), 4, icons)

    def test_the_inner_entry_validates_and_the_program_is_marked_as_an_appimages(self):
        out = os.path.join(self.work, "inner")
        for path in ("kivo-desktop.desktop", "usr/bin/kivo-desktop"):
            subprocess.run(["unsquashfs", "-o", str(self.offset), "-d", out, "-f", APPIMAGE, path],
                           capture_output=True, check=True, timeout=60)
        validated = subprocess.run(["desktop-file-validate", os.path.join(out, "kivo-desktop.desktop")],
                                   capture_output=True, text=True, timeout=30)
        self.assertEqual((validated.returncode, validated.stdout + validated.stderr), (0, ""))
        with open(os.path.join(out, "usr/bin/kivo-desktop"), "rb") as f:
            self.assertEqual(f.read().count(b"__LUMEN_BUNDLE_TYPE_VAR_APP"), 1)
        with open(APPIMAGE, "rb") as f:
            self.assertEqual(f.read(11)[8:], b"AI\x02")


if __name__ == "__main__":
    unittest.main(verbosity=2)
