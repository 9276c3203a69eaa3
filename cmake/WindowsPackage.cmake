# What the Windows packages hold beside kargolan.exe: the Qt libraries and plugins that the
# program loads, the compiler's runtime DLLs and the Russian README. cpack then makes of the
# installed tree Kargolan-<version>-win64.zip (one folder Kargolan inside) and the per-user setup
# Kargolan-<version>-win64-setup.exe (packaging/NSIS.template.in).

# The Qt DLLs come from the imported targets; the plugins go to the folders beside the program
# where Qt looks for them when there is no qt.conf.
install(FILES
    $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets> $<TARGET_FILE:Qt6::Network>
    DESTINATION .)
set(_kargolan_plugins
    platforms Qt6::QWindowsIntegrationPlugin
    styles Qt6::QWindowsVistaStylePlugin
    tls Qt6::QSchannelBackendPlugin
    tls Qt6::QTlsBackendCertOnlyPlugin
    imageformats Qt6::QICOPlugin)
while(_kargolan_plugins)
    list(POP_FRONT _kargolan_plugins _folder _plugin)
    if(NOT TARGET ${_plugin})
        message(FATAL_ERROR "The Windows Qt has no ${_plugin}, which kargolan.exe needs")
    endif()
    install(FILES $<TARGET_FILE:${_plugin}> DESTINATION ${_folder})
endwhile()

if(MINGW)
    # MinGW-w64's C++ runtime, unwinder and threads; the system DLLs are on every Windows.
    set(_runtime "")
    foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
        find_file(_found_${_dll} ${_dll} PATHS ${MINGW_RUNTIME_DLL_DIRS} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
        if(NOT _found_${_dll})
            message(FATAL_ERROR "MinGW runtime ${_dll} not found in ${MINGW_RUNTIME_DLL_DIRS}")
        endif()
        # Debian ships libstdc++ with its symbols (23 MB); the zip gets a stripped copy.
        set(_copy ${CMAKE_BINARY_DIR}/mingw-runtime/${_dll})
        if(NOT EXISTS ${_copy} OR ${_found_${_dll}} IS_NEWER_THAN ${_copy})
            file(COPY ${_found_${_dll}} DESTINATION ${CMAKE_BINARY_DIR}/mingw-runtime)
            execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded ${_copy} RESULT_VARIABLE _rc)
            if(_rc)
                message(FATAL_ERROR "${CMAKE_STRIP} failed on ${_copy}")
            endif()
        endif()
        list(APPEND _runtime ${_copy})
    endforeach()
    install(FILES ${_runtime} DESTINATION .)
elseif(MSVC)
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
    include(InstallRequiredSystemLibraries)
endif()

# Notepad reads it best with Windows line ends.
configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt ${CMAKE_CURRENT_BINARY_DIR}/README.txt
    @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME Kargolan)
set(CPACK_PACKAGE_VENDOR Kargolan)
set(CPACK_PACKAGE_FILE_NAME Kargolan-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON) # kargolan.exe; the Qt DLLs come stripped
# CPack's own NSIS script installs for all users, as administrator, under HKLM.
list(APPEND CMAKE_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/src/win/kargolan.ico)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/CPackOptions.cmake)
include(CPack)
