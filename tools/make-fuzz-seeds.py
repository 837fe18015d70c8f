#!/usr/bin/env python3
"""Remakes the seed files of the fuzz corpora (fuzz/corpus/<target>/seed-*) and the command-word
dictionary (fuzz/dictionaries/command_line.dict).

The file formats' seeds come from real tools: a tiny C program built by gcc and clang (x86-64,
i386, big-endian PowerPC; DWARF 2-4, 32- and 64-bit, -O0 and -O2), its sections cut out for the
DWARF targets, its image as S-record and Intel HEX files from objcopy and srec_cat; IEEE-695
modules from the tests' encoder (built as qdx_ieee695_seeds in the fuzz build), update images from
the update image tool (qdx_update_image) over the S-record files. Beside them, files whose lengths
and offsets lead back or overlap, which the loaders refuse and a fuzzer hardly makes: IEEE-695
blocks whose lengths wrap (from the encoder), ELF files with section headers 0 bytes apart and
segments sharing bytes, a second unit's line program inside the first. The other seeds are laid out
here after each target's input format, from what the tests use: command lines, expressions over
the fixture database, settings, store files, and pod and device answers.

Usage: tools/make-fuzz-seeds.py [--build DIR]   (DIR: the fuzz build, default build/fuzz)
Needs gcc (with -m32), clang, ld.lld, objcopy and srec_cat; a tool that is missing leaves its
seeds out. Old seed files are replaced; what the fuzz runs merged in stays.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")

TINY_C = r"""
struct point { int x, y; };
struct point origin = {1, 2};
static unsigned char table[8] = {1, 2, 3, 4, 5, 6, 7, 8};
int counter;

static int scale(int v, int k) {
  int r = v;
  for (int i = 0; i < k; ++i) r += table[i & 7] * v;
  return r;
}

int sum(const struct point* p, int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total += scale(p[i].x, i) - p[i].y;
  return total;
}

void _start(void) {
  counter = sum(&origin, 1);
  for (;;) {
  }
}
"""

COMMON = ["-ffreestanding", "-nostdlib", "-static", "-no-pie", "-fno-asynchronous-unwind-tables",
          "-fno-stack-protector", "-w", "-Wl,--build-id=none", "-Wl,-z,max-page-size=16"]
GNU_LD = ["-Wl,-z,noseparate-code"]
LLD = ["--target=powerpc-linux-gnu", "-fuse-ld=lld"]
LLD64 = ["--target=powerpc64-linux-gnu", "-fuse-ld=lld"]
# name, compiler, flags
BUILDS = [
    ("gcc-x64-O0-dwarf4", "gcc", GNU_LD + ["-O0", "-gdwarf-4"]),
    ("gcc-x64-O2-dwarf2", "gcc", GNU_LD + ["-O2", "-gdwarf-2"]),
    ("gcc-i386-O2-dwarf4", "gcc", GNU_LD + ["-m32", "-O2", "-gdwarf-4"]),
    ("gcc-x64-O1-dwarf64", "gcc", GNU_LD + ["-O1", "-gdwarf-4", "-gdwarf64"]),
    ("clang-ppc32-O1-dwarf3", "clang", LLD + ["-O1", "-gdwarf-3"]),
    ("clang-ppc64-O2-dwarf4", "clang", LLD64 + ["-O2", "-gdwarf-4"]),
]


# Any machine's sections, for the container seeds.
OBJCOPY = "llvm-objcopy" if shutil.which("llvm-objcopy") else "objcopy"


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def have(tool):
    return shutil.which(tool) is not None


class Corpus:
    def __init__(self):
        self.written = {}

    def put(self, target, name, data):
        folder = os.path.join(CORPUS, target)
        if target not in self.written:
            os.makedirs(folder, exist_ok=True)
            for old in os.listdir(folder):
                if old.startswith("seed-"):
                    os.remove(os.path.join(folder, old))
            # A merge names the inputs it keeps by their contents; a seed kept so is not added
            # again.
            self.present = {open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}
            self.written[target] = 0
        if isinstance(data, str):
            data = data.encode("latin-1")
        if data in self.present:
            return
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)
        self.written[target] += 1


# ---- ELF files ----------------------------------------------------------------------------


class Elf:
    def __init__(self, data):
        self.data = data
        self.wide = data[4] == 2
        self.big = data[5] == 2
        e = ">" if self.big else "<"
        self.e = e
        if self.wide:
            (self.phoff, self.shoff) = struct.unpack_from(e + "QQ", data, 32)
            fields = struct.unpack_from(e + "HHHHHH", data, 52)
        else:
            (self.phoff, self.shoff) = struct.unpack_from(e + "II", data, 28)
            fields = struct.unpack_from(e + "HHHHHH", data, 40)
        (self.ehsize, self.phentsize, self.phnum, self.shentsize, self.shnum, self.shstrndx) = fields
        self.sections = [self.section_header(i) for i in range(self.shnum)]
        names = self.sections[self.shstrndx]
        for s in self.sections:
            end = data.index(b"\0", names["offset"] + s["name_offset"])
            s["name"] = data[names["offset"] + s["name_offset"]:end].decode()

    def section_header(self, i):
        at = self.shoff + i * self.shentsize
        if self.wide:
            name, kind, flags, addr, offset, size = struct.unpack_from(self.e + "IIQQQQ", self.data, at)
        else:
            name, kind, flags, addr, offset, size = struct.unpack_from(self.e + "IIIIII", self.data, at)
        return {"name_offset": name, "kind": kind, "offset": offset, "size": size, "at": at}

    def with_section_entry_size(self, size):
        """The file with e_shentsize changed: below a header's size, the headers overlap."""
        out = bytearray(self.data)
        struct.pack_into(self.e + "H", out, 58 if self.wide else 46, size)
        return bytes(out)

    def with_segments_sharing_bytes(self):
        """The file with every PT_LOAD segment but the first moved onto the first one's bytes;
        None when it has only one."""
        out = bytearray(self.data)
        fmt = self.e + ("Q" if self.wide else "I")
        field = 8 if self.wide else 4
        loads = [self.phoff + i * self.phentsize for i in range(self.phnum)
                 if struct.unpack_from(self.e + "I", self.data, self.phoff + i * self.phentsize)[0] == 1]
        if len(loads) < 2:
            return None
        (first,) = struct.unpack_from(fmt, self.data, loads[0] + field)
        for at in loads[1:]:
            struct.pack_into(fmt, out, at + field, first)
        return bytes(out)

    def section(self, name):
        for s in self.sections:
            if s["name"] == name and s["kind"] != 8:  # SHT_NOBITS has no bytes
                return self.data[s["offset"]:s["offset"] + s["size"]]
        return b""

    def tables_behind_header(self):
        """The fuzz_elf_container input: the flag byte and the table counts, then the program and
        section headers right behind the header the target writes, the rest moved up behind
        them; None when the file has more tables than that input can name."""
        if self.phnum < 1 or self.phnum > 8 or self.shnum > 15 or self.shstrndx > 15:
            return None
        phsize = self.phnum * self.phentsize
        shsize = self.shnum * self.shentsize
        body_start = self.ehsize + phsize
        if self.phoff != self.ehsize or self.shoff < body_start:
            return None
        body = self.data[body_start:self.shoff]

        def moved(offset):
            return offset + shsize if offset >= body_start else offset

        fmt = self.e + ("Q" if self.wide else "I")

        def moved_table(start, size, count, entsize, field):
            # Each entry's file offset (at `field` within it) follows the body's move.
            table = bytearray(self.data[start:start + size])
            for i in range(count):
                (offset,) = struct.unpack_from(fmt, table, i * entsize + field)
                struct.pack_into(fmt, table, i * entsize + field, moved(offset))
            return table

        phdrs = moved_table(self.phoff, phsize, self.phnum, self.phentsize, 8 if self.wide else 4)
        shdrs = moved_table(self.shoff, shsize, self.shnum, self.shentsize, 24 if self.wide else 16)
        flags = (1 if self.wide else 0) | (2 if self.big else 0)
        head = bytes([flags, self.phnum - 1, self.shnum, self.shstrndx])
        return head + bytes(phdrs) + bytes(shdrs) + body


def le16(n):
    return struct.pack("<H", min(n, 0xFFFF))


def dwarf_seeds(corpus, name, elf):
    abbrev, info = elf.section(".debug_abbrev"), elf.section(".debug_info")
    order = 1 if elf.big else 0
    strings, loc = elf.section(".debug_str"), elf.section(".debug_loc")
    corpus.put("dwarf_units", name, bytes([order]) + le16(len(abbrev)) + le16(len(strings)) +
               abbrev + strings + info)
    if loc:
        corpus.put("location_lists", name, bytes([order]) + le16(len(abbrev)) + le16(len(loc)) +
                   abbrev + loc + info)
        corpus.put("dwarf_expression", name + "-loc",
                   bytes([order | (2 << 1)]) + b"\x00\x10\x00\x00" + loc)
    line = elf.section(".debug_line")
    if line:
        # The second unit's program: the first one again, and one beginning inside it.
        corpus.put("line_program", name, bytes([order | (2 if elf.wide else 0), 0]) + line)
        corpus.put("line_program", name + "-inside-the-first", bytes([order | (2 if elf.wide else 0), 2]) + line)
    frame = elf.section(".debug_frame")
    if frame:
        # Address sizes by the flag's bits 1-2: 4, 8, 2, 3.
        corpus.put("call_frames", name, bytes([order | ((1 if elf.wide else 0) << 1)]) + frame)


def image_seeds(corpus, name, path, tmp):
    # Named from the build folder: the header record holds the name.
    srec = name + ".s19"
    run(["objcopy", "-O", "srec", os.path.basename(path), srec], cwd=tmp)
    corpus.put("srec_loader", name + "-objcopy.s19", open(os.path.join(tmp, srec), "rb").read())
    ihex = os.path.join(tmp, name + ".hex")
    run(["objcopy", "-O", "ihex", path, ihex])
    corpus.put("intel_hex_loader", name + "-objcopy.hex", open(ihex, "rb").read()[1:])


def srec_cat_seeds(corpus, path, tmp):
    text = os.path.join(tmp, "text.bin")
    run(["objcopy", "-O", "binary", "--only-section=.text", path, text])
    out = os.path.join(tmp, "out")
    made = []
    for length, records in [(2, "S1"), (3, "S2"), (4, "S3")]:
        path = os.path.join(tmp, "srec_cat-%s.s19" % records)
        run(["srec_cat", text, "-binary", "-offset", "0x100", "-o", path, "-motorola",
             "-address-length=%d" % length])
        corpus.put("srec_loader", os.path.basename(path), open(path, "rb").read())
        made.append(path)
    # The system's own space headers before the records of program and data memory.
    run(["srec_cat", text, "-binary", "-crop", "0", "0x20", "-offset", "0x40", "-o", out,
         "-motorola", "-address-length=2", "-disable=header"])
    body = open(out, "rb").read()
    corpus.put("srec_loader", "program-and-data.s19",
               b"S00C0000000050524F4752414DDB\n" + body + b"S0090000000044415441DC\n" + body)
    # Linear addresses (types 04 and 05), and segments (02 and 03) across a 64 KiB boundary.
    for length, name in [(4, "linear"), (3, "segments")]:
        run(["srec_cat", text, "-binary", "-offset", "0xFFC0", "-o", out, "-Intel",
             "-address-length=%d" % length, "-Execution_Start_Address", "0xFFC5"])
        corpus.put("intel_hex_loader", "srec_cat-%s.hex" % name, open(out, "rb").read()[1:])
    return made


def update_image_seeds(corpus, build, srec_files, tmp):
    """Images made by the update image tool (built as qdx_update_image in the fuzz build) from
    S-record files: plain, in the format's own alphabet, and keyed."""
    tool = os.path.join(build, "tools", "qdx_update_image")
    if not os.path.exists(tool):
        print("%s missing: build the fuzz build first; update image seeds left out" % tool)
        return
    for srec, options, name in [(srec_files[0], [], "plain-S1"), (srec_files[1], ["--alternative"], "alternative-S2"),
                                (srec_files[2], ["--keyed"], "keyed-S3")]:
        out = os.path.join(tmp, name + ".img")
        run([tool] + options + [srec, out])
        corpus.put("update_image", name, open(out, "rb").read())


def elf_seeds(corpus, build, tmp):
    source = os.path.join(tmp, "tiny.c")
    with open(source, "w") as f:
        f.write(TINY_C)
    image_made = False
    for name, compiler, flags in BUILDS:
        if not have(compiler) or (compiler == "clang" and not have("ld.lld")):
            continue
        path = os.path.join(tmp, name + ".elf")
        try:
            # The build folder is a temporary one: the files name a fixed one in its place.
            run([compiler] + COMMON + flags + ["-fdebug-prefix-map=%s=/src" % tmp, "-o", path,
                                               source])
        except subprocess.CalledProcessError as failure:
            print("%s: not built (%s)" % (name, failure.stderr.decode().strip()[:200]))
            continue
        data = open(path, "rb").read()
        corpus.put("elf_file", name, data[4:])
        elf = Elf(data)
        # Tables read over one another and bytes delivered twice, which the loader refuses.
        corpus.put("elf_file", name + "-section-headers-0-apart", elf.with_section_entry_size(0)[4:])
        shared = elf.with_segments_sharing_bytes()
        if shared is not None:
            corpus.put("elf_file", name + "-segments-sharing-bytes", shared[4:])
        dwarf_seeds(corpus, name, elf)
        # Without the sections the loader never reads, the tables fit the container's input.
        small = os.path.join(tmp, name + "-small.elf")
        run([OBJCOPY, "--remove-section=.comment", "--remove-section=.debug_aranges",
             "--remove-section=.debug_ranges", "--remove-section=.debug_rnglists",
             "--remove-section=.note.GNU-stack", path, small])
        tables = Elf(open(small, "rb").read()).tables_behind_header()
        if tables is not None:
            corpus.put("elf_container", name, tables)
        # The GNU tools read the x86 files; images of the others add nothing.
        if have("objcopy") and elf.data[18] in (3, 62):
            image_seeds(corpus, name, path, tmp)
            if not image_made and have("srec_cat") and not elf.big:
                update_image_seeds(corpus, build, srec_cat_seeds(corpus, path, tmp), tmp)
                image_made = True


# ---- Seeds laid out after the targets' inputs ------------------------------------------------


def map_file(files, records, header=0x1A):
    """The bytes behind the map file's signature, as the tests' map writer lays them out."""
    out = bytearray([header, 0x12, 0x34, len(files)])
    for n in files:
        out += n.encode() + b"\0"
    for address, file, line, name in records:
        out += struct.pack("<I", address) + bytes([file]) + struct.pack(">H", line)
        out += name.encode() + b"\0"
    return bytes(out)


def text_seeds(corpus):
    corpus.put("map_file", "two-files", map_file(
        ["C:/SRC/MAIN.C", "C:\\SRC\\UTIL.C"],
        [(0x100, 1, 12, "main"), (0x102, 1, 13, ""), (0x80, 2, 7, "helper"), (0x200, 0, 0, "counter")]))
    corpus.put("imagecraft_loader", "program",
               "DIR D:\\lib\\\nFILE main.c\nSTRUCT 4 pair\nFIELD 0 a I\nFIELD 2 b pS[pair]\n"
               "STRUCTEND\nDEFGLOBAL head 2000 pS[pair]\nDEFGLOBAL table 2004 A[20:2:5]I\n"
               "DEFSTATIC raw 2020 A[4]C\nFUNC main 100\nBLOCK 10 100\nDEFLOCAL i -2 I\n"
               "DEFLOCAL pr -4 S[pair]\nLINE 11 104\nLINE 12 10A\nBLOCKEND 13 110\nFUNCEND 120\n"
               "FILE util.c\nUNION 2 word\nFIELD 0 w I\nFIELD 0 c A[2]C\nUNIONEND\n"
               "FUNC helper 200\nLINE 5 200\nDEFLOCAL d -8 D\nFUNCEND 208\n"
               "DEFGLOBAL deep 2030 ppA[8:4]s\nDEFGLOBAL fp 202A pf\n")
    # Records that end the run where they stand, and nesting the walks read as the format does;
    # functions left open have every later one read the rest of the file again.
    corpus.put("imagecraft_loader", "odd-records",
               "FILE a.c\nDEFGLOBAL g 10 I\nDEFGLOBAL bad 1G0 I\nLINE x12 100\nDEFGLOBAL z 20 A[4:2:0]I\n")
    corpus.put("imagecraft_loader", "nested",
               "FILE a.c\nFUNC f 10\nLINE 1 12\nFUNC g 20\nSTRUCT 4 s\nFIELD 0 a I\nUNION 2 u\n"
               "FIELD 0 b C\nUNIONEND\nSTRUCTEND\nFUNCEND 30\n")
    corpus.put("imagecraft_loader", "functions-left-open",
               "FILE a.c\n" + "".join("FUNC f%d 10\nSTRUCT 2 s\nFIELD 0 p pI\n" % i for i in range(60)) +
               "STRUCTEND\nFUNCEND 20\n")
    for i, line in enumerate(["VER", "REG", "DUMP.W X:100 20", "MM.B P:200 12 34 56 .",
                              "FILL.W X:0 10 FFFF", "BR main 3", "STEPFOR 5 ; a comment",
                              "DASM 0 8", "SYMBOL counter 1234", "REM x y z", "LOAD C:\\app.elf"]):
        corpus.put("command_line", "line-%02d" % i, line)
    for i, text in enumerate(["1+2", "$FF*3", "%1010^@17", "-80000000/-1", "0x10&7", "12Q/0",
                              "10T-!5", "g+4", "ps", "7 % 2", "41H"]):
        corpus.put("eval_command", "expression-%02d" % i, text)
    for i, text in enumerate(["s.arr[1]", "ps->next->c", "*p", "&g", "t", "s.i", "(*ps).c",
                              "q", "s.arr[2]+1", "empty_s", "au"]):
        corpus.put("symbol_expression", "expression-%02d" % i, text)
    corpus.put("connection_settings", "defaults",
               "0\n0\n1\n0\n24\n0\n0\n22\n22\n14\n0\n1000\n21\nUSB 1\n0\n10.0.0.5\n0\n1\n18\n100\n"
               "100\n100\n100\n56F8013\n0\n192.168.1.2\n")
    corpus.put("user_store", "ports",
               "[Software\\Tarvosk\\Parallel Port]\nvirtuallpt1=0x378\nVirtualLpt4=632\n"
               "[Software\\Tarvosk\\Ethernet IP]\nvirtualip1=10.0.0.5\nvirtualip2=bad address\n")
    corpus.put("hbx_replies", "device-info", b"\x00TVK,0,A,B,1,2,C,D,Rev. E")
    corpus.put("hbx_replies", "device-info-short", b"\x03TVK,14,Name")


def answers(*items):
    """Answers of a stand-in library: each a status byte and its data behind a length byte."""
    out = bytearray()
    for status, data in items:
        out += bytes([len(data) + 1, status]) + data
    return bytes(out)


def chunks(*items):
    out = bytearray()
    for data in items:
        out += bytes([len(data)]) + data
    return bytes(out)


# Link operations (fuzz/link_driving.h): 1 reads interface memory, 3 a word, 5 asks HS_GOOD,
# 6 begins the identification, 7 sends an extended command with its op's count of bytes.
READ_MEMORY, READ_WORD, GOOD, IDENTIFY, BATCH = 1, 3, 5, 6, 7


def link_seeds(corpus):
    ops = bytes([READ_MEMORY, READ_WORD, GOOD])
    for kind, name in [(0, "stream"), (1, "packets")]:
        corpus.put("link_replies", name, bytes([kind, len(ops)]) + ops +
                   chunks(b"\xEE\x34\x12", b"\xEE\x00\x07"))
    corpus.put("link_replies", "hbx", bytes([2, len(ops)]) + ops + chunks(b"\x34\x12\xEE", b"\xEE"))
    ok = (0, b"")
    frame = b"\x99\x66\x00\x03\xEE\x34\x12"
    header = b"\xB1" + bytes(11) + b"\x00\x00\x00\x03" + bytes(16) + b"\xEE\x34\x12"
    for pod, reply in [(0, frame), (1, frame), (2, frame), (3, header)]:
        corpus.put("usb_pod", "pod%d" % (pod + 1), bytes([pod, len(ops)]) + ops +
                   answers(ok, (0, reply), ok, (0, reply)))
    # Long replies: the head, then four more transfers, or the rest in one.
    long_reply = b"\x88\xA5\x01\x00\xEE\x34\x12"
    corpus.put("usb_pod", "pod1-long", bytes([0, 1, READ_MEMORY]) +
               answers(ok, (0, long_reply), ok, ok, ok, ok))
    corpus.put("usb_pod", "pod2-long", bytes([1, 1, READ_MEMORY]) + answers(ok, (0, long_reply), ok))
    corpus.put("usb_pod", "identification", bytes([4 | 1, 1, GOOD]) +
               answers(ok, (0, b"\x99\x66\x00\x18TVK,USB-QM-DSC,FUZZPOD2,1")))
    listing = [(0, b"\x01\x00\x00\x00"), (0, b"TKNOTSUPPORTED01"), (0, b"TVK USB pod")]
    opened = [ok, ok, ok]
    corpus.put("ftdi_stream", "read-memory", bytes([1, READ_MEMORY]) + answers(
        *listing, *opened, ok, (0, b"\x03\x00\x00\x00"), (0, b"\xEE\x34\x12")))
    corpus.put("ftdi_stream", "no-pod", bytes([0]) + answers((0, b"\x00\x00\x00\x00")))
    circuit = [ok, (1, b""), (1, b""), ok, (0, bytes([1, 2, 3, 5, 0, 0, 0, 0]))]
    opened = [ok, ok, (0, bytes([1, 2, 3, 5, 0, 0, 0, 0]))]
    corpus.put("osbdm_relay", "batch", bytes([1, BATCH]) + answers(
        *circuit, *opened, (0, b"\x02\xAA\xBB")))
    corpus.put("osbdm_relay", "wrong-architecture", bytes([0]) + answers(
        *circuit[:4], (0, bytes([1, 2, 3, 2, 1, 0, 0, 0]))))

    # The update's readers (fuzz/fuzz_update_replies.cpp): the head byte's low three bits choose
    # the reader, the next four the framework's section (1 on), its top bit the byte-stream pod;
    # every answer an acknowledged run of words or a status byte.
    for reader, name, words in [(0, "max2-clear", 12), (1, "max2-scrambled", 12), (2, "max10", 8)]:
        for stream in (0, 0x80):
            corpus.put("update_replies", "%s%s" % (name, "-stream" if stream else ""),
                       bytes([stream | reader]) + chunks(*[b"\xEE" + bytes(2 * words)] * 6))
    corpus.put("update_replies", "interface-bytes", bytes([3]) + chunks(b"\xEE" + b"2.05" * 4))
    corpus.put("update_replies", "versions", bytes([4]) + chunks(b"\xEE2.05", b"\xEE1.10"))
    corpus.put("update_replies", "pld-version", bytes([5]) + chunks(b"\xEE1\x00", b"\xEE23"))
    for section in (1, 5):
        corpus.put("update_replies", "framework-section%d" % section,
                   bytes([(section - 1) << 3 | 6]) + chunks(*[b"\xEE\x00"] * 6))


def expression_seeds(corpus):
    # DW_OP_fbreg -20; DW_OP_addr; DW_OP_reg5; DW_OP_breg7 +8; constants and arithmetic with a
    # branch; DW_OP_call_frame_cfa; pieces.
    for i, expr in enumerate([b"\x91\x6c", b"\x03\x00\x10\x00\x00", b"\x55", b"\x77\x08",
                              b"\x31\x32\x22\x30\x29\x28\x01\x00\x31", b"\x9c",
                              b"\x50\x93\x02\x51\x93\x02"]):
        corpus.put("dwarf_expression", "expression-%02d" % i, bytes([2 << 1]) + b"\x00\x10\x00\x00" + expr)


def ieee695_seeds(corpus, build, tmp):
    writer = os.path.join(build, "fuzz", "qdx_ieee695_seeds")
    if not os.path.exists(writer):
        print("%s missing: build the fuzz build first; IEEE-695 seeds left out" % writer)
        return
    out = os.path.join(tmp, "ieee695")
    os.makedirs(out)
    run([writer, out])
    for name in sorted(os.listdir(out)):
        corpus.put("ieee695_loader", name, open(os.path.join(out, name), "rb").read())


def command_dictionary():
    """Every word of the two command tables, typed as users type them, and the line's marks."""
    tables = open(os.path.join(ROOT, "src", "commands", "command_tables.cpp")).read()
    words = sorted(set(re.findall(r'^\s+"_?([A-Z0-9_.!?]+) +[0-9]+"', tables, re.MULTILINE)))
    marks = [";", ".", "=", "^", "$", "%", "@", "!", "0x", ".B", ".W", ".L", "P:", "X:", " "]
    with open(os.path.join(ROOT, "fuzz", "dictionaries", "command_line.dict"), "w") as f:
        f.write("# Written by tools/make-fuzz-seeds.py from the command tables; do not edit.\n")
        for w in words + marks:
            f.write('"%s"\n' % w)
    return len(words)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "fuzz"),
                        help="the fuzz build (for the IEEE-695 encoder and the update image "
                        "tool); default build/fuzz")
    args = parser.parse_args()
    corpus = Corpus()
    with tempfile.TemporaryDirectory() as tmp:
        elf_seeds(corpus, args.build, tmp)
        ieee695_seeds(corpus, args.build, tmp)
    text_seeds(corpus)
    link_seeds(corpus)
    expression_seeds(corpus)
    print("command_line.dict    %d command words" % command_dictionary())
    for target in sorted(corpus.written):
        print("%-20s %d seeds" % (target, corpus.written[target]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
