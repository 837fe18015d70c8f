"""A Python host that loads the library through ctypes and leaves it loaded at exit.

    python3 ctypes_host.py LIBRARY session     init_interface, commands, close_interface
    python3 ctypes_host.py LIBRARY no-close    the same without close_interface

The interpreter frees the callback thunks before the C exit handlers run, so the library must
not call them once the program has ended. Exit code 3: a result was wrong."""
import ctypes
import sys

LOG = ctypes.CFUNCTYPE(ctypes.c_uint8, ctypes.c_char_p)
PUT = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p)
GET = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_void_p)
SHARED_RECORD_SIZE = 1206
NEW_CONFIGURATION = 5


class HostRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("log", LOG), ("value_4", ctypes.c_void_p), ("put", PUT), ("get", GET),
        ("value_16", ctypes.c_void_p), ("unused_20", ctypes.c_void_p),
        ("connect", ctypes.c_void_p), ("value_28", ctypes.c_void_p),
        ("exchange", ctypes.c_void_p), ("unused_36", ctypes.c_void_p * 5),
        ("shared", ctypes.c_void_p),
    ]


def main():
    library, mode = sys.argv[1], sys.argv[2]
    lib = ctypes.CDLL(library)
    lines = []
    log = LOG(lambda line: lines.append(line) or 1)
    put = PUT(lambda section, key, value: None)
    get = GET(lambda section, key, size, buffer: None)
    shared = ctypes.create_string_buffer(SHARED_RECORD_SIZE)
    record = HostRecord(log=log, put=put, get=get, shared=ctypes.addressof(shared))
    lib.init_interface(ctypes.byref(record))
    if lib.get_target_state() != NEW_CONFIGURATION:
        sys.exit(3)
    if lib.execute_command(b"VER") != 0 or not any(b"QDXDSC" in line for line in lines):
        sys.exit(3)
    if mode == "session":
        lib.close_interface()
    # The record, the thunks and the library object stay referenced until the interpreter ends.
    main.keep = (lib, record, log, put, get, shared)


main()
