# Builds the clang + libFuzzer + ASan/UBSan tree once (kept in FUZZ_DIR and
# rebuilt incrementally), then fuzzes the state restore for SECONDS seconds.
# Fails on a crash, a sanitizer report or a failed invariant.
set(bin "${FUZZ_DIR}/build")
set(fuzzer "${bin}/tests/fuzz/brevonix_state_fuzzer")

if(NOT EXISTS "${bin}/build.ninja")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${bin}" -G Ninja
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
      -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
      -DBREVONIX_SANITIZE=ON -DBREVONIX_FUZZ_BUILD=ON
      -DBREVONIX_DEPS=${DEPS} -DBREVONIX_SHARED=${SHARED}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE "${bin}/build.ninja")
    message(FATAL_ERROR "configuring the fuzz tree failed")
  endif()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build "${bin}" --target brevonix_state_fuzzer -j2
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the state fuzzer failed")
endif()

# Seeds come from the fuzzer itself (a state written by the processor plus
# malformed variants); the corpus grows across runs.
set(corpus "${FUZZ_DIR}/corpus")
file(MAKE_DIRECTORY "${corpus}" "${FUZZ_DIR}/artifacts")
set(ENV{BREVONIX_FUZZ_SEEDS} "${corpus}")
set(ENV{ASAN_OPTIONS} "detect_leaks=1:abort_on_error=1")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
# A fixed seed makes the test suite's run repeatable from a fresh corpus.
# Inputs may grow past the largest state the restore accepts (64 KB), so the
# fuzzer reaches both the size bound and deeply nested text below it.
execute_process(COMMAND "${fuzzer}" -seed=1 -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -max_len=131072
    -artifact_prefix=${FUZZ_DIR}/artifacts/ "${corpus}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "stat::[a-z_]+: +[0-9]+" stats "${err}")
foreach(line IN LISTS stats)
  message(STATUS "${line}")
endforeach()
if(NOT status EQUAL 0 OR err MATCHES "ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:|state fuzzer:")
  message("${err}")
  message(FATAL_ERROR "the state fuzzer failed (status ${status})")
endif()
