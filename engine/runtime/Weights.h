// The TF.js weight manifests of the model folder: <model>-weights_manifest.json plus its .bin shards.
#pragma once

#include "runtime/WeightCache.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::engine {

// Values of a tensor left undecoded until a network's build needs them: a build whose weights the cache holds
// already in the runtime's layout never does, and decoding the conv filters (some 50 MB of floats from 13 MB
// of bytes) was most of a start-up.
struct DeferredValues {
    // The tensor's values as they are stored: the model files' identities (see ModelWeights) and the tensor's
    // name, shape, encoding and place in them.
    CacheKey source;
    std::function<std::vector<float>()> decode;
};

// One tensor as TF.js stores it: row-major in its own layout (HWIO for conv filters).
struct Tensor {
    Tensor() = default;
    Tensor(std::vector<int> aShape, std::vector<float> aValues) : shape(std::move(aShape)), values(std::move(aValues))
    {
    }

    std::vector<int> shape;
    std::vector<float> values;  // empty while deferred
    std::shared_ptr<const DeferredValues> deferred;
};

class WeightSet {
public:
    void Add(std::string aName, Tensor aTensor);
    bool Contains(std::string_view aName) const;
    // Throws ModelError when the tensor is missing, or when aShape is given and differs.
    const Tensor &Get(std::string_view aName) const;
    const Tensor &Get(std::string_view aName, const std::vector<int> &aShape) const;
    size_t Size() const { return FTensors.size(); }

private:
    std::map<std::string, Tensor, std::less<>> FTensors;
};

// Reads a manifest and its shards. uint8/uint16-quantised tensors become q * scale + min (computed in
// double, stored as float); float32 and int32 tensors are read as they are (int32 converted to float). The conv
// filters (the tensors of four dimensions, which only the network builder reads) come deferred, each named by
// the identities of the files as read (device, inode, size, modification and change times: the system sets the
// last anew whenever a file is written, so that a rewritten file is another file even with its old size and
// modification time) and its place in them. Throws ModelError for a missing, truncated or malformed file.
WeightSet LoadWeights(const std::filesystem::path &aManifest);

// LoadWeights of a model (e.g. "ssd_mobilenetv1_model") of a model folder, from files read once per folder and
// process and kept as stored (mostly one byte per value): the decoded values are needed only while a network is
// built from them, and keeping them would hold four times the stored size for the process's life; each call
// decodes the tensors that are not deferred afresh. Throws ModelError.
WeightSet ModelWeights(const std::filesystem::path &aFolder, std::string_view aModelName);

}  // namespace quorvex::engine
