# A scripted HTTP(S) server that records what it receives, for the upload tests.
add_library(ombrel_test_http_server STATIC ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp)
target_include_directories(ombrel_test_http_server PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ombrel_test_http_server PUBLIC PkgConfig::CPP_HTTPLIB Threads::Threads)
