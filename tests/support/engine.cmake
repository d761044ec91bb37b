# The real container engine with the test images, a scripted fake engine, and a
# proxy in front of the real one that can be frozen.
add_library(ombrel_test_engine STATIC ${CMAKE_CURRENT_LIST_DIR}/engine_fixture.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_proxy.cpp)
target_include_directories(ombrel_test_engine PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ombrel_test_engine PUBLIC ombrel_executor GTest::gtest PkgConfig::CPP_HTTPLIB Threads::Threads)
