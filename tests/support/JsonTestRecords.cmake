# The JSON records of JsonTestRecords.h: header-only and free of the test framework, so the fuzz
# harness and the benchmarks take them as well, also in builds without the tests.
include_guard(GLOBAL)
add_library(nelvo_json_test_records INTERFACE)
target_include_directories(nelvo_json_test_records INTERFACE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(nelvo_json_test_records INTERFACE nelvo_core)
