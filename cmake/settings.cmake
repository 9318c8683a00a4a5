# Build settings: everything here reaches the code through the generated build_config.h,
# never as literals scattered in the sources.
set(MAVU_APP_IDENTIFIER "app.mavu.recorder" CACHE STRING "Reverse-domain application identifier")
set(MAVU_API_BASE_URL "https://api.mavu.app" CACHE STRING "Service API base (https, no trailing slash)")
set(MAVU_WEB_BASE_URL "https://mavu.app" CACHE STRING "Web base (https, no trailing slash)")
set(MAVU_API_TOKEN_PREFIX "mv_" CACHE STRING "Prefix of the service's long-lived API tokens")
set(MAVU_UPDATE_PUBKEY_FILE "${CMAKE_SOURCE_DIR}/config/update-pubkey.txt" CACHE FILEPATH
    "minisign public key that verifies updates")

# The build tree is laid out like an install: the program in bin/, the capture helper in
# libexec/mavu-recorder/. The program finds the helper at one path relative to its own
# executable, so the same path serves the build tree, a package and any install prefix.
file(RELATIVE_PATH MAVU_HELPER_RELATIVE_DIR "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_LIBEXECDIR}/mavu-recorder")
set(MAVU_BUILD_BIN_DIR "${CMAKE_BINARY_DIR}/bin")
cmake_path(APPEND MAVU_BUILD_BIN_DIR "${MAVU_HELPER_RELATIVE_DIR}" OUTPUT_VARIABLE MAVU_BUILD_HELPER_DIR)
cmake_path(NORMAL_PATH MAVU_BUILD_HELPER_DIR)
cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${MAVU_BUILD_HELPER_DIR}" NORMALIZE _helper_in_build)
if(NOT _helper_in_build)
    message(FATAL_ERROR "The helper folder (${CMAKE_INSTALL_LIBEXECDIR}) must lie beside the "
                        "program's folder (${CMAKE_INSTALL_BINDIR}) under the install prefix")
endif()

# Its resources (the tray image) lie in <datadir>/mavu-recorder, which it finds from its own
# folder as ../share/mavu-recorder; the build tree keeps them at the same place beside bin/.
file(RELATIVE_PATH _resources_from_bin "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_DATADIR}/mavu-recorder")
if(NOT _resources_from_bin STREQUAL "../share/mavu-recorder")
    message(FATAL_ERROR "The program finds its resources in ../share/mavu-recorder beside its "
                        "own folder: the data folder (${CMAKE_INSTALL_DATADIR}) must be share/ "
                        "beside the program's folder (${CMAKE_INSTALL_BINDIR})")
endif()
set(MAVU_BUILD_RESOURCE_DIR "${CMAKE_BINARY_DIR}/share/mavu-recorder")
