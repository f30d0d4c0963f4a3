// The feature model the recognition library hands out and reads back (face_recognition.h): a versioned
// little-endian record.
//
//   offset 0  4 bytes   magic "QVFR"
//   offset 4  uint16    format version (kFeatureVersion)
//   offset 6  uint16    number of values n (128)
//   offset 8  n float32 the face descriptor (finite values)
//
// A reader checks the magic, then the version (a later version may lay out the rest differently), then the
// size: exactly 8 + 4·n bytes.
#pragma once

#include "ErrorDefs.h"
#include "face_recognition.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvex::engine {

constexpr uint16_t kFeatureVersion = FACEREC_FEATURE_VERSION;
constexpr size_t kDescriptorLength = 128;
constexpr size_t kFeatureHeaderBytes = 8;
constexpr size_t kFeatureBytes = kFeatureHeaderBytes + 4 * kDescriptorLength;
static_assert(kFeatureBytes == FACEREC_FEATURE_SIZE);

using Descriptor = std::array<float, kDescriptorLength>;

// Writes the feature record of aDescriptor into aOut (kFeatureBytes bytes).
void WriteFeature(const Descriptor &aDescriptor, std::span<uint8_t, kFeatureBytes> aOut);

// Reads a feature record. Returns MERR_NONE and fills aDescriptor, MERR_FEATURE_PARSE for bytes that are not
// a feature of ours (null, wrong magic, wrong length, a value that is not finite) or MERR_FEATURE_VERSION for
// a feature written by another version of the format.
int ReadFeature(const uint8_t *aBytes, int64_t aSize, Descriptor &aDescriptor);

}  // namespace quorvex::engine
