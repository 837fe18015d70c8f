#!/usr/bin/env bash
# Runs libFuzzer targets at length from their corpora (fuzz/corpus/<name>) with their
# dictionaries (fuzz/dictionaries/<name>.dict), then merges what they found into the corpora,
# minimised. Stops at the first crash, hang or memory blow-up with its input saved. Prints per
# target the CPU time run and the coverage its corpus reaches (cov and ft of libFuzzer's pass
# over the corpus, comparable between runs whatever the number of processes).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
Usage: tools/fuzz.sh [OPTIONS] [TARGET...]

Runs each TARGET (a name such as srec_loader or fuzz_srec_loader; all targets when none is
given) for the given time with several fuzzing processes, from its corpus in fuzz/corpus and
with its dictionary in fuzz/dictionaries, then merges the corpus with what the run found into a
fresh minimal set reaching every edge (-set_cover_merge -use_counters=0) beside the seeds
(seed-*), which replaces it. The first crash, hang (-timeout) or memory blow-up (-rss_limit_mb)
stops the script: the input lies in the artifacts folder, and the corpus of that target stays
as it was.

Options:
  --time SECONDS    wall time of each target's run (default 60); CPU time is this times --jobs
  --jobs N          fuzzing processes per target (-fork=N; default 1)
  --timeout SECONDS one input running longer is a hang (default 10)
  --rss-limit MB    a process growing beyond this is a memory blow-up (default 2048)
  --build DIR       the fuzz build, configured and built when needed (default build/fuzz)
  --artifacts DIR   where crash, hang and memory inputs and the logs go
                    (default <build>/fuzz-artifacts)
  --no-merge        leave the corpora as they are
  --list            print the targets and exit
  --help            print this and exit
EOF
}

seconds=60
jobs=1
timeout=10
rss_limit=2048
build=build/fuzz
artifacts=
merge=1
list=0
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --rss-limit) rss_limit=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --artifacts) artifacts=$2; shift 2 ;;
    --no-merge) merge=0; shift ;;
    --list) list=1; shift ;;
    --help | -h) usage; exit 0 ;;
    -*) echo "tools/fuzz.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) targets+=("${1#fuzz_}"); shift ;;
  esac
done
for n in "$seconds" "$jobs" "$timeout" "$rss_limit"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "tools/fuzz.sh: $n is not a positive number" >&2; exit 2; }
done
artifacts=${artifacts:-$build/fuzz-artifacts}

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DQDX_SANITIZE=ON -DQDX_FUZZ=ON -DQDX_TESTS=OFF >/dev/null
fi
cmake --build "$build" >/dev/null

all=()
for program in "$build"/fuzz/fuzz_*; do
  [[ -f "$program" && -x "$program" ]] && all+=("$(basename "$program")")
done
all=("${all[@]#fuzz_}")
if [[ $list -eq 1 ]]; then
  printf '%s\n' "${all[@]}"
  exit 0
fi
[[ ${#targets[@]} -gt 0 ]] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ -x "$build/fuzz/fuzz_$t" ]] || { echo "tools/fuzz.sh: no target $t (--list names them)" >&2; exit 2; }
done

mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '%-22s %8s %8s %8s %7s\n' target cpu-s cov ft files
for t in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$t"
  corpus="fuzz/corpus/$t"
  mkdir -p "$corpus" "$artifacts/$t"
  found="$scratch/$t.found"
  mkdir -p "$found"
  dict=()
  [[ -f "fuzz/dictionaries/$t.dict" ]] && dict=("-dict=fuzz/dictionaries/$t.dict")
  log="$artifacts/$t/run.log"
  # New inputs go into the scratch folder; the corpus itself is only read.
  if ! "$program" -fork="$jobs" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 \
      -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss_limit" \
      -artifact_prefix="$artifacts/$t/" "${dict[@]}" "$found" "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "tools/fuzz.sh: $t failed; its input and log are in $artifacts/$t/" >&2
    exit 1
  fi
  if [[ $merge -eq 1 ]]; then
    # The seeds (tools/make-fuzz-seeds.py) stay whatever the merge would choose; it adds the
    # fewest inputs that reach every edge the others reach. Inputs that only run an edge more
    # often are left for the next run to find again: the corpus stays a third of the size.
    merged="$scratch/$t.merged"
    mkdir -p "$merged"
    find "$corpus" -maxdepth 1 -type f -name 'seed-*' -exec cp {} "$merged"/ \;
    "$program" -set_cover_merge=1 -use_counters=0 -timeout="$timeout" -rss_limit_mb="$rss_limit" \
      "$merged" "$corpus" "$found" >"$artifacts/$t/merge.log" 2>&1
    find "$corpus" -maxdepth 1 -type f -delete
    cp "$merged"/* "$corpus"/ 2>/dev/null || true
  fi
  "$program" -runs=0 -timeout="$timeout" -rss_limit_mb="$rss_limit" "$corpus" "$found" \
    >"$artifacts/$t/coverage.log" 2>&1
  last=$(grep -E 'INITED cov: ' "$artifacts/$t/coverage.log" | tail -n 1 || true)
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$last")
  printf '%-22s %8d %8s %8s %7d\n' "$t" $((seconds * jobs)) "${cov:-?}" "${ft:-?}" \
    "$(find "$corpus" -maxdepth 1 -type f | wc -l)"
done
