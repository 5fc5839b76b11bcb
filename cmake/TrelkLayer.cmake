# trelk_layer(<target> DIRS <folders...> [DEPS <lower layers...>] [LIBS <external libs...>])
# Builds the .cpp files directly in each folder (not below it: a subfolder can belong to another
# layer) into one static library. A layer without sources yet defines no target, and dependencies
# on such layers are skipped, so the tree builds while layers are added one by one.
function(trelk_layer target)
  cmake_parse_arguments(L "" "" "DIRS;DEPS;LIBS" ${ARGN})
  # The layer graph as the include check reads it: "layer:dir,dir,...:dep,dep,...".
  string(REPLACE ";" "," dirs_text "${L_DIRS}")
  string(REPLACE ";" "," deps_text "${L_DEPS}")
  set_property(GLOBAL APPEND PROPERTY TRELK_LAYER_GRAPH "${target}:${dirs_text}:${deps_text}")
  set(sources)
  foreach(dir ${L_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/trelk>)
  # trelk_client is trelk::client, in the build (add_subdirectory) as in the installed package.
  string(REGEX REPLACE "^trelk_" "" short ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${short})
  add_library(trelk::${short} ALIAS ${target})
  set_property(GLOBAL APPEND PROPERTY TRELK_LAYERS ${target})
  foreach(dep ${L_DEPS})
    if(TARGET ${dep})
      target_link_libraries(${target} PUBLIC ${dep})
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${L_LIBS})
endfunction()

# trelk_include_check()
# Writes the layer graph and adds a CTest that checks every quoted include of product code
# against it: a file may include its own layer and the layers it depends on, nothing else.
function(trelk_include_check)
  get_property(graph GLOBAL PROPERTY TRELK_LAYER_GRAPH)
  string(REPLACE ";" "\n" graph_text "${graph}")
  file(WRITE ${PROJECT_BINARY_DIR}/layer_graph.txt "${graph_text}\n")
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME IncludeGraph.QuotedIncludesFollowTheLayers
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-includes.py
                   ${PROJECT_BINARY_DIR}/layer_graph.txt ${PROJECT_SOURCE_DIR})
endfunction()

# trelk_test_suite(<name> DIRS <test folders...> LIBS <targets...>)
# One GoogleTest executable for the *_test.cpp files of the given folders, discovered by CTest;
# each case gets the labels tests/test_labels.txt gives its name.
function(trelk_test_suite name)
  cmake_parse_arguments(T "" "" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(dir ${T_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*_test.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  set(libs)
  foreach(lib ${T_LIBS})
    if(TARGET ${lib})
      list(APPEND libs ${lib})
    endif()
  endforeach()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE trelk_test_support ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # Labels per case from tests/test_labels.txt, read by CTest after the discovered cases (so an
  # edit of the list needs no new configure).
  set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_script}"
    "set(TRELK_LABEL_TESTS \"\${${name}_TESTS}\")\n"
    "set(TRELK_LABEL_FILE \"${PROJECT_SOURCE_DIR}/tests/test_labels.txt\")\n"
    "include(\"${PROJECT_SOURCE_DIR}/cmake/TrelkTestLabels.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()
