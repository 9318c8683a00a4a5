# Runs at install time: writes the desktop entry with the program's full installed path, so the
# desktop starts the program (and hands it mavu: links) whether or not its folder is on PATH.
# CMAKE_INSTALL_PREFIX is the install's own prefix here, also when a package is being built.
if(IS_ABSOLUTE "${MAVU_BINDIR}")
    set(MAVU_PROGRAM "${MAVU_BINDIR}/mavu-recorder")
else()
    set(MAVU_PROGRAM "${CMAKE_INSTALL_PREFIX}/${MAVU_BINDIR}/mavu-recorder")
endif()
if(IS_ABSOLUTE "${MAVU_DATADIR}")
    set(_applications "${MAVU_DATADIR}/applications")
else()
    set(_applications "${CMAKE_INSTALL_PREFIX}/${MAVU_DATADIR}/applications")
endif()
configure_file("${MAVU_DESKTOP_TEMPLATE}" "${MAVU_DESKTOP_STAGING}/mavu-recorder.desktop" @ONLY)
file(INSTALL "${MAVU_DESKTOP_STAGING}/mavu-recorder.desktop" DESTINATION "${_applications}")
