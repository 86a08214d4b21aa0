# One static library per source folder; the sources are globbed so that adding a file
# to a folder needs no edit here.
function(qw_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${ex}$")
  endforeach()
  add_library(qw_${name} STATIC ${sources})
  target_include_directories(qw_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qw_${name} PUBLIC ${ARG_DEPS})
endfunction()

# One GoogleTest binary per test folder.
function(qw_test_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The source folder is compiled in: a list in ENVIRONMENT does not survive test discovery.
  target_compile_definitions(test_${name} PRIVATE QW_SOURCE_DIR_PATH="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QW_BINARY_DIR=${PROJECT_BINARY_DIR}"
    ${ARG_PROPERTIES})
endfunction()
