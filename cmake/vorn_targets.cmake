# vorn_add_library(NAME DIRS dir... DEPS target...)
# A static library made of every .cpp in the given folders and their subfolders
# (re-globbed on each build).
function(vorn_add_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d ${ARG_DIRS})
    file(GLOB_RECURSE dsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${dsrcs})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/lib)
    target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/lib)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vorn_add_program(NAME)
# A program made of every .cpp of the folder NAME beside the calling CMakeLists.txt, linked
# against the framework, built into a folder of its own (beside its own vorn.env). Includes are
# rooted at lib/ and at the calling folder.
function(vorn_add_program name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PRIVATE vorn_framework)
endfunction()

# vorn_add_gtest(NAME DIR dir DEPS target... [PROPERTIES name value...])
# One test program made of every *_test.cpp in the folder; each test case is a CTest test
# labelled with the program's name (`ctest -L '^NAME$'` runs one program's tests), with the
# further test PROPERTIES given.
function(vorn_add_gtest name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/lib ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name} ${ARG_PROPERTIES})
endfunction()
