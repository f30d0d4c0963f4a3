// The TF.js weight manifests of the model folder: <model>-weights_manifest.json plus its .bin shards.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::engine {

// One tensor as TF.js stores it: row-major in its own layout (HWIO for conv filters).
struct Tensor {
    std::vector<int> shape;
    std::vector<float> values;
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
// double, stored as float); float32 and int32 tensors are read as they are (int32 converted to float).
// Throws ModelError for a missing, truncated or malformed file.
WeightSet LoadWeights(const std::filesystem::path &aManifest);

// The weights of a model (e.g. "ssd_mobilenetv1_model") of a model folder, decoded afresh for each call from
// files read once per folder and process and kept as stored (mostly one byte per value): the decoded values
// are needed only while a network is built from them, and keeping them would hold four times the stored size
// for the process's life. Throws ModelError.
WeightSet ModelWeights(const std::filesystem::path &aFolder, std::string_view aModelName);

}  // namespace quorvex::engine
