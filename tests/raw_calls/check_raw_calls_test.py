#!/usr/bin/env python3
"""The raw-call check against small source trees: what it reports, and what it must not."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "check_raw_calls.py")

PRODUCT = r'''
#include <fstream>
int a() { return ::open(path, O_RDONLY); }
int b() { std::ifstream in(path); return 0; }
pid_t c() { return fork(); }
void d() { SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM); }
void e() { X509* x = PEM_read_X509(fp, nullptr, nullptr, nullptr); }
void f() { FILE* p = popen("ls", "r"); }
void g() { std::system("ls"); }
// Not calls: a comment naming fopen(path) or fork(), texts, members and other packages' functions.
/* system("x");
   execv(path, argv); */
const char* h = "popen(\"x\") and open(";
const char* i = R"(fopen("y") fork())";
void j() { stream.open(path); obj->system(1); kx_file::FileOpen(p, O_RDONLY, 0); }
void k() { X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); int n = 1'000; }
void l() { reopen(path); file_open(path); }
'''


class RawCallCheck(unittest.TestCase):
    def tree(self, files, allow=""):
        root = tempfile.mkdtemp(prefix="raw_calls_test.")
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        files = dict(files)
        files["scripts/raw_calls.allow"] = allow
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    def check(self, root):
        r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
        return r.returncode, [line.split(": open files through")[0] for line in r.stdout.splitlines()]

    def test_raw_calls_reported_with_place(self):
        code, said = self.check(self.tree({"pkg/a.cc": PRODUCT}))
        self.assertEqual(code, 1)
        self.assertEqual(said, [
            "pkg/a.cc:3: raw call open",
            "pkg/a.cc:4: raw call ifstream",
            "pkg/a.cc:5: raw call fork",
            "pkg/a.cc:6: raw call SSL_CTX_use_PrivateKey_file",
            "pkg/a.cc:7: raw call PEM_read_X509",
            "pkg/a.cc:8: raw call popen",
            "pkg/a.cc:9: raw call system",
        ])

    def test_layers_and_test_code_left_out(self):
        raw = "int f() { return fork() + ::open(p, 0); }\n"
        code, said = self.check(self.tree({
            "kx_file/file.cc": raw, "kx_exec/2/exec.cc": raw, "pkg/a_test.cc": raw,
            "pkg/a_bench.cc": raw, "pkg/a_fuzz.cc": raw, "tests/support/x.cc": raw,
        }))
        self.assertEqual((code, said), (0, []))

    def test_allow_list(self):
        files = {"pkg/b.cc": "int f() { return MMDB_open(p, 0, &db); }\n"}
        allow = ("# comment\n"
                 "pkg/b.cc MMDB_open the library opens its database by path\n"
                 "pkg/b.cc popen no longer called\n"
                 "pkg/c.cc fork\n")
        code, said = self.check(self.tree(files, allow))
        self.assertEqual(code, 1)
        self.assertEqual(len(said), 2, said)
        self.assertIn("raw_calls.allow:4: an entry is: <file> <call> <reason>", said[0])
        self.assertIn("stale entry: pkg/b.cc no longer calls popen", said[1])
        code, said = self.check(self.tree(files, allow.splitlines(True)[1]))
        self.assertEqual((code, said), (0, []))


if __name__ == "__main__":
    unittest.main()
