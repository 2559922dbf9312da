# test_mkpackage.py: the package builder, checked with the system's tar and Python's tarfile.
import hashlib
import io
import lzma
import os
import subprocess
import tarfile
import unittest

from support import TempTestCase, mkpackage, read


class Mkpackage(TempTestCase):
    def setUp(self):
        super().setUp()
        self.source = os.path.join(self.tmp, "image.bin")
        with open(self.source, "wb") as f:
            f.write(bytes(range(256)) * 5)
        os.chmod(self.source, 0o755)
        self.tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(self.tree, "sub"))
        for path, data in (("b.txt", b"bee"), ("a.txt", b"ay"), ("sub/c.bin", b"\0\1\2")):
            with open(os.path.join(self.tree, path), "wb") as f:
                f.write(data)
        self.members = ["configuration.xml:=<packageFile a=\"1\"/>", "package2/", "package2/rootfs.img@0xC00",
                        "fwsetup=" + self.source, "--from", self.tree, "empty:="]
        self.expected = [  # name, type, content
            ("configuration.xml", "-", b"<packageFile a=\"1\"/>"),
            ("package2/", "d", None),
            ("package2/rootfs.img", "-", hashlib.shake_256(b"package2/rootfs.img").digest(0xC00)),
            ("fwsetup", "-", read(self.source)),
            ("a.txt", "-", b"ay"), ("b.txt", "-", b"bee"), ("sub/c.bin", "-", b"\0\1\2"),
            ("empty", "-", b""),
        ]

    def test_plain_and_lzma_packages_read_back_identically(self):
        for lzma_flag in ([], ["--lzma"]):
            with self.subTest(lzma=bool(lzma_flag)):
                out = os.path.join(self.tmp, "fw.tar" + (".lzma" if lzma_flag else ""))
                r = mkpackage(*lzma_flag, "-o", out, *self.members)
                self.assertEqual(r.returncode, 0, r.stderr)
                data = read(out)
                if lzma_flag:
                    self.assertEqual(data[0], 0x5D, "LZMA-alone header")
                    tar_bytes = lzma.decompress(data, format=lzma.FORMAT_ALONE)
                else:
                    tar_bytes = data

                system = ["tar", "--lzma"] if lzma_flag else ["tar"]
                listing = subprocess.run(system + ["-tvf", out], capture_output=True, text=True, check=True,
                                         env=dict(os.environ, TZ="UTC"))
                rows = [line.split() for line in listing.stdout.splitlines()]
                self.assertEqual([row[-1] for row in rows], [name for name, _, _ in self.expected])
                self.assertEqual([row[0][0] for row in rows], [kind for _, kind, _ in self.expected])
                self.assertTrue(all(row[1] == "root/root" and row[3] == "2010-01-01" for row in rows))
                self.assertEqual(rows[3][0], "-rwxr-xr-x", "an executable file stays executable")

                dest = os.path.join(self.tmp, "x" + "".join(lzma_flag))
                os.mkdir(dest)
                subprocess.run(system + ["-xf", out, "-C", dest], check=True)
                with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as t:
                    self.assertEqual(t.getmembers()[0].size, len(self.expected[0][2]))
                    for name, kind, content in self.expected:
                        if kind == "-":
                            self.assertEqual(read(os.path.join(dest, name)), content, name)
                            self.assertEqual(t.extractfile(name).read(), content, name)

                again = os.path.join(self.tmp, "again")
                self.assertEqual(mkpackage(*lzma_flag, "-o", again, *self.members).returncode, 0)
                self.assertEqual(read(again), data, "the same input gives the same bytes")

    def test_bad_input_is_refused_and_writes_nothing(self):
        out = os.path.join(self.tmp, "bad.tar")
        cases = [
            ["-o", out, "loose"],                  # no recognised form
            ["-o", out, "x@12Q"],                  # bad size
            ["-o", out, "x=" + self.tmp + "/missing"],
            ["-o", out, ":=text"],                 # no name
            ["-o", out, "--from", self.source],    # not a folder
            ["-o", out],                           # no members
            ["x:=1"],                              # no output
            ["--bogus", "-o", out, "x:=1"],
            ["-o", os.path.join(self.tmp, "no", "such", "dir", "p.tar"), "x:=1"],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                r = mkpackage(*argv)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("mkpackage: ", r.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual(sorted(os.listdir(self.tmp)), ["image.bin", "tree"])


if __name__ == "__main__":
    unittest.main()
