# The X11 cursor code alone, with stand-ins for the rest of the X11 layer and a private Xvfb
# starter: shared by the cursor suite and the cursor benchmark.
include_guard(GLOBAL)
pkg_check_modules(X11CURSOR REQUIRED IMPORTED_TARGET GLOBAL x11 xrandr xfixes xcursor xtst)
add_library(mavu_x11_cursor_only STATIC
    ${PROJECT_SOURCE_DIR}/src/platform/x11_cursor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11_platform_rest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xvfb_server.cpp)
target_include_directories(mavu_x11_cursor_only PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The launcher every test desktop shares.
target_compile_definitions(mavu_x11_cursor_only PRIVATE MAVU_X_SERVER="${PROJECT_SOURCE_DIR}/helper/tests/desktop/x-server")
target_link_libraries(mavu_x11_cursor_only PUBLIC mavu_core mavu_c_handle mavu_x11_monitors PkgConfig::X11CURSOR)
mavu_warnings(mavu_x11_cursor_only)
