#pragma once

#include "av.h"
#include "signals.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mavu {

// An MP4 file that only ever appears complete: it is written under a hidden name in the same
// folder and renamed to its path once the index is written. Until then a reader sees no file
// at all, and a file that is given up is removed. Both names are the user's alone (mode 0600)
// from the first byte. The hidden file stays locked while it is written, so when a writer dies
// before it can remove its hidden file, the next file made in that folder removes it.
// Whether a name is that of a hidden file a writer of this kind leaves behind.
bool is_partial_name(std::string_view name);

class Mp4File {
public:
    static std::expected<std::unique_ptr<Mp4File>, std::string>
    create(const std::filesystem::path& path);
    ~Mp4File();
    Mp4File(const Mp4File&) = delete;
    Mp4File& operator=(const Mp4File&) = delete;

    // Adds a stream carrying the encoder's packets; before start().
    std::expected<int, std::string> add_stream(const AVCodecContext* encoder);
    std::expected<void, std::string> start();

    // Takes the packet's data. Safe to call from several encoder threads.
    void write(AVPacket* packet, int stream, AVRational encoder_time_base);

    // Writes the index and gives the file its name.
    std::expected<void, std::string> finish();

    const std::filesystem::path& path() const { return path_; }

private:
    Mp4File(std::filesystem::path path, std::filesystem::path partial);
    void close_output();

    std::filesystem::path path_;
    std::filesystem::path partial_;
    UniqueFd lock_; // closed last, after the hidden file is removed
    AVFormatContext* context_ = nullptr;
    bool io_open_ = false;
    bool finished_ = false;
    std::mutex write_lock_;
    std::string write_error_;
};

} // namespace mavu
