# Build variants and the helpers every folder uses to add plug-ins, tests,
# benchmarks and fuzzers.

include(GoogleTest)
include(GNUInstallDirs)

# For tests whose process loads the time-series transport (every gateway with
# a cloud block loads all transports): LeakSanitizer's tracer crashed at exit
# on a bogus dynamic-TLS range of the websocket library's threads; not
# intercepting __tls_get_addr avoids it.
set(VT_WEBSOCKET_ASAN_OPTIONS "ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0")

set(VT_PLUGIN_DIR ${CMAKE_BINARY_DIR}/plugins)
set(VT_TEST_PLUGIN_ROOT ${CMAKE_BINARY_DIR}/test-plugins)
set(VT_FUZZ_SECONDS 60 CACHE STRING "Seconds each fuzzer runs under ctest")
# The slow-disk shim of test-support (slow_sync_shim.c), for tests to preload.
set(VT_SLOW_SYNC_SHIM ${CMAKE_BINARY_DIR}/test-support/libvt_slow_sync_shim.so)

# Installed plug-in directories, relative to the install prefix. Block plug-ins
# go exactly to lib/vt_ext_lib (whatever the library directory), so that a /usr
# prefix gives the gateway's default block directory /usr/lib/vt_ext_lib.
set(VT_INSTALL_BLOCK_DIR lib/vt_ext_lib)
set(VT_INSTALL_TRANSPORT_DIR lib/zeb_ext_lib)

# vt_install_rpath(<out> <dir>): an $ORIGIN-relative run path from the installed
# directory <dir> (relative to the prefix) to the installed shared libraries.
function(vt_install_rpath out dir)
  file(RELATIVE_PATH rel /prefix/${dir} /prefix/${CMAKE_INSTALL_LIBDIR})
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

if(VT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VT_FUZZ needs clang (CXX=clang++)")
  endif()
  # Everything is instrumented for coverage; only the harnesses link the fuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VT_SANITIZE)
  add_compile_options(-fsanitize=${VT_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VT_SANITIZE})
  if(VT_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

add_compile_options(-Wall -Wextra)

# True when tests carrying `labels` belong in this build variant: the
# thread-sanitizer variant only builds and runs the tests labelled "threads".
function(vt_variant_wants_tests out labels)
  set(wanted TRUE)
  if(VT_FUZZ OR NOT VT_TESTS)
    set(wanted FALSE)
  elseif(VT_SANITIZE STREQUAL "thread" AND NOT "threads" IN_LIST labels)
    set(wanted FALSE)
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# A plug-in: MODULE library named exactly <name>.so in the plug-in dir,
# linked to the library whose interface it implements (`sdk`), and installed
# to <install_dir>.
function(vt_add_plugin_module name sdk install_dir)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${sdk} ${P_LIBS})
  vt_install_rpath(rpath ${install_dir})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${VT_PLUGIN_DIR}
                                           INSTALL_RPATH "${rpath}")
  install(TARGETS ${name} LIBRARY DESTINATION ${install_dir} COMPONENT runtime)
endfunction()

# vt_add_block_plugin(<name> SOURCES ... [LIBS ...])
function(vt_add_block_plugin name)
  vt_add_plugin_module(${name} vantrel ${VT_INSTALL_BLOCK_DIR} ${ARGN})
endfunction()

# vt_add_transport_plugin(<name> SOURCES ... [LIBS ...])
function(vt_add_transport_plugin name)
  vt_add_plugin_module(${name} zeb ${VT_INSTALL_TRANSPORT_DIR} ${ARGN})
endfunction()

# vt_add_test_plugin(<name> DIR <subdir> SOURCES ... [OUTPUT_NAME n] [LIBS ...] [DEFINITIONS ...])
# A plug-in used only by tests, written to test-plugins/<subdir> so that each
# test can point a loader at exactly the libraries it wants.
function(vt_add_test_plugin name)
  cmake_parse_arguments(P "" "DIR;OUTPUT_NAME" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(VT_FUZZ OR NOT VT_TESTS)
    return()
  endif()
  add_library(${name} MODULE ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_compile_definitions(${name} PRIVATE ${P_DEFINITIONS})
  if(NOT P_OUTPUT_NAME)
    set(P_OUTPUT_NAME ${name})
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${P_OUTPUT_NAME}
                        LIBRARY_OUTPUT_DIRECTORY ${VT_TEST_PLUGIN_ROOT}/${P_DIR})
endfunction()

# vt_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [DEPENDS ...]
#              [ENVIRONMENT ...] [WORKING_DIRECTORY dir] [TIMEOUT s])
# A GoogleTest executable whose cases are discovered when ctest runs.
function(vt_add_gtest name)
  cmake_parse_arguments(T "" "WORKING_DIRECTORY;TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS;ENVIRONMENT"
                        ${ARGN})
  vt_variant_wants_tests(wanted "${T_LABELS}")
  if(NOT wanted)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock Threads::Threads ${T_LIBS})
  target_compile_definitions(
    ${name} PRIVATE VT_BUILD_DIR="${CMAKE_BINARY_DIR}" VT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                    VT_PLUGIN_DIR="${VT_PLUGIN_DIR}" VT_TEST_PLUGIN_ROOT="${VT_TEST_PLUGIN_ROOT}")
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
                       PROPERTIES TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests flattens list values given in PROPERTIES (a second
  # label became a property name; an empty ENVIRONMENT swallowed TIMEOUT), so
  # labels and environment are set by a script that ctest runs after discovery.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${script} "foreach(test IN LISTS ${name}_TESTS)\n"
                       "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${T_LABELS}\"\n"
                       "                       ENVIRONMENT \"${T_ENVIRONMENT}\")\n"
                       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# vt_add_benchmark(<name> SOURCES ... [LIBS ...])
# Benchmarks are built in the plain variant only and run by scripts/bench.
function(vt_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(VT_FUZZ OR VT_SANITIZE OR NOT VT_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark Threads::Threads ${B_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# vt_add_fuzzer(<name> SOURCES ... [LIBS ...] CORPUS <dir>)
# A libFuzzer harness; ctest runs it for VT_FUZZ_SECONDS over a scratch copy
# of its seed corpus.
function(vt_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT VT_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${F_CORPUS}
                   -DWORK=${work} -DSECONDS=${VT_FUZZ_SECONDS} -P
                   ${CMAKE_SOURCE_DIR}/cmake/RunFuzzer.cmake)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
