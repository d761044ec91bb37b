# The list of settings variables comes from the settings tables themselves.
add_library(ombrel_test_settings_env INTERFACE)
target_include_directories(ombrel_test_settings_env INTERFACE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ombrel_test_settings_env INTERFACE ombrel_config ombrel_code_config)
