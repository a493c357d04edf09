#!/usr/bin/env python3
"""Compiles every installed header alone (the ctest entry headersclean).

Usage: headers-clean.py BUILD_DIR [--jobs N]

The translation units are the one-line files BUILD_DIR/headersclean/<library>/<header stem>.cpp,
each including one header, and their flags are the ones CMake wrote for them into
BUILD_DIR/compile_commands.json. Only the front end runs: a header either compiles or it does not,
and code generation would find nothing more.

Parsing each header from scratch cost minutes, nearly all of it spent again and again on the same
Qt and project headers. So most headers H are parsed after the precompiled form of a checked
header P that H includes itself, directly or through others (the P that takes in the most). That
hides nothing: every file P brings in is one H brings in too, and include guards skip them when H
reaches them. A name that some header Q between them uses before its include is met would be
missed in H, but it is caught in Q's own check, which sees only what Q includes. P's precompiled
form is P's own check, made the same way, so the forms chain, up to MAX_CHAIN long. Should the
compiler still crash on a chain, a header that fails after its base is compiled again without it,
and only that verdict counts.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
OPEN_IF = re.compile(r"^\s*#\s*if")
END_IF = re.compile(r"^\s*#\s*endif")
# The most precompiled headers one compile loads.
MAX_CHAIN = 5
# Flags that only matter to code generation.
CODEGEN_ONLY = re.compile(r"^-(g|fsanitize|fno-sanitize|fsanitize-recover|fno-omit-frame-pointer|fPIC$)")


def compile_flags(entry):
    """The entry's compiler and flags without its source, output and code-generation flags."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg == "-c" or arg == entry["file"] or CODEGEN_ONLY.match(arg):
            continue
        else:
            out.append(arg)
    return out


def quoted_include_dirs(flags):
    dirs = []
    for i, arg in enumerate(flags):
        if arg == "-I" and i + 1 < len(flags):
            dirs.append(flags[i + 1])
        elif arg.startswith("-I") and len(arg) > 2:
            dirs.append(arg[2:])
    return dirs


def resolve(name, own_dir, dirs):
    for d in ([own_dir] if own_dir else []) + dirs:
        path = os.path.join(d, name)
        if os.path.isfile(path):
            return os.path.realpath(path)
    return None


def direct_includes(path, dirs):
    """The files a file includes with quotes whatever the macros (conditional includes left out)."""
    found = []
    depth = 0
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if OPEN_IF.match(line):
                depth += 1
            elif END_IF.match(line):
                depth -= 1
            elif depth == 0:
                m = INCLUDE.match(line)
                if m:
                    target = resolve(m.group(1), os.path.dirname(path), dirs)
                    if target:
                        found.append(target)
    return found


class Header:
    def __init__(self, unit, flags, header):
        self.unit = unit
        self.flags = flags
        self.header = header
        self.name = os.path.relpath(unit, os.path.dirname(os.path.dirname(unit)))[: -len(".cpp")] + ".h"
        self.closure = set()
        self.base = None
        self.users = 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--jobs", type=int, default=2)
    opts = parser.parse_args()
    build = os.path.realpath(opts.build_dir)
    units_dir = os.path.join(build, "headersclean") + os.sep
    work = os.path.join(build, "headersclean-check")
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = [e for e in json.load(f) if os.path.realpath(e["file"]).startswith(units_dir)]
    if not entries:
        sys.exit("headers-clean: no header units in " + build)

    headers = {}
    includes = {}

    def includes_of(path, dirs):
        if path not in includes:
            includes[path] = direct_includes(path, dirs)
        return includes[path]

    for e in sorted(entries, key=lambda e: e["file"]):
        unit = os.path.realpath(e["file"])
        flags = compile_flags(e)
        dirs = quoted_include_dirs(flags)
        own = includes_of(unit, dirs)
        if len(own) != 1:
            sys.exit("headers-clean: %s must include exactly one header" % unit)
        h = Header(unit, flags, own[0])
        todo = list(includes_of(h.header, dirs))
        while todo:
            path = todo.pop()
            if path not in h.closure and path != h.header:
                h.closure.add(path)
                todo.extend(includes_of(path, dirs))
        headers[h.header] = h

    # The base of each header: the checked header in its closure that takes in the most, compiled
    # with the same flags, not itself taking in the header, and at the end of a chain short
    # enough (clang 14 crashed loading every chain of six). Bases take in less, so they come first.
    chain = {}
    for h in sorted(headers.values(), key=lambda h: (len(h.closure), h.name)):
        bases = [headers[p] for p in h.closure if p in headers and headers[p].flags == h.flags
                 and h.header not in headers[p].closure and chain[p] < MAX_CHAIN]
        if bases:
            h.base = max(bases, key=lambda b: (len(b.closure), b.name))
            h.base.users += 1
        chain[h.header] = chain[h.base.header] + 1 if h.base else 0

    # A header whose flags, files and base are unchanged since it last passed is not compiled again.
    def fingerprint(h):
        text = "\0".join(h.flags) + "\0" + (h.base.name if h.base else "")
        stamp = hashlib.sha256(text.encode()).hexdigest()
        newest = max(os.path.getmtime(p) for p in h.closure | {h.header, h.unit})
        return stamp, newest

    done = {}
    failed = []
    retried = []

    def run(h):
        os.makedirs(os.path.dirname(os.path.join(work, h.name)), exist_ok=True)
        out = os.path.join(work, h.name)
        pch = out[: -len(".h")] + ".pch"
        stamp_file = out[: -len(".h")] + ".ok"
        base_ok = h.base is not None and done.get(h.base.header) in ("ok", "kept")
        stamp, newest = fingerprint(h)
        if (os.path.exists(stamp_file) and os.path.getmtime(stamp_file) >= newest
                and (h.base is None or done.get(h.base.header) == "kept")
                and (h.users == 0 or os.path.exists(pch))):
            with open(stamp_file, encoding="utf-8") as f:
                if f.read() == stamp:
                    return "kept", ""
        def check(with_base):
            cmd = list(h.flags)
            if with_base:
                cmd += ["-include-pch", os.path.join(work, h.base.name)[: -len(".h")] + ".pch"]
            if h.users:
                cmd += ["-x", "c++-header", h.unit, "-o", pch]
            else:
                cmd += ["-fsyntax-only", h.unit]
            return cmd, subprocess.run(cmd + ["-fno-crash-diagnostics"], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True)

        cmd, proc = check(base_ok)
        again = proc.returncode != 0 and base_ok
        if again:
            cmd, proc = check(False)
        if os.path.exists(stamp_file):
            os.remove(stamp_file)
        if proc.returncode != 0:
            return "failed", shlex.join(cmd) + "\n" + proc.stdout
        with open(stamp_file, "w", encoding="utf-8") as f:
            f.write(stamp)
        return "ok again" if again else "ok", proc.stdout

    pending = dict(headers)
    running = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        while pending or running:
            # A header waits for its base; when the base fails it is compiled without it.
            ready = [h for h in pending.values() if h.base is None or h.base.header in done]
            if not ready and not running:
                sys.exit("headers-clean: the bases of %s form a cycle" % ", ".join(sorted(h.name for h in pending.values())))
            for h in sorted(ready, key=lambda h: -h.users)[: max(0, opts.jobs - len(running))]:
                del pending[h.header]
                running[pool.submit(run, h)] = h
            finished, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in finished:
                h = running.pop(fut)
                status, text = fut.result()
                if status == "ok again":
                    status = "ok"
                    retried.append(h.name)
                done[h.header] = status
                if status == "failed":
                    failed.append(h.name)
                    print("headers-clean: %s does not compile alone:\n%s" % (h.name, text), flush=True)
                elif text:
                    print("headers-clean: %s:\n%s" % (h.name, text), flush=True)
    kept = sum(1 for s in done.values() if s == "kept")
    if retried:
        print("headers-clean: passed only without their base: " + ", ".join(sorted(retried)))
    print("headers-clean: %d headers, %d compiled, %d unchanged, %d failed%s"
          % (len(headers), len(headers) - kept, kept, len(failed),
             (": " + ", ".join(sorted(failed))) if failed else ""))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
