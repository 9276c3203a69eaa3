# Read by cpack once per generator.
if(CPACK_GENERATOR STREQUAL "ZIP")
    # One folder "Kargolan" in the zip, whatever the zip's own name.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set(CPACK_PACKAGING_INSTALL_PREFIX /Kargolan)
elseif(CPACK_GENERATOR STREQUAL "NSIS")
    set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-setup)
endif()
