# Build helpers shared by every folder.
#
#   kyx_library(NAME <target> SOURCES ... [DEPS ...] [IN_SERVICE])
#     One static library per folder. IN_SERVICE links it whole into
#     libkyxService.so.
#   kyx_test(NAME <exe> SOURCES ... [DEPS ...] [ENV VAR=value ...] [LABELS ...]
#            [SPIN_OFF_TOO])
#     A GoogleTest program; each TEST becomes one CTest test (with the labels).
#     SPIN_OFF_TOO runs every test a second time as "spin_off.<test>", with
#     the waits' spinning turned off (KYX_TEST_SPIN_MICROSECONDS=0, which the
#     test support writes into the test's own registry roots).
#   kyx_bench(NAME <exe> SOURCES ... [DEPS ...])
#     A Google Benchmark program (not run by the test suite).
#   kyx_fuzzer(NAME <exe> SOURCES ... [DEPS ...] [CORPUS dir] [SECONDS n])
#     A libFuzzer target, built and run (bounded) only in the KYX_FUZZ build.

set(KYX_WARNINGS -Wall -Wextra -Werror)

if(KYX_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KYX_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KYX_SANITIZER STREQUAL "")
  message(FATAL_ERROR "KYX_SANITIZER must be empty, 'address' or 'thread'")
endif()

if(KYX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KYX_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Name the sanitizer in tests that must know (for example to skip a
# fork-heavy case under TSan).
if(KYX_SANITIZER)
  add_compile_definitions(KYX_SANITIZER_${KYX_SANITIZER}=1)
endif()

set_property(GLOBAL PROPERTY KYX_SERVICE_LIBS "")

function(kyx_library)
  cmake_parse_arguments(ARG "IN_SERVICE" "NAME" "SOURCES;DEPS;PUBLIC_INCLUDE" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${KYX_WARNINGS})
  # Folders include each other as "platform/event.h", "lib/misc/dynbuf.h".
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(ARG_IN_SERVICE)
    set_property(GLOBAL APPEND PROPERTY KYX_SERVICE_LIBS ${ARG_NAME})
  endif()
endfunction()

function(kyx_test)
  cmake_parse_arguments(ARG "SPIN_OFF_TOO" "NAME;TIMEOUT" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  if(KYX_FUZZ)
    # The fuzzing build runs only fuzzers; the target still exists (unbuilt)
    # so that a folder's target_* calls on it keep working.
    add_executable(${ARG_NAME} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${KYX_WARNINGS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  # The interpreter of the Python peers (lib/misc/testing/python_peer.h).
  target_compile_definitions(${ARG_NAME} PRIVATE KYX_PYTHON3="${Python3_EXECUTABLE}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_ENV)
    # A test's environment reaches both the discovery run and every test
    # through a small wrapper: CTest's ENVIRONMENT list does not survive
    # gtest_discover_tests with more than one entry. Values must not hold '.
    set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_env.sh)
    set(script "#!/bin/sh\n")
    foreach(entry IN LISTS ARG_ENV)
      string(APPEND script "export '${entry}'\n")
    endforeach()
    string(APPEND script "exec \"$@\"\n")
    # GENERATE, so that values may name targets ($<TARGET_FILE:...>).
    file(GENERATE OUTPUT ${wrapper} CONTENT "${script}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    set_target_properties(${ARG_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${wrapper})
  endif()
  set(label_properties "")
  if(ARG_LABELS)
    set(label_properties LABELS "${ARG_LABELS}")
    # The impaired-link bed is served by the test's own process and its tests
    # measure delay and rate through it: they run alone, so that other tests'
    # load on the machine does not count as the bed's.
    if("netns" IN_LIST ARG_LABELS)
      list(APPEND label_properties RUN_SERIAL TRUE)
    endif()
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${label_properties})
  if(ARG_SPIN_OFF_TOO)
    gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_PREFIX "spin_off."
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${label_properties}
                                    ENVIRONMENT "KYX_TEST_SPIN_MICROSECONDS=0")
  endif()
endfunction()

function(kyx_bench)
  if(KYX_FUZZ OR NOT KYX_BENCH OR KYX_SANITIZER)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${KYX_WARNINGS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# The fuzzing build builds only `kyx_fuzzers` (every fuzzer and what it needs).
if(KYX_FUZZ)
  add_custom_target(kyx_fuzzers)
endif()

function(kyx_fuzzer)
  if(NOT KYX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  add_dependencies(kyx_fuzzers ${ARG_NAME})
  target_compile_options(${ARG_NAME} PRIVATE ${KYX_WARNINGS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} Threads::Threads)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 60)
  endif()
  set(corpus_args "")
  if(ARG_CORPUS)
    # libFuzzer writes new inputs into the first corpus folder: give it a
    # scratch copy so the repository's seeds stay as committed.
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_corpus)
    # '|' keeps the two folders one argument through add_test.
    set(corpus_args "${work}|${ARG_CORPUS}")
  endif()
  add_test(NAME ${ARG_NAME}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${ARG_NAME}> -DSECONDS=${ARG_SECONDS}
                   "-DCORPUS=${corpus_args}" -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzer.cmake)
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 600)
endfunction()

# libkyxService.so: the folders' static libraries linked whole, exporting only
# the names listed in include/kyxService.map.
function(kyx_assemble_service_library)
  get_property(libs GLOBAL PROPERTY KYX_SERVICE_LIBS)
  add_library(kyxService SHARED ${PROJECT_SOURCE_DIR}/cmake/service_library.cc)
  # Every object of the folders' archives goes in, referenced or not: the
  # exports live in them. The plain link of the same targets afterwards brings
  # their own dependencies (libtirpc, snappy, ...) in the right order.
  set(whole "")
  foreach(lib IN LISTS libs)
    list(APPEND whole $<TARGET_FILE:${lib}>)
  endforeach()
  if(whole)
    target_link_options(kyxService PRIVATE LINKER:--whole-archive ${whole} LINKER:--no-whole-archive)
    add_dependencies(kyxService ${libs})
  endif()
  target_link_libraries(kyxService PRIVATE ${libs})
  target_link_options(kyxService PRIVATE
                      -Wl,--version-script=${PROJECT_SOURCE_DIR}/include/kyxService.map)
  # A sanitizer runtime is linked into the executable, not the library, so
  # only the plain build can insist that the library resolves everything.
  if(NOT KYX_SANITIZER AND NOT KYX_FUZZ)
    target_link_options(kyxService PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(kyxService PROPERTIES LINK_DEPENDS
                        ${PROJECT_SOURCE_DIR}/include/kyxService.map)
endfunction()
