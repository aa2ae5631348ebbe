# Test-pattern rendering per 1080p frame against a bare memset of the frame.
orvik_add_bench(test_pattern_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pattern_bench.cpp
  LIBS orvik_test_pattern)
