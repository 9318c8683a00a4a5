# Build settings: everything here reaches the code through the generated build_config.h,
# never as literals scattered in the sources.
set(MAVU_APP_IDENTIFIER "app.mavu.recorder" CACHE STRING "Reverse-domain application identifier")
set(MAVU_API_BASE_URL "https://api.mavu.app" CACHE STRING "Service API base (https, no trailing slash)")
set(MAVU_WEB_BASE_URL "https://mavu.app" CACHE STRING "Web base (https, no trailing slash)")
set(MAVU_API_TOKEN_PREFIX "mv_" CACHE STRING "Prefix of the service's long-lived API tokens")
set(MAVU_UPDATE_PUBKEY_FILE "${CMAKE_SOURCE_DIR}/config/update-pubkey.txt" CACHE FILEPATH
    "minisign public key that verifies updates")

# Where the capture helper lives: the build's own folder for development builds,
# <prefix>/libexec/mavu-recorder once installed.
set(MAVU_DEV_HELPER_DIR "${CMAKE_BINARY_DIR}/libexec")
set(MAVU_INSTALLED_HELPER_DIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}/mavu-recorder")
option(MAVU_USE_INSTALLED_HELPER "Look for the capture helper in the install prefix" OFF)
if(MAVU_USE_INSTALLED_HELPER)
    set(MAVU_HELPER_DIR "${MAVU_INSTALLED_HELPER_DIR}")
else()
    set(MAVU_HELPER_DIR "${MAVU_DEV_HELPER_DIR}")
endif()
