# Runs one libFuzzer target for a bounded time; fails when it finds a crash.
# The seed is fixed so that every CI run walks the same inputs from the same
# corpus and a failure can be reproduced; set the
# environment variable KYX_FUZZ_SEED to explore from another one.
string(REPLACE "|" ";" corpus "${CORPUS}")
list(LENGTH corpus n)
if(n GREATER 0)
  list(GET corpus 0 work)
  file(MAKE_DIRECTORY ${work})
endif()
set(seed 1)
if(DEFINED ENV{KYX_FUZZ_SEED})
  set(seed $ENV{KYX_FUZZ_SEED})
endif()
execute_process(COMMAND ${FUZZER} -seed=${seed} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
                        -print_final_stats=1 ${corpus}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed with ${rc}")
endif()
