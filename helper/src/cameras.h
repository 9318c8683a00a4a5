#pragma once

#include <string>
#include <vector>

namespace mavu {

struct CameraDevice {
    std::string path; // "/dev/video0"
    std::string name;
};

// V4L2 devices that capture video, in device number order; the first is the default.
std::vector<CameraDevice> list_cameras();

} // namespace mavu
