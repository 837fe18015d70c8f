/* A small host in C89, linked against the installed library as a host author's program would be
 * (-lqdxdsc), run on the simulated bench (tools/with-simulated-pod.sh): a session with the
 * simulated pod, checked against what the header promises. Prints each failed check; exit code 0
 * when every check held, 1 when one did not. */
#include <stdio.h>
#include <string.h>

#include "qdxdsc/qdxdsc.h"

static qdx_host_shared_record shared;
static qdx_host_callback_record record;
static char last_line[512];
static int failures = 0;

static uint8_t QDX_CDECL host_log(const char* text) {
  if (strlen(text) < sizeof last_line) strcpy(last_line, text);
  return 1;
}

static void check(int held, const char* what) {
  if (held) return;
  printf("FAIL: %s\n", what);
  ++failures;
}

int main(void) {
  char expected[64];
  char state_text[64];
  uint16_t word = 0;
  uint8_t bytes[4] = {0, 0, 0, 0};
  int32_t done = 0;
  int32_t status = -1;

  memset(&record, 0, sizeof record);
  record.host_log_fn = host_log;
  record.shared_record = &shared;
  check(init_interface(&record) == 1, "init_interface reaches the simulated core");
  check(shared.error_flag == 0, "no error flag after a good start-up");
  check(shared.architecture_code == 8, "init_interface writes the architecture code");

  check(get_target_state() == 5, "the start-up queues state 5");
  check(get_state_string(state_text, sizeof state_text) == 1 &&
            strcmp(state_text, "MCU Device Selection has been changed.") == 0,
        "state 5 has its text");

  /* The library's own words for its version, against the header's. */
  sprintf(expected, "UTVK QDXDSC       %d.%02d.%02d.\n", QDXDSC_VERSION_MAJOR, QDXDSC_VERSION_MINOR,
          QDXDSC_VERSION_PATCH);
  check(execute_command("VER") != -1 && strcmp(last_line, expected) == 0,
        "VER names the header's version as a status line");
  check(execute_command("NOSUCHWORD") == -1, "a word in no table is not run");

  /* Word addresses in data space, each word high byte first in byte buffers. */
  check(write_data_word(0x100, 0x1234) == QDX_MEM_DONE, "write_data_word");
  check(read_data_word(0x100, &word) == QDX_MEM_DONE && word == 0x1234, "read_data_word");
  check(read_bytes(0x100, bytes, 2, &done) == QDX_MEM_DONE && done == 2 && bytes[0] == 0x12 &&
            bytes[1] == 0x34,
        "read_bytes gives the word high byte first");
  check(read_bytes(0x100, bytes, 3, &done) == QDX_MEM_BAD_COUNT && mem_result() == 5,
        "an odd count is refused and kept");
  write_32bit_value(QDX_SPACE_DATA, 0x102, 0xCAFE0042ul, &status);
  check(status == 0 && read_16bit_value(QDX_SPACE_DATA, 0x103, &status) == 0xCAFE && status == 0,
        "a 32-bit value's high half is the word at address + 1");
  /* The highest address counts as a byte's: a word's second half must lie below it. */
  check(read_data_word(0xFFFFFE, &word) != QDX_MEM_ABOVE_MAX_ADDRESS &&
            read_data_word(0xFFFFFF, &word) == QDX_MEM_ABOVE_MAX_ADDRESS,
        "a word at 0xFFFFFF lies above the highest address");

  close_interface();
  return failures == 0 ? 0 : 1;
}
