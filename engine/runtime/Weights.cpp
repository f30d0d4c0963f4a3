/*
 * Loads tensors in two stages. ReadStored takes a manifest and its shards from disk as raw bytes
 * and digests the files' identities. Decoded then walks groups and tensors in manifest order,
 * cutting each group's bytes by a running offset; tensors of four dimensions get a closure over
 * the stored bytes, the others their floats at once. ModelWeights keeps the first stage's result
 * in a process-wide map under a mutex and repeats only the second, while LoadWeights runs both at
 * each call.
 */
#include "runtime/Weights.h"

#include "runtime/Json.h"
#include "runtime/ModelError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorvex::engine {
namespace {

// Far above the largest tensor of any model (1024×1024 filters); rejects absurd shapes before allocating.
constexpr int64_t kMaxElements = int64_t{1} << 28;

// Bytes read from files, in memory never written before the read (a string's resize would clear it first: a
// pass over 13 MB of fresh pages for nothing).
struct FileBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;

    // Keeps the bytes so far at the front and leaves the new tail for the caller to fill. The
    // block moves at each call, so pointers into data hold only after the last Grow.
    void Grow(size_t aBytes)
    {
        // Plain new[] leaves the chars unwritten; std::make_unique<char[]> would zero them.
        std::unique_ptr<char[]> lGrown(new char[size + aBytes]);
        if (size > 0)
            std::memcpy(lGrown.get(), data.get(), size);
        data = std::move(lGrown);
        size += aBytes;
    }
};

// Appends the file's bytes to aData, read straight into place (the shards run to megabytes), and what tells
// this version of the file from any other to aIdentity: taken before reading, so that a file changed meanwhile
// is already another version to the next process.
void AppendFile(const std::filesystem::path &aPath, FileBytes &aData, Digest &aIdentity)
{
    const int lFd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (lFd < 0)
        throw ModelError("cannot open " + aPath.string());
    struct stat lStat {};
    // Only a regular file's st_size tells how much to read; a folder or a pipe ends as "cannot
    // read".
    bool lRead = ::fstat(lFd, &lStat) == 0 && S_ISREG(lStat.st_mode);
    if (lRead) {
        // Fields go in one by one: the whole stat would bring in the access time, which changes
        // without the content changing.
        aIdentity.AddValue(lStat.st_dev);
        aIdentity.AddValue(lStat.st_ino);
        aIdentity.AddValue(lStat.st_size);
        aIdentity.AddValue(lStat.st_mtim.tv_sec);
        aIdentity.AddValue(lStat.st_mtim.tv_nsec);
        aIdentity.AddValue(lStat.st_ctim.tv_sec);
        aIdentity.AddValue(lStat.st_ctim.tv_nsec);
        // A group's shards share one buffer, so this one starts where the last ended: with 4 MB
        // held, a 1 MB shard fills 4 MB to 5 MB.
        size_t lAt = aData.size;
        aData.Grow(static_cast<size_t>(lStat.st_size));
        // A read may return less than asked, so it repeats until the tail is full. Zero means that
        // the file shrank after fstat, and fails; EINTR tries again with lAt unmoved.
        while (lRead && lAt < aData.size) {
            const ssize_t lGot = ::read(lFd, aData.data.get() + lAt, aData.size - lAt);
            lRead = lGot > 0 || (lGot < 0 && errno == EINTR);
            lAt += lGot > 0 ? static_cast<size_t>(lGot) : 0;
        }
    }
    ::close(lFd);
    if (!lRead)
        throw ModelError("cannot read " + aPath.string());
}

std::string ShapeText(const std::vector<int> &aShape)
{
    std::string lText = "[";
    for (size_t i = 0; i < aShape.size(); ++i)
        lText += (i ? "," : "") + std::to_string(aShape[i]);
    return lText + "]";
}

// How stored bytes become floats: scale and min count only when quantised is set, and with both
// flags false the bytes are floats already.
struct Encoding {
    size_t bytesPerValue;
    bool quantised;
    bool integer;  // unquantised int32
    double scale = 1;
    double min = 0;
};

// A quantization entry decides the stored width by its own dtype: a float32 tensor quantised to
// uint8 takes 1 byte per value, not 4.
Encoding EncodingOf(const JsonValue &aWeight, const std::string &aName)
{
    const std::string &lDtype = aWeight.At("dtype").String(aName + ".dtype");
    if (const JsonValue *lQuant = aWeight.Find("quantization")) {
        const std::string &lQType = lQuant->At("dtype").String(aName + ".quantization.dtype");
        const double lScale = lQuant->At("scale").Number(aName + ".quantization.scale");
        const double lMin = lQuant->At("min").Number(aName + ".quantization.min");
        if (lQType == "uint8")
            return {1, true, false, lScale, lMin};
        if (lQType == "uint16")
            return {2, true, false, lScale, lMin};
        throw ModelError(aName + ": unsupported quantisation " + lQType);
    }
    if (lDtype == "float32")
        return {4, false, false};
    if (lDtype == "int32")
        return {4, false, true};
    throw ModelError(aName + ": unsupported dtype " + lDtype);
}

// Sets aCount to the product of the dimensions: 1 for a scalar's empty shape, 0 when a dimension
// is 0.
std::vector<int> ShapeOf(const JsonValue &aWeight, const std::string &aName, int64_t &aCount)
{
    std::vector<int> lShape;
    aCount = 1;
    for (const JsonValue &lDim : aWeight.At("shape").AsArray(aName + ".shape")) {
        const double lValue = lDim.Number(aName + ".shape");
        // The range is tested before the cast, as converting a double outside int's range is
        // undefined. The last test rejects fractions such as 2.5.
        if (lValue < 0 || lValue > static_cast<double>(kMaxElements) || lValue != static_cast<int>(lValue))
            throw ModelError(aName + ": bad shape");
        lShape.push_back(static_cast<int>(lValue));
        aCount *= lShape.back();
        // Tested after each factor: both factors are at most 2^28, so the product stays within
        // 2^56 and cannot overflow.
        if (aCount > kMaxElements)
            throw ModelError(aName + ": tensor too large");
    }
    return lShape;
}

// One loop per encoding, so that the common ones (uint8, float32) run without a test per value. uint8 goes
// through a table of its 256 values, computed as the other encodings are (in double, rounded once).
std::vector<float> Decode(const Encoding &aEnc, const unsigned char *aBytes, size_t aCount)
{
    // With scale 0.02 and min -1, a stored 100 becomes 100 * 0.02 - 1 = 1.
    const auto lQuantised = [&aEnc](unsigned aValue) { return static_cast<float>(aValue * aEnc.scale + aEnc.min); };
    std::vector<float> lValues(aCount);
    if (aEnc.quantised && aEnc.bytesPerValue == 1) {
        std::array<float, 256> lTable;
        for (unsigned i = 0; i < lTable.size(); ++i)
            lTable[i] = lQuantised(i);
        for (size_t i = 0; i < aCount; ++i)
            lValues[i] = lTable[aBytes[i]];
    } else if (aEnc.quantised) {
        for (size_t i = 0; i < aCount; ++i)
            lValues[i] = lQuantised(aBytes[2 * i] | (aBytes[2 * i + 1] << 8));
    } else if (aEnc.integer) {
        for (size_t i = 0; i < aCount; ++i) {
            int32_t lInt;
            // The address may be unaligned for an int32_t, for instance after a uint8 tensor of
            // odd length, so the value is copied out rather than read through a cast pointer.
            std::memcpy(&lInt, aBytes + 4 * i, sizeof lInt);
            lValues[i] = static_cast<float>(lInt);
        }
    } else if (aCount > 0) {
        std::memcpy(lValues.data(), aBytes, aCount * sizeof(float));
    }
    return lValues;
}

// A manifest and its shards as stored: what is read from disk once per process.
struct StoredModel {
    std::string name;  // the manifest's file name, for errors
    JsonValue manifest;
    std::vector<FileBytes> shards;  // per group, its files' bytes in order
    CacheKey identity;              // of the manifest's text and its files' versions
};

std::shared_ptr<const StoredModel> ReadStored(const std::filesystem::path &aManifest)
{
    Digest lIdentity;
    FileBytes lManifest;
    AppendFile(aManifest, lManifest, lIdentity);
    const std::string lText(lManifest.data.get(), lManifest.size);
    lIdentity.AddText(lText);
    auto lStored = std::make_shared<StoredModel>();
    lStored->name = aManifest.filename().string();
    lStored->manifest = ParseJson(lText);
    try {
        for (const JsonValue &lGroup : lStored->manifest.AsArray("manifest")) {
            // Added even for a group without paths, because Decoded pairs groups and shards by
            // index.
            FileBytes &lData = lStored->shards.emplace_back();
            for (const JsonValue &lPath : lGroup.At("paths").AsArray("paths"))
                AppendFile(aManifest.parent_path() / lPath.String("paths"), lData, lIdentity);
        }
    } catch (const ModelError &lError) {
        throw ModelError(lStored->name + ": " + lError.what());
    }
    lStored->identity = lIdentity.Key();
    return lStored;
}

// A tensor of the stored weights, as deferred values.
std::shared_ptr<const DeferredValues> Deferred(const std::shared_ptr<const StoredModel> &aStored,
                                               const FileBytes &aData, size_t aOffset, const std::string &aName,
                                               const std::vector<int> &aShape, const Encoding &aEnc, size_t aCount)
{
    // The fields of aEnc go in singly because the struct has padding, whose bytes are not
    // determined. Changing the fields or their order gives each deferred tensor another source.
    Digest lSource;
    lSource.AddValue(aStored->identity);
    lSource.AddText(aName);
    lSource.Add(aShape.data(), aShape.size() * sizeof(int));
    lSource.AddValue(aEnc.bytesPerValue);
    lSource.AddValue(aEnc.quantised);
    lSource.AddValue(aEnc.integer);
    lSource.AddValue(aEnc.scale);
    lSource.AddValue(aEnc.min);
    lSource.AddValue(aOffset);
    // aData must be one of aStored's shards: the closure keeps aStored alive, not aData.
    const auto *lBytes = reinterpret_cast<const unsigned char *>(aData.data.get()) + aOffset;
    // The stored weights live as long as the values may be asked for.
    return std::make_shared<const DeferredValues>(
        DeferredValues{lSource.Key(), [aStored, aEnc, lBytes, aCount] { return Decode(aEnc, lBytes, aCount); }});
}

// Decodes a group's tensors into aSet, the conv filters (four dimensions) deferred.
void DecodeGroup(const JsonValue &aGroup, const FileBytes &aData, WeightSet &aSet,
                 const std::shared_ptr<const StoredModel> &aStored)
{
    // Tensors lie end to end: a uint8 filter of shape {3,3,1,8} takes bytes 0 to 71 and the next
    // tensor starts at 72.
    size_t lOffset = 0;
    for (const JsonValue &lWeight : aGroup.At("weights").AsArray("weights")) {
        const std::string &lName = lWeight.At("name").String("weight name");
        int64_t lCount = 0;
        std::vector<int> lShape = ShapeOf(lWeight, lName, lCount);
        const Encoding lEnc = EncodingOf(lWeight, lName);
        const size_t lBytes = static_cast<size_t>(lCount) * lEnc.bytesPerValue;
        // The subtraction cannot wrap: lOffset grows only by sizes that passed this test, so it
        // never exceeds aData.size.
        if (aData.size - lOffset < lBytes)
            throw ModelError("weight file truncated at tensor " + lName);
        Tensor lTensor(std::move(lShape), {});
        if (lTensor.shape.size() == 4)
            lTensor.deferred =
                Deferred(aStored, aData, lOffset, lName, lTensor.shape, lEnc, static_cast<size_t>(lCount));
        else
            lTensor.values = Decode(lEnc, reinterpret_cast<const unsigned char *>(aData.data.get()) + lOffset,
                                    static_cast<size_t>(lCount));
        lOffset += lBytes;
        aSet.Add(lName, std::move(lTensor));
    }
    // Leftover bytes mean that manifest and shards disagree, so the tensors cut so far may have
    // come from the wrong places.
    if (lOffset != aData.size)
        throw ModelError("weight file longer than its manifest says");
}

WeightSet Decoded(const std::shared_ptr<const StoredModel> &aStored)
{
    WeightSet lSet;
    try {
        const auto &lGroups = aStored->manifest.AsArray("manifest");
        for (size_t i = 0; i < lGroups.size(); ++i)
            DecodeGroup(lGroups[i], aStored->shards[i], lSet, aStored);
    } catch (const ModelError &lError) {
        throw ModelError(aStored->name + ": " + lError.what());
    }
    return lSet;
}

}  // namespace

// A name already present has its tensor replaced, so the last of duplicates in a manifest wins.
void WeightSet::Add(std::string aName, Tensor aTensor)
{
    FTensors.insert_or_assign(std::move(aName), std::move(aTensor));
}

bool WeightSet::Contains(std::string_view aName) const
{
    return FTensors.find(aName) != FTensors.end();
}

// The reference holds until the tensor is replaced or the set is destroyed.
const Tensor &WeightSet::Get(std::string_view aName) const
{
    const auto lIt = FTensors.find(aName);
    if (lIt == FTensors.end())
        throw ModelError("tensor " + std::string(aName) + " missing from the weights");
    return lIt->second;
}

// Shapes must match exactly: {1,8} does not pass for {8}, though both hold eight values.
const Tensor &WeightSet::Get(std::string_view aName, const std::vector<int> &aShape) const
{
    const Tensor &lTensor = Get(aName);
    if (lTensor.shape != aShape)
        throw ModelError("tensor " + std::string(aName) + " has shape " + ShapeText(lTensor.shape) + ", expected " +
                         ShapeText(aShape));
    return lTensor;
}

// After the return only deferred tensors keep the stored bytes alive; without any, they are freed.
WeightSet LoadWeights(const std::filesystem::path &aManifest)
{
    return Decoded(ReadStored(aManifest));
}

WeightSet ModelWeights(const std::filesystem::path &aFolder, std::string_view aModelName)
{
    static std::mutex sMutex;
    static std::map<std::filesystem::path, std::shared_ptr<const StoredModel>> sCache;
    const auto lManifest = aFolder / (std::string(aModelName) + "-weights_manifest.json");
    std::shared_ptr<const StoredModel> lStored;
    {
        // Held through the file read, so that threads asking for the same model read it once;
        // requests for other models wait as well.
        std::lock_guard lLock(sMutex);
        // This creates a null entry first. When ReadStored throws, the entry stays null and the
        // next call tries again.
        auto &lEntry = sCache[lManifest];
        if (!lEntry)
            lEntry = ReadStored(lManifest);
        lStored = lEntry;
    }
    // Decoding only reads the shared stored model, so it runs outside the lock and several threads
    // can decode at once.
    return Decoded(lStored);
}

}  // namespace quorvex::engine
