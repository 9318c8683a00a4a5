#pragma once

#include "av.h"
#include "output.h"
#include "signals.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace mavu {

// Whether a name is that of the hidden file of one of the program's own recordings or webcam
// recordings (".mavu-recording-*.mp4.partial-PID", ".mavu-webcam-*.mp4.partial-PID"): the only
// leftovers a new file removes. Files of other programs in the folder are never touched.
bool is_partial_name(std::string_view name);

// An MP4 file that only ever appears complete: it is written under a hidden name in the same
// folder and renamed to its path once the index is written. Until then a reader sees no file
// at all. Both names are the user's alone (mode 0600) from the first byte. The hidden file stays
// locked while it is written, so when a writer dies before it can finish, the next file made in
// that folder removes it.
//
// A full disk does not lose what was recorded. Room is kept reserved past the end of the file
// (allocated but not part of it) for everything the muxer has been given, the index the finish
// writes and a margin; it is topped up as the file grows. When it cannot be topped up the disk
// is full: the file reports a fault, takes packets only while they still fit in what is
// reserved, and the finish writes a complete, playable file of what it took, then gives the rest
// back. On a file system that cannot reserve, the file is written without. A write that fails
// all the same leaves the file unfinished: it stays under its hidden name, with its path on
// stderr, and is never removed by its writer once it holds a packet.
class Mp4File {
public:
    static std::expected<std::unique_ptr<Mp4File>, Fault> create(const std::filesystem::path& path);
    ~Mp4File();
    Mp4File(const Mp4File&) = delete;
    Mp4File& operator=(const Mp4File&) = delete;

    // Told once, on the thread that writes, when a packet cannot be kept (a full disk, a failed
    // write). Before start().
    void on_fault(FaultHandler handler) { on_fault_ = std::move(handler); }

    // Adds a stream carrying the encoder's packets; before start().
    std::expected<int, std::string> add_stream(const AVCodecContext* encoder);
    std::expected<void, Fault> start();

    // Takes the packet's data. Safe to call from several encoder threads. After a fault, a
    // packet that no longer fits is dropped, and so is every later one.
    void write(AVPacket* packet, int stream, AVRational encoder_time_base);

    // Writes the index and gives the file its name.
    std::expected<void, Fault> finish();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& partial_path() const { return partial_; }
    // Bytes reserved from the start of the file, its contents included; 0 without a reservation.
    std::int64_t reserved() const;

private:
    Mp4File(std::filesystem::path path, std::filesystem::path partial);
    static int write_callback(void* self, std::uint8_t* data, int size) noexcept;
    static std::int64_t seek_callback(void* self, std::int64_t offset, int whence) noexcept;
    int write_at_position(const std::uint8_t* data, int size);
    bool make_room(std::int64_t bytes);
    bool reserve(std::int64_t until);
    void release_reservation();
    void fault(const Fault& fault);
    Fault write_fault(const std::string& doing, int err) const;
    std::unexpected<Fault> keep_unfinished(const Fault& why);
    void close_output();

    std::filesystem::path path_;
    std::filesystem::path partial_;
    UniqueFd fd_; // written through and locked; closed last, after the hidden file is dealt with
    AVFormatContext* context_ = nullptr;
    AVIOContext* io_ = nullptr;
    FaultHandler on_fault_;
    bool finished_ = false;
    bool kept_ = false;

    mutable std::mutex write_lock_;
    std::int64_t position_ = 0;  // where the next write goes
    std::int64_t end_ = 0;       // the end of what was written
    int write_errno_ = 0;        // the first write that failed
    bool reserving_ = true;      // false where the file system cannot reserve
    int full_errno_ = 0;         // why the reservation could not be topped up; 0 while it can
    std::int64_t reserved_ = 0;  // reserved from offset 0
    std::int64_t accounted_ = 0; // header and packets given to the muxer
    std::int64_t samples_ = 0;
    bool refusing_ = false;
    bool faulted_ = false;
};

} // namespace mavu
