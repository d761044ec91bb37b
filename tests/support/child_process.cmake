# A program as a child process: spawn, signals, exit and log waits.
add_library(ombrel_test_child_process STATIC ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp)
target_include_directories(ombrel_test_child_process PUBLIC ${PROJECT_SOURCE_DIR}/tests)
