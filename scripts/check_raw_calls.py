#!/usr/bin/env python3
"""Fails when product code opens a file or starts a program with a raw call.

Files are read and written, and programs run, only through the shared layers (kx_file, kx_exec,
kx_exec/2): they take regular files only, never wait on a FIFO or device, bound what they read and
bound every program in time and output. A raw call elsewhere skips all of that. The few places that
must make one are named, with the reason, in scripts/raw_calls.allow; an entry whose file no longer
makes that call is reported too, so that the list stays true.

Usage: check_raw_calls.py [source root]. Test code (*_test.cc, *_bench.cc, *_fuzz.cc, tests/) is
not checked.
"""
import os
import re
import sys

# The shared layers themselves.
LAYERS = ("kx_file/", "kx_exec/")
SOURCE_EXTENSIONS = (".cc", ".h", ".c", ".cpp", ".hpp")
SKIPPED_DIRS = {"tests", "build", ".git", "scripts", "third_party"}
SKIPPED_SUFFIXES = ("_test.cc", "_bench.cc", "_fuzz.cc")

# A free function, possibly qualified by :: or std::, but no member (x.open, p->open) and no
# function of another namespace (kx_file::FileOpen is no open).
FREE = r"(?:(?<![\w:.>])(?:std)?::|(?<![\w:.>]))"

CALLS = [
    # Streams on files.
    re.compile(r"\b(?:std::)?(basic_(?:i|o)?fstream|(?:i|o)?fstream|(?:basic_)?filebuf)\b"),
    # C library and system calls that open a file by its path.
    re.compile(FREE + r"(fopen|fopen64|freopen|open|open64|openat|openat2|creat|creat64|"
               r"mkstemp|mkostemp|mkstemps|tmpfile|truncate)\s*\("),
    # Starting programs.
    re.compile(FREE + r"(popen|system|fork|vfork|clone|clone3|execl|execlp|execle|execv|execvp|"
               r"execvpe|execve|execveat|fexecve)\s*\("),
    re.compile(r"\b(posix_spawnp?)\b"),
    # Libraries that open a path themselves.
    re.compile(r"\b(SSL_CTX_use_certificate_chain_file|SSL_CTX_use_certificate_file|"
               r"SSL_CTX_use_PrivateKey_file|SSL_CTX_use_RSAPrivateKey_file|"
               r"SSL_use_certificate_chain_file|SSL_use_certificate_file|SSL_use_PrivateKey_file|"
               r"SSL_CTX_load_verify_locations|SSL_CTX_load_verify_file|SSL_CTX_load_verify_dir|"
               r"SSL_load_client_CA_file|BIO_new_file|BIO_read_filename|BIO_write_filename|"
               r"BIO_append_filename|BIO_rw_filename|BIO_new_fp|X509_load_cert_file|"
               r"X509_load_crl_file|X509_LOOKUP_load_file|CONF_modules_load_file|NCONF_load|"
               r"RAND_load_file|RAND_write_file)\s*\("),
    re.compile(r"\b(PEM_(?:read|write)_(?!bio_)\w+|(?:d2i|i2d)_\w+_fp)\s*\("),
    re.compile(r"\b(MMDB_open|gzopen|gzopen64|BZ2_bzopen|sqlite3_open|sqlite3_open_v2|"
               r"copy_file)\s*\("),
    re.compile(r"\b(padded_string::load)\b"),
]


def strip_comments_and_strings(text):
    """The text with comments, string and character literals blanked, lines kept in place."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = text[i + 2:k]
            end = text.find(")" + delim + '"', k)
            j = n if end < 0 else end + len(delim) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def product_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(d for d in dirnames
                             if not (rel_dir == "." and (d in SKIPPED_DIRS or d.startswith("build")))
                             and d not in (".git",))
        for name in sorted(filenames):
            if not name.endswith(SOURCE_EXTENSIONS) or name.endswith(SKIPPED_SUFFIXES):
                continue
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if rel.startswith(LAYERS):
                continue
            yield rel


def raw_calls(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = strip_comments_and_strings(f.read())
    for number, line in enumerate(text.split("\n"), 1):
        if line.lstrip().startswith("#"):  # an #include names a header, not a call
            continue
        for pattern in CALLS:
            for m in pattern.finditer(line):
                yield number, m.group(1)


def read_allow_list(path):
    """{(file, call): reason}; problems with the list itself are returned as texts."""
    entries, problems = {}, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 2)
            if len(parts) < 3:
                problems.append(f"{path}:{number}: an entry is: <file> <call> <reason>")
                continue
            key = (parts[0], parts[1])
            if key in entries:
                problems.append(f"{path}:{number}: {parts[0]} {parts[1]} is listed twice")
            entries[key] = parts[2]
    return entries, problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    allow_path = os.path.join(root, "scripts", "raw_calls.allow")
    allowed, problems = read_allow_list(allow_path)
    used = set()
    for rel in product_files(root):
        for number, call in raw_calls(os.path.join(root, rel)):
            if (rel, call) in allowed:
                used.add((rel, call))
                continue
            problems.append(
                f"{rel}:{number}: raw call {call}: open files through kx_file (FileReadRegular, "
                f"FileOpen, FileWriteNew, ...) and run programs through kx_exec/kx_exec2; where that "
                f"cannot be, name the place in scripts/raw_calls.allow with the reason")
    for (rel, call) in sorted(set(allowed) - used):
        problems.append(f"{allow_path}: stale entry: {rel} no longer calls {call}; remove the entry")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
