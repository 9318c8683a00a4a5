// Stands in for the pointer and cursor part of the X11 layer while it is not in this tree;
// these tests never use it.
#include "platform/x11_platform.h"

#include <cstdlib>

std::optional<PointerState> X11Platform::pointer_state() {
    return std::nullopt;
}
std::optional<std::vector<std::uint8_t>> X11Platform::standard_cursor_image(StandardCursor) {
    return std::nullopt;
}
std::shared_ptr<const std::vector<std::uint8_t>> X11Platform::current_cursor_image() {
    return nullptr;
}
void X11Platform::CursorDeleter::operator()(Cursor*) const {}
X11Platform::Cursor& X11Platform::cursor() {
    std::abort();
}
