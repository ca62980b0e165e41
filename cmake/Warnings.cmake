# Warnings for the program's own targets.
function(brivane_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /utf-8)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
    endif()
endfunction()

# A static library made of every .cpp file in the calling folder.
function(brivane_library name)
    cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT WIN32)
        # Windows-only pieces are compile-checked separately with the MinGW cross compiler.
        list(FILTER sources EXCLUDE REGEX "(/windows_[^/]*|_win)\\.cpp$")
    endif()
    if(NOT sources)
        # A folder that holds only headers so far.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
        return()
    endif()
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(${name} STATIC ${sources} ${headers})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    brivane_warnings(${name})
endfunction()

# One GoogleTest executable per *_test.cpp file of the calling folder, named
# <prefix>_<file stem>; the folder's other .cpp files are helpers compiled into each of them.
# Every test case is registered with CTest on its own.
function(brivane_test prefix)
    cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER helpers EXCLUDE REGEX "_test\\.cpp$")
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    foreach(test_file ${tests})
        get_filename_component(stem ${test_file} NAME_WE)
        string(REGEX REPLACE "_test$" "" stem ${stem})
        set(name ${prefix}_${stem})
        add_executable(${name} ${test_file} ${helpers})
        target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
        target_compile_definitions(${name} PRIVATE
            BRIVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            BRIVANE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
        brivane_warnings(${name})
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    endforeach()
endfunction()
