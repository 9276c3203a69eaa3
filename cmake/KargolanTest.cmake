# kargolan_add_test(<name> SOURCES <files>... LIBS <targets>... [LABELS <labels>...]
#                   [DISPLAY] [LOCKS <resources>...] [TIMEOUT <seconds>])
# A QtTest executable registered with CTest. Without DISPLAY it runs on Qt's offscreen
# platform; with DISPLAY it needs the X display that scripts/test provides.
function(kargolan_add_test name)
    cmake_parse_arguments(T "DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
    qt_add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE kargolan_options kargolan_test_support Qt6::Test ${T_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    set(env "")
    if(NOT T_DISPLAY)
        list(APPEND env "QT_QPA_PLATFORM=offscreen")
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
endfunction()
