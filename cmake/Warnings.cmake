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

# The precompiled header every piece of test code shares: GoogleTest, the standard library and
# QtCore, which nearly every test file includes and which took a third of each test file's compile.
# Only system headers are in it, so that ccache still finds a second clone's compiles. Made by
# tests/CMakeLists.txt before any test target.
function(brivane_test_pch)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/precompiled_test_headers.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Only here so that the precompiled header is built.\n")
    add_library(brivane_test_pch OBJECT ${source})
    target_link_libraries(brivane_test_pch PRIVATE Qt6::Core GTest::gtest GTest::gmock)
    target_compile_options(brivane_test_pch PRIVATE ${AI_BRIVANE_TEST_CODE_OPTIONS})
    # The same warning flags as the test code: -Wpedantic changes which macros are predefined.
    brivane_warnings(brivane_test_pch)
    target_precompile_headers(brivane_test_pch PRIVATE
        <gtest/gtest.h> <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstdint>
        <cstdlib> <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
        <string> <thread> <vector>
        <QByteArray> <QCoreApplication> <QJsonArray> <QJsonDocument> <QJsonObject> <QObject>
        <QString> <QTemporaryDir> <QTimer>)
endfunction()

# Marks a target as test code: the tests' compile options and their shared precompiled header.
function(brivane_test_code target)
    target_compile_options(${target} PRIVATE ${AI_BRIVANE_TEST_CODE_OPTIONS})
    if(TARGET brivane_test_pch)
        target_precompile_headers(${target} REUSE_FROM brivane_test_pch)
    endif()
endfunction()

# The *_test.cpp files of the calling folder, built into as few GoogleTest executables as the
# devices they use allow: one per set of devices, named <prefix>_tests, <prefix>_audio_tests,
# <prefix>_display_tests or <prefix>_audio_display_tests. The folder's other .cpp files are
# helpers, compiled once into the static library <prefix>_test_helpers that each of them links.
# Every test case is registered with CTest on its own and runs in a process of its own.
# The names of the executables made are left in <prefix>_TEST_EXECUTABLES.
#
# AUDIO, DISPLAY and WAYLAND name the file stems (without _test) whose tests use the test audio
# server, the test X display or the headless Wayland desktop, or ALL: those tests get CTest's
# RESOURCE_LOCK `audio` / `display` / `wayland`, so that `ctest -j` never runs two of them on the
# same device at once (their executables: <prefix>_wayland_tests and so on).
#
# ALONE is a regular expression for the names of tests that need the machine to themselves
# (CTest's RUN_SERIAL): those that measure sound sent through the test audio server's simulated
# room, which drops or repeats pieces of sound when the machine is busy.
function(brivane_test prefix)
    cmake_parse_arguments(ARG "" "TIMEOUT;ALONE" "LIBS;LABELS;AUDIO;DISPLAY;WAYLAND" ${ARGN})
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
        brivane_test_code(${helper_library})
    endif()

    # Sort the files by the devices their tests lock.
    set(groups "")
    foreach(test_file ${tests})
        get_filename_component(stem ${test_file} NAME_WE)
        string(REGEX REPLACE "_test$" "" stem ${stem})
        set(group "")
        foreach(resource audio display wayland)
            string(TOUPPER ${resource} key)
            if("ALL" IN_LIST ARG_${key} OR stem IN_LIST ARG_${key})
                string(APPEND group "${resource}_")
            endif()
        endforeach()
        set(group "${group}tests")
        list(APPEND groups ${group})
        list(APPEND files_${group} ${test_file})
    endforeach()
    list(REMOVE_DUPLICATES groups)

    set(executables "")
    foreach(group ${groups})
        set(name ${prefix}_${group})
        add_executable(${name} ${files_${group}})
        target_link_libraries(${name} PRIVATE ${helper_library} ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
        # Tests include what tests/support shares as "support/...".
        target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
        target_compile_definitions(${name} PRIVATE ${definitions})
        brivane_warnings(${name})
        brivane_test_code(${name})
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
        list(APPEND executables ${name})
        string(REGEX MATCHALL "audio|display|wayland" locks "${group}")
        if(locks OR ARG_ALONE)
            # The discovered tests exist only when CTest runs, so the lock is set by a script that
            # CTest reads after the discovery script (which fills ${name}_TESTS).
            set(lock_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_resource_locks.cmake)
            file(WRITE ${lock_script} "")
            if(locks)
                file(APPEND ${lock_script} "if(${name}_TESTS)\n"
                    "    set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${locks}\")\n"
                    "endif()\n")
            endif()
            if(ARG_ALONE)
                file(APPEND ${lock_script} "foreach(test IN LISTS ${name}_TESTS)\n"
                    "    if(test MATCHES \"${ARG_ALONE}\")\n"
                    "        set_tests_properties(\"\${test}\" PROPERTIES RUN_SERIAL TRUE)\n"
                    "    endif()\n"
                    "endforeach()\n")
            endif()
            set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_script})
        endif()
    endforeach()
    set(${prefix}_TEST_EXECUTABLES ${executables} PARENT_SCOPE)
endfunction()
