# libFuzzer targets: fuzz/fuzz_<name>.cc, seed corpus in fuzz/corpus/<name>/ and, for a target
# with a seed program fuzz/seeds/seeds_<name>.cc, the seeds that program writes at fuzz time.
# Included by the top-level CMakeLists.txt with clang++ and FLOWSIFT_SANITIZE=OFF; the flags come from here.
file(GLOB FUZZ_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cc)
foreach(src ${FUZZ_SRC})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE flowsift_cli)
endforeach()

# Seed programs build their captures with the tests' own builders, gzip ones with zlib.
find_package(ZLIB REQUIRED)
file(GLOB SEED_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/seeds/seeds_*.cc)
foreach(src ${SEED_SRC})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src} ${PROJECT_SOURCE_DIR}/tests/support/fixtures.cc
                 ${PROJECT_SOURCE_DIR}/tests/support/dns_builder.cc)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE FLOWSIFT_BINARY="" FLOWSIFT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             FLOWSIFT_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  target_link_libraries(${name} PRIVATE flowsift_cli ZLIB::ZLIB)
endforeach()
