// The bytes of a feature model as the recognition library writes them (face_recognition.h): the magic "QVFR", a
// uint16 format version, a uint16 value count, then the descriptor values as little-endian float32. Whoever keeps
// or scans features outside the library (the face collection's index) reads them here, so that the layout is
// known in one place on this side of the vendor interface.
#pragma once

#include "face_recognition.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvex::face {

constexpr uint16_t kFeatureVersion = FACEREC_FEATURE_VERSION;
constexpr size_t kDescriptorLength = 128;
constexpr size_t kFeatureBytes = FACEREC_FEATURE_SIZE;
constexpr size_t kDescriptorOffset = kFeatureBytes - kDescriptorLength * sizeof(float);
static_assert(kFeatureBytes % sizeof(float) == 0 && kDescriptorOffset % sizeof(float) == 0);

// True for a feature of the current format: its size, magic, version and value count.
bool IsCurrentFeature(std::span<const uint8_t> aFeature);
// The feature bytes of a descriptor in the current format (for made-up features: tests, benchmarks).
std::vector<uint8_t> FeatureBytes(std::span<const float, kDescriptorLength> aDescriptor);

}  // namespace quorvex::face
