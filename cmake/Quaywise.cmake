# One static library per source folder; the sources are globbed so that adding a file
# to a folder needs no edit here.
#
# Layers: a library sees only its own folder and the folders of the libraries it depends
# on (DEPS, transitively). Its include root is a folder of the build that holds links to
# exactly those source folders, so an #include of a higher or unrelated folder does not
# compile. scripts/check-layers.sh checks the same order on the text of the sources.
function(qw_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;NOT_UNITY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${ex}$")
  endforeach()
  add_library(qw_${name} STATIC ${sources})
  if(QW_UNITY_SOURCES)
    set_target_properties(qw_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    foreach(file ${ARG_NOT_UNITY})
      set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${name}/${file}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()

  set(visible ${name})
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^qw_(.+)$")
      get_property(below GLOBAL PROPERTY QW_VISIBLE_FOLDERS_${CMAKE_MATCH_1})
      list(APPEND visible ${below})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY QW_VISIBLE_FOLDERS_${name} ${visible})

  set(root ${PROJECT_BINARY_DIR}/include-roots/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(folder ${visible})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(qw_${name} PUBLIC ${root})
  target_link_libraries(qw_${name} PUBLIC ${ARG_DEPS})
endfunction()

# One GoogleTest binary per test folder. Tests may include any folder.
function(qw_test_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  # The test framework's headers cost more than most test files: compiled a few files at a
  # time, a clean build of the tests takes far less.
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The source folder is compiled in: a list in ENVIRONMENT does not survive test discovery.
  target_compile_definitions(test_${name} PRIVATE QW_SOURCE_DIR_PATH="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QW_BINARY_DIR=${PROJECT_BINARY_DIR}"
    ${ARG_PROPERTIES})
endfunction()
