// qdx_sim_remote_bitbang: a simulated chip behind OpenOCD's remote_bitbang protocol.
//   --port N        TCP port on 127.0.0.1 (default 0: a free one)
//   --port-file F   write the port chosen to F once listening
//   --chip NAME     MC56F8013 (default) or MC56F84789
//   --once          exit when the first client disconnects
// After each client it prints "TCK cycles: N", the rising edges of TCK since the start, so a
// benchmark can count what a JTAG tool spent on the chip.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "remote_bitbang.h"

namespace {

qdx::sim::remote_bitbang_server* active_server = nullptr;

void on_signal(int) {
  if (active_server) active_server->stop();
}

int usage() {
  std::fprintf(stderr,
               "usage: qdx_sim_remote_bitbang [--port N] [--port-file FILE] [--chip NAME] "
               "[--once]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  std::string port_file;
  std::string chip_name = "MC56F8013";
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--port" && has_value) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) return usage();
    } else if (a == "--port-file" && has_value) {
      port_file = argv[++i];
    } else if (a == "--chip" && has_value) {
      chip_name = argv[++i];
    } else if (a == "--once") {
      once = true;
    } else {
      return usage();
    }
  }
  auto config = qdx::sim::chip_config_by_name(chip_name);
  if (!config) {
    std::fprintf(stderr, "unknown chip %s\n", chip_name.c_str());
    return 2;
  }
  qdx::sim::chip target(*config);
  qdx::sim::remote_bitbang_server server(target);
  std::string error;
  if (!server.listen(static_cast<std::uint16_t>(port), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  server.on_client_end([&target] {
    std::printf("TCK cycles: %llu\n",
                static_cast<unsigned long long>(target.record().tck_cycles()));
    std::fflush(stdout);
  });
  active_server = &server;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f || std::fprintf(f, "%u\n", server.port()) < 0 || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), port_file.c_str()) != 0) {
      std::fprintf(stderr, "cannot write %s\n", port_file.c_str());
      return 1;
    }
  }
  std::printf("%s listening on 127.0.0.1:%u\n", config->name.c_str(), server.port());
  std::fflush(stdout);
  server.serve(once);
  active_server = nullptr;
  return 0;
}
