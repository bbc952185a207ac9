# One library per directory: every *.cc in the directory except *_test.cc.
# Tests beside the code (*_test.cc) build into one GoogleTest program per
# directory; each test case runs as its own CTest test, so process-wide state
# starts fresh for every case.  Tests that run real daemons (*daemon_test.cc)
# build into a second program whose cases carry the CTest label
# "multidaemon", so they can be run alone (ctest -L multidaemon).
# Library files that stay out of the unity batches (ROQ_LIB_UNITY): each
# has file-local names (helpers, state, constants in an unnamed namespace)
# that another file of its library also defines.
set(ROQ_UNITY_ALONE
    base/roq/conf/hostedit.cc
    base/roq/conf/hostentry.cc
    base/roq/conf/hostlookup.cc
    base/roq/conf/hostsect.cc
    base/roq/conf/libshared.cc
    base/roq/conf/remoteclus.cc
    base/roq/core/udpcodes.cc
    base/roq/core/udpdispatch.cc
    base/roq/core/udpdrops.cc
    base/roq/core/udpflood.cc
    base/roq/core/udphold.cc
    base/roq/core/udpsender.cc
    base/roq/load/election.cc
    base/roq/load/esroq.cc
    base/roq/load/loadsample.cc
    base/roq/load/loadvector.cc
    base/roq/load/masterann.cc
    base/roq/load/masterreg.cc
    base/roq/load/perfdata.cc
    base/roq/load/readload.cc
    base/roq/load/simplugin.cc
    base/roq/place/legacysel.cc
    base/roq/place/splitsect.cc
    base/roq/place/tcleval.cc
    base/roq/place/tcltrim.cc
    base/roq/place/usage.cc
    base/roq/serve/permcheck.cc
    base/roq/serve/reply.cc
    msg/callroqudp.cc
    msg/hostentcache.cc
    msg/records_shared.cc
    msg/signals.cc
    msg/xdrext.cc
    nt/jobcntl.cc
    nt/jobobj.cc
    platform/loadread.cc
    util/confline.cc
    util/getconf.cc
    util/logthread.cc
    util/sizeunit_text.cc
    wmc/invsnap.cc
    wmc/provcall.cc
    wmc/provcheck.cc
    wmc/provreg.cc
    wmc/provrun.cc
    wmc/wmcconf.cc
    wmc/wmcrec.cc
    CACHE INTERNAL "")

function(roq_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/testsupport/*.cc)
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cc$")
  file(GLOB _daemonTests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*daemon_test.cc)
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testsupport/*.cc)
  if(_daemonTests)
    list(REMOVE_ITEM _tests ${_daemonTests})
  endif()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    if(ROQ_LIB_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ROQ_LIB_UNITY})
      foreach(_src IN LISTS _srcs)
        file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_src})
        if(_rel IN_LIST ROQ_UNITY_ALONE)
          set_source_files_properties(${_src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(ROQ_TEST_UNITY AND _support)
    # The support files declare what the daemon's own headers and the name
    # layer's both name (two things called virtualHostName, say): they
    # cannot share a batch with the tests, nor with each other.
    set_source_files_properties(${_support} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(ROQ_TESTS AND _tests)
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} roq_testsupport
                          GTest::gtest GTest::gtest_main Threads::Threads)
    roq_test_program(${name}_test)
    roq_test_own_network(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120
                         ENVIRONMENT "ROQ_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
  # Each file of daemon tests is a program of its own, named after the file
  # (control_daemon_test.cc: ${name}_control_daemon_test): they mostly wait
  # on the daemons they start, so the test run runs them side by side, and
  # none of them grows to a large part of its time limit.  The directory's
  # test support is compiled once for all of them.  The programs' names are
  # left in ${name}_DAEMON_TESTS (a variable of the directory and a global
  # property), the support's target (if any) in ${name}_DAEMON_SUPPORT, for
  # the directory to add to.
  set(_daemonPrograms "")
  set(_daemonSupport "")
  if(ROQ_TESTS AND _daemonTests)
    if(_support)
      set(_daemonSupport ${name}_daemon_support)
      add_library(${_daemonSupport} OBJECT ${_support})
      target_link_libraries(${_daemonSupport} PRIVATE ${name} ${ARG_TEST_DEPS} roq_testsupport
                            GTest::gtest)
      roq_test_program(${_daemonSupport})
    endif()
    foreach(_file IN LISTS _daemonTests)
      get_filename_component(_stem ${_file} NAME_WE)
      if(_stem STREQUAL "daemon_test")
        set(_prog ${name}_daemon_test)
      else()
        set(_prog ${name}_${_stem})
      endif()
      add_executable(${_prog} ${_file})
      target_link_libraries(${_prog} PRIVATE ${_daemonSupport} ${name} ${ARG_TEST_DEPS}
                            roq_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
      roq_test_program(${_prog})
      roq_test_own_network(${_prog})
      gtest_discover_tests(${_prog} DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 120 LABELS multidaemon
                           ENVIRONMENT "ROQ_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
      list(APPEND _daemonPrograms ${_prog})
    endforeach()
  endif()
  set(${name}_DAEMON_TESTS ${_daemonPrograms} PARENT_SCOPE)
  set_property(GLOBAL PROPERTY ${name}_DAEMON_TESTS ${_daemonPrograms})
  set(${name}_DAEMON_SUPPORT ${_daemonSupport} PARENT_SCOPE)
endfunction()

# The compile options of every GoogleTest program's own files: see
# roq_test_program.
function(roq_test_compile_options target)
  if(ROQ_SANITIZE)
    # The test programs' own files only drive the code under test, which
    # keeps both sanitizers; undefined-behaviour checks in the drivers were
    # two fifths of what compiling them cost.  AddressSanitizer stays.
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined,float-cast-overflow)
  endif()
  if(ROQ_TEST_COMPILE_OPTIONS)
    separate_arguments(_opts UNIX_COMMAND "${ROQ_TEST_COMPILE_OPTIONS}")
    target_compile_options(${target} PRIVATE ${_opts})
  endif()
  if(ROQ_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ROQ_TEST_UNITY})
    # A fixture in a file's anonymous namespace is the base of its tests;
    # inside a batch that file is no longer the main file, which is all
    # this warning is about.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# GoogleTest's header precompiled once for every test program (see
# ROQ_TEST_PCH), by a target of its own compiled with the programs' options.
# One copy per program was some ninety megabytes each under the sanitizers,
# two thirds of what a CI build wrote to disk.
if(ROQ_TESTS AND ROQ_TEST_PCH)
  file(WRITE ${PROJECT_BINARY_DIR}/roq_test_pch.cc "")
  add_library(roq_test_pch OBJECT ${PROJECT_BINARY_DIR}/roq_test_pch.cc)
  target_link_libraries(roq_test_pch PRIVATE GTest::gtest)
  roq_test_compile_options(roq_test_pch)
  target_precompile_headers(roq_test_pch PRIVATE <gtest/gtest.h>)
endif()

# What every GoogleTest program gets.  It is linked at a fixed address: a
# position-independent test program under the sanitizers carries over a
# million relative relocations, and applying them was a third of each test
# process's start, while CTest starts one process per test case.  Its
# precompiled header: see ROQ_TEST_PCH; its own files' options:
# ROQ_TEST_COMPILE_OPTIONS.
function(roq_test_program target)
  target_link_options(${target} PRIVATE -no-pie)
  roq_test_compile_options(${target})
  if(ROQ_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM roq_test_pch)
  endif()
endfunction()

# A test program runs in a network namespace of its own, with loopback alone
# (tests/support/privatenet.cc): nothing it or the daemons it starts send
# leaves the machine.  The namespace is made by a static initialiser, which
# stays alone in its file, out of the unity batches.
function(roq_test_own_network target)
  set(_src ${PROJECT_SOURCE_DIR}/tests/support/privatenet.cc)
  target_sources(${target} PRIVATE ${_src})
  set_source_files_properties(${_src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
