#include "mp4_file.h"

#include "av.h"
#include "guard.h"
#include "output.h"
#include "private_file.h"

#include <asm-generic/errno.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <linux/falloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace mavu {

namespace {

constexpr std::string_view kPartialMark = ".partial-";
// The hidden names of the program's recordings: "." + "mavu-recording-<id>.mp4" and the like.
constexpr std::array<std::string_view, 2> kOwnPrefixes{".mavu-recording-", ".mavu-webcam-"};
constexpr std::string_view kOwnSuffix = ".mp4";

constexpr std::int64_t kMiB = 1 << 20;
// What the index at the end needs: the track and codec descriptions, then per sample its size,
// its time and time offset, and at worst a chunk of its own (offset and chunk entry).
constexpr std::int64_t kIndexBase = 64 * 1024;
constexpr std::int64_t kIndexPerSample = 48;
// Kept free beyond that estimate: what the encoders still hold when the disk fills up (a
// fraction of a second) goes in, and the estimate may be off.
constexpr std::int64_t kMargin = 2 * kMiB;
constexpr int kIoBufferSize = 64 * 1024;

} // namespace

bool is_partial_name(std::string_view name) {
    const auto mark = name.rfind(kPartialMark);
    if (mark == std::string_view::npos) {
        return false;
    }
    const auto pid = name.substr(mark + kPartialMark.size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const auto hidden = name.substr(0, mark);
    return std::ranges::any_of(kOwnPrefixes, [&](std::string_view prefix) {
        return hidden.starts_with(prefix) && hidden.ends_with(kOwnSuffix) &&
               hidden.size() > prefix.size() + kOwnSuffix.size();
    });
}

Mp4File::Mp4File(std::filesystem::path path, std::filesystem::path partial)
    : path_(std::move(path)), partial_(std::move(partial)) {}

std::expected<std::unique_ptr<Mp4File>, Fault>
Mp4File::create(const std::filesystem::path& path) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (!path.has_filename()) {
        return std::unexpected(Fault{"The recording cannot be written",
                                     in_quotes(path.string()) + " does not name a file"});
    }
    std::string hidden_name = ".";
    hidden_name += path.filename().string();
    hidden_name += kPartialMark;
    hidden_name += std::to_string(::getpid());
    const auto partial = folder / hidden_name;
    std::unique_ptr<Mp4File> file(new Mp4File(path, partial));

    remove_unlocked_leftovers(folder, is_partial_name);
    auto fd = create_locked_file(partial);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    file->fd_ = std::move(*fd);
    // A disk that is full already is found before anything is recorded.
    if (!file->reserve(kIndexBase + kMargin) && file->full_errno_ != 0) {
        return std::unexpected(file->write_fault("cannot reserve room for", file->full_errno_));
    }

    if (const int err = avformat_alloc_output_context2(&file->context_, nullptr, "mp4", nullptr);
        err < 0 || file->context_ == nullptr) {
        return std::unexpected(
            Fault{"The recorder failed: cannot set up an MP4 file",
                  "cannot set up an MP4 file: " + av::error_text(err)});
    }
    // The file is written through its locked descriptor, so every write and its failure are
    // seen here: FFmpeg's own file output keeps only its first error and drops later writes.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    file->io_ = buffer == nullptr ? nullptr
                                  : avio_alloc_context(buffer, kIoBufferSize, 1, file.get(),
                                                       nullptr, write_callback, seek_callback);
    if (file->io_ == nullptr) {
        av_free(buffer);
        return std::unexpected(Fault{"The recorder failed: out of memory", "out of memory"});
    }
    file->context_->pb = file->io_;
    file->context_->flags |= AVFMT_FLAG_CUSTOM_IO;
    return file;
}

Mp4File::~Mp4File() {
    close_output();
    if (finished_ || kept_ || !fd_) {
        return;
    }
    std::lock_guard guard(write_lock_);
    if (samples_ > 0) {
        warn("the unfinished recording is kept at " + in_quotes(partial_.string()));
    } else {
        std::error_code ignored;
        std::filesystem::remove(partial_, ignored);
    }
}

void Mp4File::close_output() {
    if (context_ != nullptr) {
        avformat_free_context(context_);
        context_ = nullptr;
    }
    if (io_ != nullptr) {
        av_freep(static_cast<void*>(&io_->buffer));
        avio_context_free(&io_);
    }
}

// A write that fails leaves the file unfinished, however it failed.
int Mp4File::write_callback(void* self, std::uint8_t* data, int size) noexcept {
    auto* file = static_cast<Mp4File*>(self);
    return guarded([&] { return file->write_at_position(data, size); },
                   [file](std::string_view) {
                       if (file->write_errno_ == 0) {
                           file->write_errno_ = EIO;
                       }
                       return AVERROR(file->write_errno_);
                   });
}

int Mp4File::write_at_position(const std::uint8_t* data, int size) {
    int done = 0;
    while (done < size) {
        const ssize_t n =
            ::pwrite(fd_.get(), data + done, static_cast<std::size_t>(size - done), position_);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            write_errno_ = n < 0 ? errno : ENOSPC;
            fault(write_fault("cannot write", write_errno_));
            return AVERROR(write_errno_);
        }
        done += static_cast<int>(n);
        position_ += n;
        end_ = std::max(end_, position_);
    }
    return size;
}

std::int64_t Mp4File::seek_callback(void* self, std::int64_t offset, int whence) noexcept {
    auto* file = static_cast<Mp4File*>(self);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return file->end_;
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += file->position_;
        break;
    case SEEK_END:
        offset += file->end_;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0) {
        return AVERROR(EINVAL);
    }
    file->position_ = offset;
    return offset;
}

Fault Mp4File::write_fault(const std::string& doing, int err) const {
    return {words_for_write_error(err),
            doing + " " + in_quotes(partial_.string()) + ": " + std::strerror(err)};
}

void Mp4File::fault(const Fault& fault) {
    if (faulted_) {
        return;
    }
    faulted_ = true;
    if (on_fault_) {
        on_fault_(fault);
    } else {
        warn(fault.detail);
    }
}

std::int64_t Mp4File::reserved() const {
    std::lock_guard guard(write_lock_);
    return reserving_ ? reserved_ : 0;
}

// Reserves the file's first `until` bytes; false when that is not done. Only what lies past the
// reservation already made is asked for. A file system that cannot reserve is written without
// a reservation; one that is full sets full_errno_.
bool Mp4File::reserve(std::int64_t until) {
    if (!reserving_ || full_errno_ != 0) {
        return false;
    }
    if (until <= reserved_) {
        return true;
    }
    while (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, reserved_, until - reserved_) != 0) {
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err == EOPNOTSUPP || err == ENOSYS) {
            reserving_ = false;
            return false;
        }
        // Taken as the write error it foretells: no space (or quota), a file too large.
        full_errno_ = err == EFBIG || err == EDQUOT ? err : ENOSPC;
        return false;
    }
    reserved_ = until;
    return true;
}

// Whether a packet of `bytes` may go to the muxer: it, everything before it and the index that
// will describe them fit in what is reserved, which is topped up when it runs low.
bool Mp4File::make_room(std::int64_t bytes) {
    if (!reserving_) {
        return true;
    }
    const std::int64_t need = accounted_ + bytes + kIndexBase + kIndexPerSample * (samples_ + 1);
    if (need + kMargin <= reserved_) {
        return true;
    }
    const std::int64_t step = std::clamp(need / 16, kMiB, 64 * kMiB);
    if (reserve(need + kMargin + step) || !reserving_) {
        return true;
    }
    if (full_errno_ != 0) {
        // The recording ends; what still fits in the margin is kept.
        fault(write_fault("cannot reserve room for", full_errno_));
    }
    return need <= reserved_;
}

std::expected<int, std::string> Mp4File::add_stream(const AVCodecContext* encoder) {
    AVStream* stream = avformat_new_stream(context_, nullptr);
    if (stream == nullptr) {
        return std::unexpected(std::string("cannot add a stream to the MP4 file"));
    }
    if (const int err = avcodec_parameters_from_context(stream->codecpar, encoder); err < 0) {
        return std::unexpected("cannot describe the MP4 stream: " + av::error_text(err));
    }
    stream->time_base = encoder->time_base;
    return stream->index;
}

std::expected<void, Fault> Mp4File::start() {
    std::lock_guard guard(write_lock_);
    if (const int err = avformat_write_header(context_, nullptr); err < 0) {
        if (write_errno_ != 0) {
            return std::unexpected(write_fault("cannot write", write_errno_));
        }
        return std::unexpected(Fault{"The recorder failed: cannot start the MP4 file",
                                     "cannot start the MP4 file: " + av::error_text(err)});
    }
    accounted_ = avio_tell(io_);
    return {};
}

void Mp4File::write(AVPacket* packet, int stream, AVRational encoder_time_base) {
    std::lock_guard guard(write_lock_);
    if (refusing_ || write_errno_ != 0 || !make_room(packet->size)) {
        refusing_ = true;
        av_packet_unref(packet);
        return;
    }
    const int size = packet->size;
    packet->stream_index = stream;
    av_packet_rescale_ts(packet, encoder_time_base, context_->streams[stream]->time_base);
    if (const int err = av_interleaved_write_frame(context_, packet); err < 0) {
        refusing_ = true;
        if (write_errno_ == 0) {
            fault({"The recorder failed: a packet was refused",
                   "cannot store a packet in " + in_quotes(partial_.string()) + ": " +
                       av::error_text(err)});
        }
        return;
    }
    accounted_ += size;
    ++samples_;
}

// Gives back what is reserved past the end. Cutting the file to its own length does that on
// ext4 and tmpfs alike (ext4 punches no hole past the end).
void Mp4File::release_reservation() {
    if (reserved_ <= end_) {
        return;
    }
    if (::ftruncate(fd_.get(), end_) != 0) {
        warn("cannot give back the room reserved for " + in_quotes(partial_.string()) + ": " +
             std::strerror(errno));
    }
    reserved_ = 0;
}

std::unexpected<Fault> Mp4File::keep_unfinished(const Fault& why) {
    release_reservation();
    if (samples_ > 0) {
        kept_ = true;
        warn("the unfinished recording is kept at " + in_quotes(partial_.string()));
    }
    return std::unexpected(why);
}

std::expected<void, Fault> Mp4File::finish() {
    std::lock_guard guard(write_lock_);
    if (write_errno_ != 0) {
        return keep_unfinished(write_fault("cannot write", write_errno_));
    }
    if (const int err = av_write_trailer(context_); err < 0 || write_errno_ != 0) {
        return keep_unfinished(
            write_errno_ != 0 ? write_fault("cannot finish", write_errno_)
                              : Fault{"The recorder failed: cannot finish the MP4 file",
                                      "cannot finish " + in_quotes(partial_.string()) + ": " +
                                          av::error_text(err)});
    }
    avio_flush(io_);
    if (write_errno_ != 0) {
        return keep_unfinished(write_fault("cannot finish", write_errno_));
    }
    release_reservation();
    std::error_code ec;
    std::filesystem::rename(partial_, path_, ec);
    if (ec) {
        return keep_unfinished({words_for_write_error(ec.value()),
                                "cannot move the recording to " + in_quotes(path_.string()) +
                                    ": " + ec.message()});
    }
    finished_ = true;
    return {};
}

} // namespace mavu
