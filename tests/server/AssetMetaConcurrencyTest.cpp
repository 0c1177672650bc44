// Meta-file updates from several threads: each read-modify-write sees the
// previous one, so no key set by one writer is lost to another.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/Json.h"
#include "server/MediaLibrary.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class AssetMetaConcurrencyTest : public test::KelvoxTest {};

TEST_F(AssetMetaConcurrencyTest, ConcurrentWritersOfDifferentKeysKeepEveryKey) {
    const std::string path = metaFolder(workspace) + "/trips/a.png.json";
    constexpr int kWriters = 4;
    constexpr int kRounds = 50;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                std::string error;
                EXPECT_TRUE(updateAssetMeta(
                    path, [&](json& meta) { meta["writer" + std::to_string(w)] = round; }, error))
                    << error;
            }
        });
    }
    for (auto& t : writers) t.join();
    const json meta = readAssetMeta(path);
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(meta["writer" + std::to_string(w)], kRounds - 1) << meta;
}

}  // namespace
}  // namespace kelvox
