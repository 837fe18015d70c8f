#!/usr/bin/env python3
"""A generated program of about 100k functions and variables and 500k line rows, compiled with
-gdwarf-4, loaded by bench_elf_load, `readelf --debug-dump=info,line` and
`gdb -batch -ex 'info functions xyz'`; prints each one's time and peak memory and the ratios.

usage: bench/elf_load_bench.py BUILD_DIR [WORK_DIR]
"""
import os
import subprocess
import sys
import time

FILES = 40
FUNCTIONS_PER_FILE = 1500   # 60k functions
VARIABLES_PER_FILE = 1000   # 40k variables
STATEMENTS = 4              # lines per function body
REPEAT = 3


def generate(folder):
    sources = []
    for f in range(FILES):
        path = os.path.join(folder, f"unit{f:02d}.c")
        with open(path, "w") as out:
            out.write(f"struct rec{f} {{ int a; short b; char name[8]; }};\n")
            for v in range(VARIABLES_PER_FILE):
                kind = ("int", "long", f"struct rec{f}", "double")[v % 4]
                out.write(f"{kind} var_{f}_{v};\n")
            for n in range(FUNCTIONS_PER_FILE):
                out.write(f"int fn_{f}_{n}(int x, int y)\n{{\n  int t = x + {n};\n")
                for s in range(STATEMENTS - 2):
                    out.write(f"  t = t * {s + 3} + y;\n")
                out.write(f"  var_{f}_{(n * 4) % VARIABLES_PER_FILE} = t;\n  return t;\n}}\n")
        sources.append(path)
    with open(os.path.join(folder, "main.c"), "w") as out:
        out.write("int main(void) { return 0; }\n")
    sources.append(os.path.join(folder, "main.c"))
    return sources


def measure(command):
    start = time.monotonic()
    with open(os.devnull, "w") as null:
        child = subprocess.Popen(command, stdout=subprocess.PIPE if command[0].endswith("bench_elf_load") else null,
                                 stderr=null)
        output = child.stdout.read().decode()[-200:] if child.stdout else ""
        _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.monotonic() - start
    return elapsed, usage.ru_maxrss, os.waitstatus_to_exitcode(status), output


def main():
    build = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else os.path.join(build, "elf_bench")
    os.makedirs(work, exist_ok=True)
    program = os.path.join(work, "bench_program.elf")
    if not os.path.exists(program):
        sources = generate(work)
        subprocess.check_call(["gcc", "-gdwarf-4", "-O0", "-no-pie", "-fno-asynchronous-unwind-tables",
                               "-o", program] + sources)
    # Counted as a stream: a large parent would lend its size to every child's peak memory.
    rows = 0
    with subprocess.Popen(["objdump", "--dwarf=decodedline", program], stdout=subprocess.PIPE) as dump:
        for _ in dump.stdout:
            rows += 1
    print(f"{program}: {os.path.getsize(program) / 1e6:.1f} MB, about {rows} decoded line rows")
    runs = {
        "ours": [os.path.join(build, "bench", "bench_elf_load"), program],
        "readelf": ["readelf", "--debug-dump=info,line", program],
        "gdb": ["gdb", "-batch", "-nx", "-ex", "info functions xyz", program],
    }
    results = {}
    for name, command in runs.items():
        # The best of a few runs: other work on the machine only ever adds time.
        tries = [measure(command) for _ in range(REPEAT)]
        elapsed = min(t[0] for t in tries)
        peak_kb = max(t[1] for t in tries)
        code, output = tries[-1][2], tries[-1][3]
        results[name] = (elapsed, peak_kb)
        extra = f"  ({output.strip()})" if output else ""
        print(f"{name:8s} {elapsed:7.2f} s  {peak_kb / 1024:8.1f} MB peak  exit {code}{extra}")
    ours = results["ours"]
    for other in ("readelf", "gdb"):
        t, m = results[other]
        print(f"ours / {other}: time {ours[0] / t:.2f}, peak memory {ours[1] / m:.2f}")


if __name__ == "__main__":
    main()
