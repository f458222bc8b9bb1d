// What both pipelines know of ffmpeg: the frame they render and the encoders' settings.
#pragma once

namespace montavo::ffmpeg {

inline constexpr int kWidth = 1080;
inline constexpr int kHeight = 1920;

inline constexpr const char* kHardwareEncoder = "h264_nvenc";
inline constexpr const char* kSoftwareEncoder = "libx264";

// The fastest settings, which the compatibility render uses and the engine's default keeps.
inline constexpr const char* kHardwarePreset = "p1";
inline constexpr const char* kHardwareQuality = "23"; // -cq
inline constexpr const char* kSoftwarePreset = "ultrafast";
inline constexpr const char* kSoftwareQuality = "23"; // -crf

} // namespace montavo::ffmpeg
