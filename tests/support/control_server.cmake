# A control server speaking the runner stream, for component tests and later the dev server.
add_library(ombrel_test_control_server STATIC ${CMAKE_CURRENT_LIST_DIR}/control_server.cpp)
target_include_directories(ombrel_test_control_server PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ombrel_test_control_server PUBLIC ombrel_proto)
