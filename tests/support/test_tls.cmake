add_library(ombrel_test_tls STATIC ${CMAKE_CURRENT_LIST_DIR}/test_tls.cpp)
target_include_directories(ombrel_test_tls PUBLIC ${PROJECT_SOURCE_DIR}/tests)
