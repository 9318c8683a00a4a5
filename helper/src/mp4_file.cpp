#include "mp4_file.h"

#include "output.h"
#include "private_file.h"

#include <system_error>
#include <unistd.h>

namespace mavu {

Mp4File::Mp4File(std::filesystem::path path, std::filesystem::path partial)
    : path_(std::move(path)), partial_(std::move(partial)) {}

namespace {

constexpr std::string_view kPartialMark = ".partial-";

} // namespace

bool is_partial_name(std::string_view name) {
    const auto mark = name.rfind(kPartialMark);
    if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) {
        return false;
    }
    const auto pid = name.substr(mark + kPartialMark.size());
    return !pid.empty() && pid.find_first_not_of("0123456789") == std::string_view::npos;
}

std::expected<std::unique_ptr<Mp4File>, std::string>
Mp4File::create(const std::filesystem::path& path) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (!path.has_filename()) {
        return std::unexpected(in_quotes(path.string()) + " does not name a file");
    }
    std::string hidden_name = ".";
    hidden_name += path.filename().string();
    hidden_name += kPartialMark;
    hidden_name += std::to_string(::getpid());
    const auto partial = folder / hidden_name;
    std::unique_ptr<Mp4File> file(new Mp4File(path, partial));

    remove_unlocked_leftovers(folder, is_partial_name);
    auto lock = create_locked_file(partial);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    file->lock_ = std::move(*lock);

    if (const int err = avformat_alloc_output_context2(&file->context_, nullptr, "mp4", nullptr);
        err < 0 || file->context_ == nullptr) {
        return std::unexpected("cannot set up an MP4 file: " + av::error_text(err));
    }
    // The file is there and private already; FFmpeg opens it again by its name.
    if (const int err = avio_open(&file->context_->pb, partial.c_str(), AVIO_FLAG_WRITE); err < 0) {
        return std::unexpected("cannot write '" + partial.string() + "': " + av::error_text(err));
    }
    file->io_open_ = true;
    return file;
}

Mp4File::~Mp4File() {
    close_output();
    if (!finished_ && lock_) {
        std::error_code ignored;
        std::filesystem::remove(partial_, ignored);
    }
}

void Mp4File::close_output() {
    if (context_ == nullptr) {
        return;
    }
    if (io_open_) {
        avio_closep(&context_->pb);
        io_open_ = false;
    }
    avformat_free_context(context_);
    context_ = nullptr;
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

std::expected<void, std::string> Mp4File::start() {
    if (const int err = avformat_write_header(context_, nullptr); err < 0) {
        return std::unexpected("cannot start the MP4 file: " + av::error_text(err));
    }
    return {};
}

void Mp4File::write(AVPacket* packet, int stream, AVRational encoder_time_base) {
    std::lock_guard guard(write_lock_);
    if (!write_error_.empty()) {
        av_packet_unref(packet);
        return;
    }
    packet->stream_index = stream;
    av_packet_rescale_ts(packet, encoder_time_base, context_->streams[stream]->time_base);
    if (const int err = av_interleaved_write_frame(context_, packet); err < 0) {
        write_error_ = "cannot write '" + partial_.string() + "': " + av::error_text(err);
    }
}

std::expected<void, std::string> Mp4File::finish() {
    std::string error;
    {
        std::lock_guard guard(write_lock_);
        error = write_error_;
    }
    if (error.empty()) {
        if (const int err = av_write_trailer(context_); err < 0) {
            error = "cannot finish '" + partial_.string() + "': " + av::error_text(err);
        }
    }
    if (error.empty() && io_open_) {
        if (const int err = avio_closep(&context_->pb); err < 0) {
            error = "cannot finish '" + partial_.string() + "': " + av::error_text(err);
        }
        io_open_ = false;
    }
    close_output();
    if (!error.empty()) {
        return std::unexpected(error);
    }
    std::error_code ec;
    std::filesystem::rename(partial_, path_, ec);
    if (ec) {
        return std::unexpected("cannot move the recording to '" + path_.string() +
                               "': " + ec.message());
    }
    finished_ = true;
    return {};
}

} // namespace mavu
