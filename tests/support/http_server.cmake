# GLOBAL: other targets (the development server) link cpp-httplib through this target too.
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
add_library(ombrel_test_http_server STATIC ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp)
target_include_directories(ombrel_test_http_server PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ombrel_test_http_server PUBLIC PkgConfig::CPP_HTTPLIB Threads::Threads)
