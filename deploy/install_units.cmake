# SPDX-License-Identifier: MIT
# Installs the systemd units with the program's path under the prefix this installation uses
# (run by "cmake --install" and by cpack, after deploy/CMakeLists.txt set the MURMELO_ names).
foreach(directory BINDIR UNIT_DIR)
    if(IS_ABSOLUTE "${MURMELO_${directory}}")
        set(full_${directory} "${MURMELO_${directory}}")
    else()
        set(full_${directory} "${CMAKE_INSTALL_PREFIX}/${MURMELO_${directory}}")
    endif()
endforeach()
set(MURMELO_SERVER_PROGRAM "${full_BINDIR}/murmelo-server")
foreach(unit murmelo-server.service murmelo-server@.service)
    configure_file("${MURMELO_UNIT_SOURCES}/${unit}.in" "${MURMELO_UNIT_BUILD}/${unit}" @ONLY)
    file(INSTALL DESTINATION "${full_UNIT_DIR}" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES "${MURMELO_UNIT_BUILD}/${unit}")
endforeach()
