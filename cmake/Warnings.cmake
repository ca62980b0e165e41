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
# <prefix>_<file stem>; the folder's other .cpp files are helpers, compiled once into the static
# library <prefix>_test_helpers that each of them links.
# Every test case is registered with CTest on its own.
#
# AUDIO and DISPLAY name the file stems (without _test) whose tests use the test audio server or
# the test X display, or ALL: those tests get CTest's RESOURCE_LOCK `audio` / `display`, so that
# `ctest -j` never runs two of them on the same device at once.
function(brivane_test prefix)
    cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS;AUDIO;DISPLAY" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER helpers EXCLUDE REGEX "_test\\.cpp$")
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(definitions BRIVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" BRIVANE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
    set(helper_library "")
    if(helpers)
        set(helper_library ${prefix}_test_helpers)
        add_library(${helper_library} STATIC ${helpers})
        target_link_libraries(${helper_library} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock)
        target_include_directories(${helper_library} PUBLIC ${PROJECT_SOURCE_DIR}/tests)
        target_compile_definitions(${helper_library} PRIVATE ${definitions})
        brivane_warnings(${helper_library})
    endif()
    foreach(test_file ${tests})
        get_filename_component(stem ${test_file} NAME_WE)
        string(REGEX REPLACE "_test$" "" stem ${stem})
        set(name ${prefix}_${stem})
        add_executable(${name} ${test_file})
        target_link_libraries(${name} PRIVATE ${helper_library} ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
        # Tests include what tests/support shares as "support/...".
        target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
        target_compile_definitions(${name} PRIVATE ${definitions})
        brivane_warnings(${name})
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
        set(locks "")
        foreach(resource audio display)
            string(TOUPPER ${resource} key)
            if("ALL" IN_LIST ARG_${key} OR stem IN_LIST ARG_${key})
                list(APPEND locks ${resource})
            endif()
        endforeach()
        if(locks)
            # The discovered tests exist only when CTest runs, so the lock is set by a script that
            # CTest reads after the discovery script (which fills ${name}_TESTS).
            set(lock_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_resource_locks.cmake)
            file(WRITE ${lock_script} "if(${name}_TESTS)\n"
                "    set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${locks}\")\n"
                "endif()\n")
            set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_script})
        endif()
    endforeach()
endfunction()
