#include "av.h"

#include "guard.h"

extern "C" {
#include <libavdevice/version_major.h>
#include <libavutil/error.h>
}

#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <expected>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace mavu::av {

Dictionary::Dictionary(std::initializer_list<std::pair<std::string, std::string>> entries) {
    for (const auto& [key, value] : entries) {
        set(key, value);
    }
}

Dictionary::~Dictionary() {
    av_dict_free(&dict_);
}

void Dictionary::set(const std::string& key, const std::string& value) {
    av_dict_set(&dict_, key.c_str(), value.c_str(), 0);
}

std::string Dictionary::leftover() const {
    std::string names;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dict_, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        names += names.empty() ? "" : ", ";
        names += entry->key;
    }
    return names;
}

std::string error_text(int error) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, buffer, sizeof buffer);
    return buffer;
}

FramePtr make_frame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        throw std::bad_alloc();
    }
    return frame;
}

PacketPtr make_packet() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        throw std::bad_alloc();
    }
    return packet;
}

namespace {

// The X request counter in x11grab's errors differs on every attempt; it says nothing about
// which error it was.
std::string without_sequence(std::string line) {
    static constexpr std::string_view kField = "sequence:";
    if (const auto at = line.find(kField); at != std::string::npos) {
        const auto digits = at + kField.size();
        const auto end = line.find_first_not_of("0123456789", digits);
        line.erase(digits, end == std::string::npos ? std::string::npos : end - digits);
    }
    return line;
}

// Devices repeat an error for every frame they fail (a window that went away); each distinct
// message reaches stderr once.
// A message that cannot be sorted out so is written all the same.
void log_once(void* context, int level, const char* format, va_list args) noexcept {
    if (level > av_log_get_level()) {
        return;
    }
    static std::mutex lock;
    static std::set<std::string> seen;
    static int prefix = 1;
    char line[1024] = {};
    guarded(
        [&] {
            std::lock_guard guard(lock);
            av_log_format_line2(context, level, format, args, line, sizeof line, &prefix);
            if (seen.size() < 1000 && seen.insert(without_sequence(line)).second) {
                std::fputs(line, stderr);
            }
        },
        [&](std::string_view) { std::fputs(line, stderr); });
}

} // namespace

void set_up_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(log_once);
    });
}

// libavdevice, with the dozens of libraries behind it, is loaded only when a device is opened
// (the camera): the screen has a grabber of its own, and a recording's first frame does not
// wait for the loading.
std::expected<void, std::string> register_devices() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        const std::string name = "libavdevice.so." + std::to_string(LIBAVDEVICE_VERSION_MAJOR);
        void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto* register_all =
            library != nullptr
                ? reinterpret_cast<void (*)()>(::dlsym(library, "avdevice_register_all"))
                : nullptr;
        if (register_all == nullptr) {
            const char* why = ::dlerror();
            failure = "cannot load " + name + (why != nullptr ? ": " + std::string(why) : "");
            return;
        }
        register_all();
    });
    if (!failure.empty()) {
        return std::unexpected(failure);
    }
    return {};
}

std::expected<InputPtr, std::string> open_input(const std::string& format, const std::string& url,
                                                Dictionary& options) {
    set_up_logging();
    if (auto registered = register_devices(); !registered) {
        return std::unexpected(registered.error());
    }
    const AVInputFormat* input_format = av_find_input_format(format.c_str());
    if (input_format == nullptr) {
        return std::unexpected("this FFmpeg build has no " + format + " input");
    }
    AVFormatContext* raw = nullptr;
    if (const int err = avformat_open_input(&raw, url.c_str(), input_format, &options.get());
        err < 0) {
        return std::unexpected("cannot open " + format + " input '" + url +
                               "': " + error_text(err));
    }
    // Devices describe their stream when they open; probing would only hold back frames.
    InputPtr input(raw);
    if (input->nb_streams < 1) {
        return std::unexpected("the " + format + " input has no stream");
    }
    return input;
}

} // namespace mavu::av
