/*
 * Pins which recording commands the dispatcher runs synchronously and which as asynchronous tasks,
 * by scanning command_table against a fixed map of names to kinds.
 */
#include "dispatcher.h"

#include <gtest/gtest.h>
#include <map>

// Queries hold the main thread until the helper answers; recording steps, which wait and
// sleep, and the area picker, which waits for the user, run as tasks.
TEST(RecordingCommandTable, EachCommandRunsWhereItShould) {
    const std::map<std::string, CommandKind> expected = {
        {"start_recording", CommandKind::Async},
        {"stop_recording", CommandKind::Async},
        {"pause_recording", CommandKind::Async},
        {"resume_recording", CommandKind::Async},
        {"discard_recording", CommandKind::Async},
        {"set_area_crop", CommandKind::Async},
        {"pick_area", CommandKind::Async},
        {"list_windows", CommandKind::Sync},
        {"list_displays", CommandKind::Sync},
        {"get_frontmost_window", CommandKind::Sync},
        {"get_audio_devices", CommandKind::Sync},
        {"get_cameras", CommandKind::Sync},
        {"check_permissions", CommandKind::Sync},
        {"request_mic_access", CommandKind::Sync},
        {"request_camera_access", CommandKind::Sync},
        {"request_screen_access", CommandKind::Sync},
        {"select_mic", CommandKind::Sync},
        {"select_camera", CommandKind::Sync},
        {"start_mic_monitor", CommandKind::Sync},
        {"stop_mic_monitor", CommandKind::Sync},
    };
    // Table entries not in the map are skipped. The final loop wants a count of exactly one per
    // expected name, so a missing entry (0, inserted by operator[]) and a duplicate both fail.
    std::map<std::string, int> seen;
    for (const Command& c : command_table()) {
        auto it = expected.find(std::string(c.name));
        if (it == expected.end()) continue;
        ++seen[it->first];
        // Checked for every occurrence, so a duplicate with a different kind reports both the
        // mismatch and the count.
        EXPECT_EQ(c.kind, it->second) << c.name;
    }
    for (const auto& [name, kind] : expected)
        EXPECT_EQ(seen[name], 1) << name;
}
