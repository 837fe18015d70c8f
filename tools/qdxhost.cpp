// qdxhost: drives libqdxdsc.so the way a host debugger does, by loading it with dlopen.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void usage() {
  std::fprintf(stderr, "usage: qdxhost [--library PATH]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string library = QDX_DEFAULT_LIBRARY;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
      library = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "qdxhost: %s\n", dlerror());
    return 1;
  }
  std::printf("qdxhost: loaded %s\n", library.c_str());
  dlclose(handle);
  return 0;
}
