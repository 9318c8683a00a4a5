/*
 * Gives the printable name of each recording state and cursor shape, spelled exactly as the
 * enumerator.
 */
#include "types.h"
#include <string_view>

std::string_view recording_state_name(RecordingState s) {
    switch (s) {
    case RecordingState::Idle:
        return "Idle";
    case RecordingState::Recording:
        return "Recording";
    case RecordingState::Paused:
        return "Paused";
    case RecordingState::Stopping:
        return "Stopping";
    }
    // Reached only by a value outside the four enumerators, such as one cast from the byte 7; it
    // reads as Idle.
    return "Idle";
}

// Each enumerator has its own case, so a new shape without a case here falls through to the final
// Unknown.
std::string_view cursor_shape_name(CursorShape s) {
    switch (s) {
    case CursorShape::Arrow:
        return "Arrow";
    case CursorShape::IBeam:
        return "IBeam";
    case CursorShape::PointingHand:
        return "PointingHand";
    case CursorShape::Crosshair:
        return "Crosshair";
    case CursorShape::OpenHand:
        return "OpenHand";
    case CursorShape::ClosedHand:
        return "ClosedHand";
    case CursorShape::ResizeLeft:
        return "ResizeLeft";
    case CursorShape::ResizeRight:
        return "ResizeRight";
    case CursorShape::ResizeUp:
        return "ResizeUp";
    case CursorShape::ResizeDown:
        return "ResizeDown";
    case CursorShape::ResizeLeftRight:
        return "ResizeLeftRight";
    case CursorShape::ResizeUpDown:
        return "ResizeUpDown";
    case CursorShape::ResizeNWSE:
        return "ResizeNWSE";
    case CursorShape::ResizeNESW:
        return "ResizeNESW";
    case CursorShape::Move:
        return "Move";
    case CursorShape::NotAllowed:
        return "NotAllowed";
    case CursorShape::Help:
        return "Help";
    case CursorShape::ZoomIn:
        return "ZoomIn";
    case CursorShape::ZoomOut:
        return "ZoomOut";
    case CursorShape::ContextualMenu:
        return "ContextualMenu";
    case CursorShape::Unknown:
        return "Unknown";
    }
    // Any byte value that no case matches, for example 20 or 200, is named Unknown, like the
    // enumerator 255.
    return "Unknown";
}
