# Runs one libFuzzer target for a bounded time; fails when it finds a crash.
string(REPLACE "|" ";" corpus "${CORPUS}")
list(LENGTH corpus n)
if(n GREATER 0)
  list(GET corpus 0 work)
  file(MAKE_DIRECTORY ${work})
endif()
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
                        -print_final_stats=1 ${corpus}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed with ${rc}")
endif()
