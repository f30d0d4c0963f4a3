// The weights cache: a network built from the cache computes what one built afresh computes; a file that is
// missing, stale, foreign, damaged or in an unsafe place is never used, and the next build writes it sound again.
#include "runtime/Net.h"
#include "runtime/NetBuilder.h"
#include "runtime/WeightCache.h"
#include "runtime/Weights.h"
#include "support/EnvironmentGuard.h"
#include "support/TempPath.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvex::engine;

namespace {

std::string ReadBytes(const fs::path &aPath)
{
    std::ifstream lIn(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(lIn), {});
}

void WriteBytes(const fs::path &aPath, const std::string &aBytes)
{
    std::ofstream(aPath, std::ios::binary | std::ios::trunc) << aBytes;
}

// The bytes with one bit of the byte at aAt flipped.
std::string Flipped(std::string aBytes, size_t aAt, char aBit)
{
    if (aAt < aBytes.size())
        aBytes[aAt] = static_cast<char>(aBytes[aAt] ^ aBit);
    return aBytes;
}

class WeightCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FBase = test_support::UniqueTempPath(std::string("cache_") +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(FBase);
        FXdg.emplace("XDG_CACHE_HOME", FBase.c_str());
    }
    void TearDown() override
    {
        FXdg.reset();
        fs::remove_all(FBase);
    }

    // The weights files in the folder (not the records of their checks, which a slow run may leave).
    std::vector<fs::path> Files() const
    {
        std::vector<fs::path> lFiles;
        for (const fs::directory_entry &lEntry : fs::directory_iterator(FBase / "quorvex"))
            if (lEntry.path().extension() == ".weights")
                lFiles.push_back(lEntry.path());
        return lFiles;
    }

    fs::path FBase;
    std::optional<test_support::EnvironmentGuard> FXdg;
};

// A net whose weights are reordered into blocked layouts: a 3 x 3 conv of 16 outputs, a depthwise conv, a dense
// layer; every weight distinct.
std::vector<float> RunSmallNet()
{
    std::vector<float> lConv(3 * 3 * 3 * 16), lDepthwise(3 * 3 * 16), lDense(16 * 4 * 4 * 5);
    for (size_t i = 0; i < lConv.size(); ++i)
        lConv[i] = static_cast<float>((i * 37) % 101) / 50.0f - 1;
    for (size_t i = 0; i < lDepthwise.size(); ++i)
        lDepthwise[i] = static_cast<float>((i * 11) % 13) / 6.0f - 1;
    for (size_t i = 0; i < lDense.size(); ++i)
        lDense[i] = static_cast<float>((i * 7) % 17) / 8.0f - 1;
    const Tensor lConvT{{3, 3, 3, 16}, lConv}, lDepthwiseT{{3, 3, 16, 1}, lDepthwise}, lDenseT{{256, 5}, lDense};
    NetBuilder lB;
    Node x = lB.Input(3, 8, 8);
    x = lB.Relu("c1/relu", lB.Conv("c1", x, ConvWeights::FromHWIO(lConvT), {.stride = 2, .pad = Pad::Same()}));
    x = lB.Conv("dw", x, ConvWeights::FromDepthwise(lDepthwiseT), {.stride = 1, .pad = Pad::Same()});
    x = lB.Dense("fc", x, lDenseT);
    lB.MarkOutput(x);
    const Net lNet = lB.Finish();
    NetRun lRun(lNet, 1);
    const int lShape[] = {1, 3, 8, 8};
    cv::Mat lInput(4, lShape, CV_32F);
    for (size_t i = 0; i < lInput.total(); ++i)
        lInput.ptr<float>()[i] = static_cast<float>(i % 9) - 4;
    std::vector<cv::Mat> lOutputs;
    lRun.Forward(lInput, lOutputs);
    return {lOutputs.front().ptr<float>(), lOutputs.front().ptr<float>() + lOutputs.front().total()};
}

TEST_F(WeightCacheTest, ANetBuiltFromTheCacheComputesWhatAFreshOneDoes)
{
    const std::vector<float> lFresh = RunSmallNet();
    const std::vector<fs::path> lFiles = Files();
    ASSERT_EQ(lFiles.size(), 1u);
    struct stat lFolder {
    }, lFile{};
    ASSERT_EQ(::stat((FBase / "quorvex").c_str(), &lFolder), 0);
    ASSERT_EQ(::stat(lFiles[0].c_str(), &lFile), 0);
    EXPECT_EQ(lFolder.st_mode & 0777, 0700u);
    EXPECT_EQ(lFile.st_mode & 0777, 0600u);
    const std::string lSound = ReadBytes(lFiles[0]);

    EXPECT_EQ(RunSmallNet(), lFresh);
    EXPECT_EQ(ReadBytes(lFiles[0]), lSound) << "a sound file is used, not written again";

    // A damaged file is not used: the net computes the same, and the file is written sound again.
    const std::function<std::string(std::string)> lDamages[] = {
        [](std::string aBytes) { return aBytes.substr(0, aBytes.size() - 100); },  // cut short
        [](std::string aBytes) { return aBytes + "more"; },
        [](std::string aBytes) { return Flipped(aBytes, aBytes.size() - 70, 0x10); },  // a weight
        [](std::string aBytes) { return Flipped(aBytes, 64, 0x40); },                  // a block's size
        [](std::string) { return std::string("not a cache file at all"); },
        [](std::string) { return std::string(); },
    };
    for (size_t i = 0; i < std::size(lDamages); ++i) {
        SCOPED_TRACE(i);
        WriteBytes(lFiles[0], lDamages[i](lSound));
        EXPECT_EQ(RunSmallNet(), lFresh);
        EXPECT_EQ(ReadBytes(lFiles[0]), lSound);
    }
}

// The file format on its own: the blocks come back as written, at aligned addresses, and only under their key.
TEST_F(WeightCacheTest, StoredWeightsAreRefusedUnlessSoundAndOfTheirKey)
{
    const fs::path lFolder = CacheFolder();
    ASSERT_EQ(lFolder, FBase / "quorvex");
    const std::string lA(1000, 'a'), lB = "block b";
    const CacheKey lKey{1, 2}, lOther{1, 3};
    ASSERT_TRUE(StoredWeights::Save(
        lFolder, lKey,
        {std::as_bytes(std::span(lA.data(), lA.size())), std::as_bytes(std::span(lB.data(), lB.size()))}));
    const auto lStored = StoredWeights::Open(lFolder, lKey);
    ASSERT_NE(lStored, nullptr);
    ASSERT_EQ(lStored->Blocks().size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(lStored->Blocks()[1].data()), lStored->Blocks()[1].size()),
              lB);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lStored->Blocks()[1].data()) % 64, 0u);
    EXPECT_EQ(StoredWeights::Open(lFolder, lOther), nullptr) << "missing";

    // Stale: a file of another key under this key's name.
    fs::copy_file(lFolder / StoredWeights::FileName(lKey), lFolder / StoredWeights::FileName(lOther));
    EXPECT_EQ(StoredWeights::Open(lFolder, lOther), nullptr);
    // A link is not followed, even to a sound file.
    fs::remove(lFolder / StoredWeights::FileName(lOther));
    fs::create_symlink(lFolder / StoredWeights::FileName(lKey), lFolder / StoredWeights::FileName(lOther));
    EXPECT_EQ(StoredWeights::Open(lFolder, lOther), nullptr);

    // A folder others may write is not used at all, neither read nor written.
    fs::permissions(lFolder, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(StoredWeights::Open(lFolder, lKey), nullptr);
    EXPECT_FALSE(StoredWeights::Save(lFolder, lKey, {}));
    EXPECT_TRUE(CacheFolder().empty());
}

// A file found sound is not read whole again while it stays the same version, and a file written since (here
// damaged in place, keeping its size and given back its modification time) is checked in full again and refused.
TEST_F(WeightCacheTest, AFileCheckedOnceIsCheckedAgainWhenWrittenSince)
{
    const fs::path lFolder = CacheFolder();
    const std::string lBlock(4096, 'w');
    const CacheKey lKey{4, 5};
    ASSERT_TRUE(StoredWeights::Save(lFolder, lKey, {std::as_bytes(std::span(lBlock.data(), lBlock.size()))}));
    const fs::path lFile = lFolder / StoredWeights::FileName(lKey);
    const fs::path lRecord = lFile.string() + ".checked";

    EXPECT_NE(StoredWeights::Open(lFolder, lKey), nullptr);
    EXPECT_FALSE(fs::exists(lRecord)) << "a version changed within the last seconds is not taken as checked";
    // The version settles (the file's change time a few seconds old); the next sound read records it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    EXPECT_NE(StoredWeights::Open(lFolder, lKey), nullptr);
    EXPECT_TRUE(fs::exists(lRecord));
    EXPECT_NE(StoredWeights::Open(lFolder, lKey), nullptr) << "used on its record";

    const fs::file_time_type lTime = fs::last_write_time(lFile);
    std::fstream(lFile, std::ios::binary | std::ios::in | std::ios::out).seekp(200).write("x", 1);
    fs::last_write_time(lFile, lTime);
    EXPECT_EQ(StoredWeights::Open(lFolder, lKey), nullptr);
}

// A model folder of one 1 x 1 conv (filter [1, 1, 2, 2], uint8 q * 0.5, and a bias), read with its filter
// deferred; the net's two outputs for the input (1, 10) at one pixel.
class ModelFileTest : public WeightCacheTest {
protected:
    void WriteModel(const std::string &aFilter) const
    {
        std::ofstream(FBase / "m-weights_manifest.json") << R"([{"paths": ["m.bin"], "weights": [
            {"name": "w", "shape": [1, 1, 2, 2], "dtype": "float32",
             "quantization": {"scale": 0.5, "min": 0, "dtype": "uint8"}},
            {"name": "b", "shape": [2], "dtype": "float32"}]}])";
        const float lBias[2] = {100, 200};
        WriteBytes(FBase / "m.bin", aFilter + std::string(reinterpret_cast<const char *>(lBias), sizeof lBias));
    }
    std::vector<float> Run() const
    {
        const WeightSet lWeights = LoadWeights(FBase / "m-weights_manifest.json");
        NetBuilder lB;
        const Node x = lB.Input(2, 1, 1);
        lB.MarkOutput(lB.Conv("c", x, ConvWeights::FromHWIO(lWeights.Get("w"), &lWeights.Get("b")),
                              {.stride = 1, .pad = Pad::Valid()}));
        std::vector<float> lPixel{1, 10};
        const int lShape[] = {1, 2, 1, 1};
        std::vector<cv::Mat> lOutputs;  // views of the run's memory
        NetRun lRun(lB.Finish(), 1);
        lRun.Forward(cv::Mat(4, lShape, CV_32F, lPixel.data()), lOutputs);
        return {lOutputs.front().ptr<float>(), lOutputs.front().ptr<float>() + 2};
    }
};

TEST_F(ModelFileTest, ConvFiltersAreReadDeferredAndDecodedWhenAsked)
{
    WriteModel(std::string("\x02\x04\x06\x08", 4));
    const WeightSet lWeights = LoadWeights(FBase / "m-weights_manifest.json");
    const Tensor &lFilter = lWeights.Get("w", {1, 1, 2, 2});
    ASSERT_NE(lFilter.deferred, nullptr);
    EXPECT_TRUE(lFilter.values.empty());
    EXPECT_EQ(lFilter.deferred->decode(), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(lWeights.Get("b").deferred, nullptr);
    EXPECT_EQ(lWeights.Get("b").values, (std::vector<float>{100, 200}));
}

// The cache takes a file's version for its content: a file rewritten in place with other weights, of the same
// size and given back its modification time, must not find the old weights. HWIO [1, 1, in, out]: out 0 = in 0
// * w0 + in 1 * w2, out 1 = in 0 * w1 + in 1 * w3.
TEST_F(ModelFileTest, AModelFileRewrittenWithItsOldSizeAndTimeIsNotServedItsOldWeights)
{
    WriteModel(std::string("\x02\x04\x06\x08", 4));
    EXPECT_EQ(Run(), (std::vector<float>{1 + 30 + 100, 2 + 40 + 200}));
    ASSERT_EQ(Files().size(), 1u);
    EXPECT_EQ(Run(), (std::vector<float>{131, 242})) << "from the cache";
    ASSERT_EQ(Files().size(), 1u);

    const fs::file_time_type lTime = fs::last_write_time(FBase / "m.bin");
    const std::string lOld = ReadBytes(FBase / "m.bin");
    std::fstream(FBase / "m.bin", std::ios::binary | std::ios::in | std::ios::out).write("\x00\x00\x02\x00", 4);
    fs::last_write_time(FBase / "m.bin", lTime);
    ASSERT_EQ(fs::file_size(FBase / "m.bin"), lOld.size());
    EXPECT_EQ(Run(), (std::vector<float>{100 + 10, 200}));
    EXPECT_EQ(Files().size(), 2u);

    // Put back as it was, by a new file in its place: another version again, with the old weights' outputs.
    WriteBytes(FBase / "m.new", lOld);
    fs::rename(FBase / "m.new", FBase / "m.bin");
    EXPECT_EQ(Run(), (std::vector<float>{131, 242}));
}

TEST_F(WeightCacheTest, NoCacheFolderMeansNoCache)
{
    WriteBytes(FBase / "file", "a file where the folder should be");
    const test_support::EnvironmentGuard lXdg("XDG_CACHE_HOME", (FBase / "file").c_str());
    EXPECT_TRUE(CacheFolder().empty());
    const test_support::EnvironmentGuard lRelative("XDG_CACHE_HOME", "relative/path");
    const test_support::EnvironmentGuard lNoHome("HOME", "");
    EXPECT_TRUE(CacheFolder().empty());
    EXPECT_FALSE(RunSmallNet().empty());
}

}  // namespace
