# A plain HTTP client (libcurl) and a promtool run, for the metrics endpoint's tests.
add_library(ombrel_test_http_fetch STATIC ${CMAKE_CURRENT_LIST_DIR}/http_fetch.cpp)
target_include_directories(ombrel_test_http_fetch PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ombrel_test_http_fetch PUBLIC PkgConfig::CURL ombrel_test_env)
