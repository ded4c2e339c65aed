find_package(GTest REQUIRED)
# The tests make their gzip fixtures with zlib, a compressor independent of the program's inflater.
find_package(ZLIB REQUIRED)
include(GoogleTest)

# The real captures beside the repository; the tests that read them skip themselves without it.
set(FLOWSIFT_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" CACHE PATH "Folder holding the shared captures/")

# Shared test-side helpers (pcap writer, message builders) live in tests/support.
file(GLOB SUPPORT_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/support/*.cc)
add_library(flowsift_test_support STATIC ${SUPPORT_SRC})
target_include_directories(flowsift_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(flowsift_test_support PUBLIC flowsift_cli GTest::gtest ZLIB::ZLIB)
target_compile_definitions(flowsift_test_support PUBLIC
  FLOWSIFT_BINARY="$<TARGET_FILE:flowsift>"
  FLOWSIFT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  FLOWSIFT_SHARED_DIR="${FLOWSIFT_SHARED_DIR}")

# The test sources that read the shared captures form a program of their own, whose tests carry
# the label "shared" (as do the shell checks below): `make test` names them and leaves them out
# when the folder is absent.
set(SHARED_TEST_SRC
  ${CMAKE_CURRENT_LIST_DIR}/capture/shared_captures_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/commons/quic_captures_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/e2e/corpus_test.cc)

# One test program per source directory, and the shared one. NO_PRETTY_VALUES: the test names
# are the parameterized tests' own names, without their parameters' printed values.
foreach(dir base capture commons core cli e2e shared)
  if(dir STREQUAL "shared")
    set(TEST_SRC ${SHARED_TEST_SRC})
  else()
    file(GLOB TEST_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${dir}/*_test.cc)
    list(REMOVE_ITEM TEST_SRC ${SHARED_TEST_SRC})
  endif()
  if(TEST_SRC)
    add_executable(tests_${dir} ${TEST_SRC})
    target_link_libraries(tests_${dir} PRIVATE flowsift_test_support GTest::gtest_main)
    add_dependencies(tests_${dir} flowsift)
    set(properties TIMEOUT 600)
    if(dir STREQUAL "shared")
      list(APPEND properties LABELS shared)
    endif()
    gtest_discover_tests(tests_${dir} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${properties})
  endif()
endforeach()

# Shell checks against independent readers over the shared captures; they skip themselves when
# a tool is missing.
file(GLOB SCRIPT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/scripts/*.sh)
foreach(script ${SCRIPT_TESTS})
  get_filename_component(name ${script} NAME_WE)
  add_test(NAME script_${name} COMMAND bash ${script} $<TARGET_FILE:flowsift> ${FLOWSIFT_SHARED_DIR}/captures)
  set_tests_properties(script_${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200 LABELS shared)
endforeach()

# Helper programs that the shell checks run from the build's tests/ directory.
file(GLOB TOOL_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tools/*.cc)
foreach(src ${TOOL_SRC})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE flowsift_cli ZLIB::ZLIB)
endforeach()
