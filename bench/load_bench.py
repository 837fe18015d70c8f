#!/usr/bin/env python3
"""The whole load of a generated program, as a LOAD command runs it (bench_load: the load driver
with its report, in load modes 2, 1 and 0), beside gdb's symbol read and
`readelf --debug-dump=info,line` of the same file, in one run; prints each one's time and peak
memory and the ratios.

Three programs, each 10 times the one before: about 10k, 100k and 1M functions and variables
with about 50k, 500k and 5M line rows (gcc -gdwarf-4 -O0). Their rows name 2k, 20k and 20k
source files through #line; the debug database holds at most 20000 names, so the largest stays
at that. Every eighth function lies in .text.unlikely, which the linker puts before .text, so
each unit's line program has two sequences and the units' rows arrive out of address order.

The program "cxx" is this repository's own load driver, bench_load, built as C++ with gcc -O2
-gdwarf-4 (and -no-pie, which loads): about 400k symbols, most from inlined copies that name
their origins, in the shape a real program's debug information has. It is only measured when
named.

gdb is measured twice: with -readnow, which reads every unit's symbols, types and line table
in full as our load does, and as it starts by default (its index of names only, built by
several threads; `info functions ^nomatch$` expands no unit). Times, CPU times (user and
system, all threads; the machine may be shared, so CPU time is the steadier figure) and ratios are of whole
processes (our start-up, load and shut-down, which frees the database); the load call alone is
printed beside the counts.

Any other name is the path of a program already built (a real one, such as sqlite3 built from its
amalgamation with gcc -O2 -gdwarf-4 -no-pie), measured as it is.

usage: bench/load_bench.py BUILD_DIR [small|medium|large|cxx|PROGRAM ...] [--work DIR] [--repeat N]
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import time

SCALES = {
    # name: units, functions per unit, variables per unit, source files in all
    "small": (10, 600, 400, 2000),
    "medium": (100, 600, 400, 20000),
    "large": (1000, 600, 400, 20000),
}
STATEMENTS = 3  # lines in a function body besides its return
COLD_EVERY = 8
COMPILE_JOBS = 4


def write_unit(path, unit, functions, variables, files_per_unit, first_file):
    per_file = max(1, functions // files_per_unit)
    with open(path, "w") as out:
        out.write(f"struct rec{unit} {{ int a; short b; char name[8]; }};\n")
        for v in range(variables):
            kind = ("int", "long", f"struct rec{unit}", "double")[v % 4]
            out.write(f"{kind} var_{unit}_{v};\n")
        for n in range(functions):
            if n % per_file == 0:
                number = first_file + (n // per_file) % files_per_unit
                out.write(f'#line 1 "src/dir{number % 97}/file{number}.c"\n')
            cold = '__attribute__((section(".text.unlikely"))) ' if n % COLD_EVERY == 0 else ""
            out.write(f"{cold}int fn_{unit}_{n}(int x, int y)\n{{\n  int t = x + {n};\n")
            for s in range(STATEMENTS - 1):
                out.write(f"  t = t * {s + 3} + y;\n")
            out.write(f"  var_{unit}_{(n * 4) % variables} = (int)t;\n  return t;\n}}\n")


def build_program(folder, scale):
    units, functions, variables, files = SCALES[scale]
    program = os.path.join(folder, f"{scale}.elf")
    if os.path.exists(program):
        return program
    os.makedirs(folder, exist_ok=True)
    # Each unit's own source name and main.c count too.
    files_per_unit = max(1, (files - units - 10) // units)
    objects = []
    commands = []
    for u in range(units):
        source = os.path.join(folder, f"{scale}_unit{u:04d}.c")
        write_unit(source, u, functions, variables, files_per_unit, u * files_per_unit)
        objects.append(source[:-2] + ".o")
        commands.append(["gcc", "-c", "-gdwarf-4", "-O0", "-fno-asynchronous-unwind-tables",
                         "-o", objects[-1], source])
    main = os.path.join(folder, f"{scale}_main.c")
    with open(main, "w") as out:
        out.write("int main(void) { return 0; }\n")
    objects.append(main[:-2] + ".o")
    commands.append(["gcc", "-c", "-gdwarf-4", "-O0", "-o", objects[-1], main])
    with concurrent.futures.ThreadPoolExecutor(COMPILE_JOBS) as pool:
        for done in pool.map(subprocess.run, commands):
            done.check_returncode()
    subprocess.check_call(["gcc", "-no-pie", "-o", program + ".part"] + objects)
    os.rename(program + ".part", program)
    for path in objects + [main] + [c[-1] for c in commands[:-1]]:
        os.remove(path)
    return program


def build_cxx_program(folder):
    program = os.path.join(folder, "cxx.elf")
    if os.path.exists(program):
        return program
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.join(folder, "cxx_build")
    flags = "-O2 -gdwarf-4"
    subprocess.check_call(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                           "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_C_FLAGS_RELEASE={flags}",
                           f"-DCMAKE_CXX_FLAGS_RELEASE={flags}", "-DCMAKE_EXE_LINKER_FLAGS=-no-pie"],
                          stdout=subprocess.DEVNULL)
    subprocess.check_call(["cmake", "--build", build, "--target", "bench_load",
                           "-j", str(COMPILE_JOBS)], stdout=subprocess.DEVNULL)
    shutil.copyfile(os.path.join(build, "bench", "bench_load"), program + ".part")
    os.rename(program + ".part", program)
    return program


def measure(command, keep_output):
    start = time.monotonic()
    with open(os.devnull, "w") as null:
        child = subprocess.Popen(command, stdout=subprocess.PIPE if keep_output else null,
                                 stderr=null)
        output = child.stdout.read().decode() if keep_output else ""
        _, status, usage = os.wait4(child.pid, 0)
    cpu = usage.ru_utime + usage.ru_stime
    return (time.monotonic() - start, usage.ru_maxrss, os.waitstatus_to_exitcode(status), output,
            cpu)


def report_counts(output):
    """The load's report lines, without the detection and closing lines, and the load call's time."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    keep = [l[1:] for l in lines if "records in" in l or "symbols defined" in l or "bytes loaded" in l]
    keep += [l for l in lines if l.startswith("load call")]
    return "; ".join(keep) if keep else (lines[-1] if lines else "")


def bench(build, program, repeat):
    driver = os.path.join(build, "bench", "bench_load")
    runs = {
        "load mode 2": ([driver, program, "2"], True),
        "load mode 1": ([driver, program, "1"], True),
        "load mode 0": ([driver, program, "0"], True),
        "gdb -readnow": (["gdb", "-batch", "-nx", "-readnow", "-ex", "info line main", program], False),
        "gdb": (["gdb", "-batch", "-nx", "-ex", "info functions ^nomatch$", program], False),
        "readelf": (["readelf", "--debug-dump=info,line", program], False),
    }
    results = {}
    for name, (command, keep) in runs.items():
        # The best of a few runs: other work on the machine only ever adds time.
        tries = [measure(command, keep) for _ in range(repeat)]
        elapsed = min(t[0] for t in tries)
        peak_kb = min(t[1] for t in tries)
        cpu = min(t[4] for t in tries)
        code, output = tries[-1][2], tries[-1][3]
        results[name] = (elapsed, peak_kb, cpu)
        counts = f"  {report_counts(output)}" if keep else ""
        print(f"  {name:13s} {elapsed:8.2f} s {cpu:8.2f} s cpu {peak_kb / 1024:9.1f} MB  "
              f"exit {code}{counts}", flush=True)
    for ours in ("load mode 2", "load mode 1"):
        t, m, c = results[ours]
        ratios = ", ".join(f"/ {other}: time {t / results[other][0]:.2f} cpu "
                           f"{c / results[other][2]:.2f} memory {m / results[other][1]:.2f}"
                           for other in ("gdb -readnow", "gdb", "readelf"))
        print(f"  {ours} {ratios}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("scales", nargs="*", default=list(SCALES))
    parser.add_argument("--work", default=None)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "load_bench")
    for scale in args.scales:
        if scale == "cxx":
            program = build_cxx_program(work)
        elif scale in SCALES:
            program = build_program(work, scale)
        elif os.path.isfile(scale):
            program = scale
        else:
            parser.error(f"{scale}: neither a scale, cxx nor a program file")
        rows = 0
        # Counted as a stream: a large parent would lend its size to every child's peak memory.
        with subprocess.Popen(["objdump", "--dwarf=decodedline", program],
                              stdout=subprocess.PIPE) as dump:
            for _ in dump.stdout:
                rows += 1
        print(f"{scale}: {program}, {os.path.getsize(program) / 1e6:.1f} MB, "
              f"about {rows} decoded line rows", flush=True)
        bench(args.build, program, args.repeat)


if __name__ == "__main__":
    main()
