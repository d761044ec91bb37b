# Scoped environment variables and temporary directories for tests (header only).
add_library(ombrel_test_env INTERFACE)
target_include_directories(ombrel_test_env INTERFACE ${PROJECT_SOURCE_DIR}/tests)
