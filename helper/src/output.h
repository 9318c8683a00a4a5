#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mavu {

// One protocol or progress line on stdout, flushed at once: the program reads it as it comes.
// False when it could not be written (the reader has gone).
bool emit_line(std::string_view line);

// A diagnostic line on stderr.
void warn(std::string_view message);

// 'text', for naming a value in a message.
std::string in_quotes(std::string_view text);

// A duration in nanoseconds as seconds with two decimals: "1.50 s".
std::string describe_seconds(std::int64_t ns);

// A fault of a recording: plain words for the user and the technical detail for stderr.
struct Fault {
    std::string words;  // "The disk is full": first letter capital, no final period
    std::string detail; // "cannot write '/tmp/x': No space left on device"
};

// The fault of a failure inside the recorder itself: "The recorder failed: <what>".
Fault recorder_fault(std::string_view what);

// Where a worker thread reports a fault that ends the recording.
using FaultHandler = std::function<void(const Fault&)>;

// The words for a file that could not be written, from its errno.
std::string words_for_write_error(int err);

// "ERROR:<words>" on stdout, once per process (later calls only say their detail on stderr);
// the detail goes to stderr first.
void report_error(const Fault& fault);

// "WARNING:<words>" on stdout, with the detail on stderr: something the user must know at once
// that does not end the recording.
void report_warning(const Fault& fault);

} // namespace mavu
