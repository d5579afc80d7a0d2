#!/usr/bin/env python3
"""Writes a C file that stands in for a set of shared libraries until one of their functions is
first called, so that a program linking them does not load them (and everything they pull in) at
start-up.

For every function the libraries export, the file defines a function of the same name that jumps
through a table. Each table entry starts out pointing at a small thunk that saves the argument
registers, loads the libraries with dlopen, fills the whole table with dlsym and jumps on to the
real function with the caller's arguments untouched; later calls cost one indirect jump.

Only functions are covered: a library's exported variables are left out, so a program that uses
one fails to link instead of reading a stand-in. Weak definitions (the template and inline code a
C++ library carries a copy of) are left out too: the program has its own, and a stand-in would
load the library for an ordinary container operation. x86-64 System V only.

A few functions only undo what earlier calls of the library set up (UNDO_ONLY below). Until the
library is loaded their entries point at a stand-in that returns at once: with nothing set up
there is nothing to undo, and loading the library only to undo nothing would cost a quit the load
(OpenSSL's two libraries, under load up to a second) after every other part of the program is gone.

usage: lazy_stubs.py --name NAME --out FILE.c [--undo-only FUNCTION]... LIBRARY.so...
"""
import argparse
import subprocess
import sys

# Functions returning nothing that only undo earlier calls of their library. CONF_modules_unload:
# Asio's TLS support keeps a static object whose destructor calls it as the program ends, whether
# or not TLS was ever used.
UNDO_ONLY = {"CONF_modules_unload"}


def soname(path):
    out = subprocess.run(["objdump", "-p", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "SONAME":
            return parts[1]
    sys.exit(f"lazy_stubs: {path} has no SONAME")


def exported_functions(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3 or parts[1] not in ("T", "i"):
            continue
        name = parts[2]
        if "@" in name:
            base, _, version = name.partition("@")
            # "name@VER" without a second @ is an older, non-default version: not what a link picks.
            if not version.startswith("@"):
                continue
            name = base
        # Reserved names (_init, _fini, _edata) are the library's own; C++ names (_Z…) are kept.
        if name.startswith("_") and not name.startswith("_Z"):
            continue
        names.append(name)
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--undo-only", action="append", default=[], help="one more function like those of UNDO_ONLY")
    parser.add_argument("libraries", nargs="+")
    args = parser.parse_args()

    libraries = []  # (soname, [functions])
    seen = set()
    for path in args.libraries:
        functions = []
        for name in exported_functions(path):
            if name not in seen:
                seen.add(name)
                functions.append(name)
        libraries.append((soname(path), functions))

    p = f"quillora_lazy_{args.name}"
    undoOnly = UNDO_ONLY | set(args.undo_only)
    symbols = [(lib, name) for lib, (_, names) in enumerate(libraries) for name in names]
    asm = []
    asm.append('".pushsection .data\\n"')
    asm.append('".balign 8\\n"')
    asm.append(f'".globl {p}_table\\n"')
    asm.append(f'".hidden {p}_table\\n"')
    asm.append(f'"{p}_table:\\n"')
    for i, (_, name) in enumerate(symbols):
        asm.append(f'".quad {p}_nothing_to_undo\\n"' if name in undoOnly else f'".quad {p}_thunk_{i}\\n"')
    asm.append('".popsection\\n"')
    asm.append('".pushsection .text\\n"')
    for i, (_, name) in enumerate(symbols):
        asm.append(f'".globl {name}\\n"')
        asm.append(f'".type {name}, @function\\n"')
        asm.append(f'"{name}:\\n"')
        asm.append(f'"  jmp *{p}_table+{8 * i}(%rip)\\n"')
        asm.append(f'".size {name}, .-{name}\\n"')
    asm.append(f'"{p}_nothing_to_undo:\\n"')
    asm.append('"  ret\\n"')
    for i in range(len(symbols)):
        asm.append(f'"{p}_thunk_{i}:\\n"')
        asm.append(f'"  pushq ${i}\\n"')
        asm.append(f'"  jmp {p}_common\\n"')
    # At a thunk the stack holds the caller's return address (rsp = 8 mod 16); with the index and
    # seven registers pushed and 136 bytes for xmm0-7 the call below is 16-byte aligned again.
    asm.append(f'"{p}_common:\\n"')
    for reg in ("rdi", "rsi", "rdx", "rcx", "r8", "r9", "rax"):
        asm.append(f'"  pushq %{reg}\\n"')
    asm.append('"  subq $136, %rsp\\n"')
    for k in range(8):
        asm.append(f'"  movdqu %xmm{k}, {16 * k}(%rsp)\\n"')
    asm.append('"  movq 192(%rsp), %rdi\\n"')
    asm.append(f'"  call {p}_resolve\\n"')
    asm.append('"  movq %rax, %r11\\n"')
    for k in range(8):
        asm.append(f'"  movdqu {16 * k}(%rsp), %xmm{k}\\n"')
    asm.append('"  addq $136, %rsp\\n"')
    for reg in ("rax", "r9", "r8", "rcx", "rdx", "rsi", "rdi"):
        asm.append(f'"  popq %{reg}\\n"')
    asm.append('"  addq $8, %rsp\\n"')
    asm.append('"  jmp *%r11\\n"')
    asm.append('".popsection\\n"')

    count = len(symbols)
    c = []
    c.append(f"/* Generated by cmake/lazy_stubs.py for {', '.join(s for s, _ in libraries)}: do not edit. */")
    c.append("#include <dlfcn.h>\n#include <pthread.h>\n#include <stdio.h>\n#include <stdlib.h>\n")
    c.append(f"static const char* const {p}_libraries[] = {{{', '.join(chr(34) + s + chr(34) for s, _ in libraries)}}};")
    c.append(f"static const unsigned short {p}_owner[{count}] = {{{', '.join(str(lib) for lib, _ in symbols)}}};")
    c.append(f"static const char* const {p}_names[{count}] = {{")
    c.extend(f'  "{name}",' for _, name in symbols)
    c.append("};")
    c.append(f"extern __attribute__((visibility(\"hidden\"))) void* {p}_table[{count}];")
    c.append(f"static unsigned char {p}_found[{count}];")
    c.append(f"static pthread_once_t {p}_once = PTHREAD_ONCE_INIT;")
    c.append(f"""
static void {p}_load(void) {{
    void* handles[{len(libraries)}];
    for (unsigned k = 0; k < {len(libraries)}; ++k) {{
        handles[k] = dlopen({p}_libraries[k], RTLD_LAZY | RTLD_GLOBAL);
        if (!handles[k]) {{
            fprintf(stderr, "quillora: cannot load %s: %s\\n", {p}_libraries[k], dlerror());
            abort();
        }}
    }}
    for (unsigned i = 0; i < {count}; ++i) {{
        void* address = dlsym(handles[{p}_owner[i]], {p}_names[i]);
        if (address) {{
            __atomic_store_n(&{p}_found[i], 1, __ATOMIC_RELEASE);
            __atomic_store_n(&{p}_table[i], address, __ATOMIC_RELEASE);
        }}
    }}
}}

/* Called by a thunk on the first call of function `i`; returns where to jump. */
__attribute__((visibility("hidden"), used)) void* {p}_resolve(long i) {{
    pthread_once(&{p}_once, {p}_load);
    if (!__atomic_load_n(&{p}_found[i], __ATOMIC_ACQUIRE)) {{
        fprintf(stderr, "quillora: %s is missing from %s\\n", {p}_names[i], {p}_libraries[{p}_owner[i]]);
        abort();
    }}
    return __atomic_load_n(&{p}_table[i], __ATOMIC_ACQUIRE);
}}

""")
    c.append("__asm__(")
    c.extend("  " + line for line in asm)
    c.append(");")
    with open(args.out, "w") as f:
        f.write("\n".join(c) + "\n")


if __name__ == "__main__":
    main()
