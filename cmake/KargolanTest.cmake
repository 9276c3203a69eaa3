# kargolan_add_test(<name> SOURCES <files>... LIBS <targets>... [LABELS <labels>...]
#                   [DISPLAY] [WINE] [LOCKS <resources>...] [TIMEOUT <seconds>])
# A QtTest executable registered with CTest. Without DISPLAY it runs on Qt's offscreen
# platform; with DISPLAY it needs the X display that scripts/test provides.
# WINE marks a test that is also a Windows test: the cross build (windows-cross preset) builds
# only the tests that carry it and runs them under wine. Tests that need a real Chrome never do.
set(KARGOLAN_TEST_TMP "${CMAKE_BINARY_DIR}/tmp")
file(MAKE_DIRECTORY "${KARGOLAN_TEST_TMP}")

function(kargolan_add_test name)
    cmake_parse_arguments(T "DISPLAY;WINE" "TIMEOUT" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
    qt_add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE kargolan_options kargolan_test_support Qt6::Test ${T_LIBS})
    if(KARGOLAN_WINE_TESTS AND NOT T_WINE)
        # The target stays (for the settings its folder adds after this call) but is neither
        # built nor run.
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
        return()
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set(env "")
    if(NOT T_DISPLAY)
        list(APPEND env "QT_QPA_PLATFORM=offscreen")
    elseif(NOT KARGOLAN_WINE_TESTS)
        # A browser that a test kills leaves its scratch folders in TMPDIR: keep them in the
        # build tree rather than in the machine's /tmp.
        list(APPEND env "TMPDIR=${KARGOLAN_TEST_TMP}")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "${env}"
        LABELS "${T_LABELS}"
        TIMEOUT ${T_TIMEOUT})
    if(T_LOCKS)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
    endif()
    if(KARGOLAN_WINE_TESTS)
        kargolan_run_under_wine(${name})
    endif()
endfunction()

# In the cross build every test runs as a Windows program: CMAKE_CROSSCOMPILING_EMULATOR puts
# wine in front of the executable, and the environment below gives it a wine prefix of the
# build tree's own, the Qt and MinGW runtime DLLs on WINEPATH and Qt's plugins.
if(CMAKE_CROSSCOMPILING AND WIN32)
    set(KARGOLAN_WINE_TESTS ON)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        message(FATAL_ERROR "The cross build runs its tests under wine, and wine was not found")
    endif()
    get_target_property(_qtcore_dll Qt6::Core IMPORTED_LOCATION_RELEASE)
    if(NOT _qtcore_dll)
        get_target_property(_qtcore_dll Qt6::Core IMPORTED_LOCATION)
    endif()
    get_filename_component(KARGOLAN_QT_BIN_DIR "${_qtcore_dll}" DIRECTORY)
    get_filename_component(KARGOLAN_QT_PLUGIN_DIR "${KARGOLAN_QT_BIN_DIR}/../plugins" ABSOLUTE)
    set(KARGOLAN_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
    set(KARGOLAN_WINE_WORK_DIR "${CMAKE_BINARY_DIR}/Рабочий стол/Kargolan")
    file(MAKE_DIRECTORY "${KARGOLAN_WINE_WORK_DIR}")

    # WINEPATH takes one folder here (its separator is the list separator of CMake and
    # CTest), so the DLLs the tests load are linked into one folder of the build tree.
    set(KARGOLAN_WINE_DLL_DIR "${CMAKE_BINARY_DIR}/wine-dlls")
    file(MAKE_DIRECTORY "${KARGOLAN_WINE_DLL_DIR}")
    file(GLOB _dlls "${KARGOLAN_QT_BIN_DIR}/*.dll")
    foreach(dir IN LISTS MINGW_RUNTIME_DLL_DIRS)
        file(GLOB _more "${dir}/libstdc++-6.dll" "${dir}/libgcc_s_seh-1.dll" "${dir}/libwinpthread-1.dll")
        list(APPEND _dlls ${_more})
    endforeach()
    foreach(dll IN LISTS _dlls)
        get_filename_component(_leaf "${dll}" NAME)
        file(CREATE_LINK "${dll}" "${KARGOLAN_WINE_DLL_DIR}/${_leaf}" SYMBOLIC)
    endforeach()

    # Unix paths as wine sees them: on drive Z:, the root of the Unix file system.
    function(kargolan_wine_path out path)
        string(REPLACE "/" "\\" path "${path}")
        set(${out} "Z:${path}" PARENT_SCOPE)
    endfunction()
    kargolan_wine_path(_winepath "${KARGOLAN_WINE_DLL_DIR}")
    kargolan_wine_path(_plugins "${KARGOLAN_QT_PLUGIN_DIR}")
    # Wine keeps the host's QT_* variables away from Windows programs and passes WINEQT_* on
    # as QT_*, so a Windows test sees the Qt settings only under that name.
    # Wine decodes Unix paths and the environment in the locale's charset; in the C locale a
    # Cyrillic folder name would not reach the program. C.UTF-8 keeps Windows' ANSI code page
    # at 1252, so a Cyrillic path through an ANSI API still fails as it would on Windows.
    set(KARGOLAN_WINE_ENV
        "LANG=C.UTF-8"
        "LC_ALL=C.UTF-8"
        "WINEPREFIX=${KARGOLAN_WINEPREFIX}"
        "WINEDEBUG=-all"
        "WINEDLLOVERRIDES=winemenubuilder.exe=d"
        "WINEPATH=${_winepath}"
        "WINEQT_PLUGIN_PATH=${_plugins}"
        "WINEQT_FORCE_STDERR_LOGGING=1"
        # a QtTest BLACKLIST keyword for what wine itself cannot do (not QT_*: passed as is)
        "QTEST_ENVIRONMENT=wine")

    # One prefix for the whole run, made (or brought up to date) before the first test, with
    # TEMP in a Cyrillic folder.
    add_test(NAME wine_prefix COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/wine_prefix.sh)
    set_tests_properties(wine_prefix PROPERTIES
        ENVIRONMENT "${KARGOLAN_WINE_ENV}"
        FIXTURES_SETUP wine
        LABELS windows
        TIMEOUT 180)

    # ... and its wine processes ended after the last one, while the X display is still there.
    find_program(WINESERVER_EXECUTABLE NAMES wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    # (wineserver -k fails when the server has already gone, which is the aim anyway)
    add_test(NAME wine_shutdown COMMAND sh -c "${WINESERVER_EXECUTABLE} -k || true")
    set_tests_properties(wine_shutdown PROPERTIES
        ENVIRONMENT "${KARGOLAN_WINE_ENV}"
        FIXTURES_CLEANUP wine
        LABELS windows
        TIMEOUT 60)

    function(kargolan_run_under_wine name)
        get_test_property(${name} ENVIRONMENT env)
        set(wine_env "")
        foreach(e IN LISTS env)
            # A Windows test gets Windows' own platform on the X display that the Windows
            # half provides; Qt's offscreen platform there would measure with unlike fonts.
            if(e STREQUAL "QT_QPA_PLATFORM=offscreen")
                continue()
            elseif(e MATCHES "^QT_")
                set(e "WINE${e}")
            endif()
            list(APPEND wine_env "${e}")
        endforeach()
        # Windows users often run the program from such a folder.
        # Every window a test builds costs wine about two seconds: a suite of many small
        # window tests (tst_controls: 85 s here) would otherwise run close to its limit.
        get_test_property(${name} TIMEOUT timeout)
        if(NOT timeout)
            set(timeout 120)
        endif()
        math(EXPR timeout "${timeout} * 2")
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${wine_env};${KARGOLAN_WINE_ENV}"
            WORKING_DIRECTORY "${KARGOLAN_WINE_WORK_DIR}" TIMEOUT ${timeout})
        set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED wine)
    endfunction()
endif()
