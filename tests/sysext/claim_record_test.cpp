// The record of which extension holds each camera claim: kept and dropped
// per extension, and a damaged file set aside rather than trusted.
#include "platform/sysext/daemon/claim_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using platform::sysext::ClaimRecord;

// Each test gets a fresh folder from mkdtemp, and TearDown removes it with everything in it.
class ClaimRecordTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern is held in a mutable string and its
        // data() is passed.
        std::string pattern = (std::filesystem::temp_directory_path() / "claims-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string folder_;
};

const std::string kCameraID = "device-6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40.lock";
const std::string kCameraName = "name-Quorvane.lock";

// keep returns false when a claim already has another holder. drop removes every claim of one
// extension and leaves the claims of other extensions alone.
TEST_F(ClaimRecordTest, ClaimsStayWithTheirFirstHolderUntilItIsDropped) {
    const ClaimRecord record(folder_ + "/orvik/camera-claims");
    EXPECT_FALSE(record.holder(kCameraID));
    ASSERT_TRUE(record.keep(kCameraID, "org.example.camera"));
    ASSERT_TRUE(record.keep(kCameraName, "org.example.camera"));
    ASSERT_TRUE(record.keep("name-Other.lock", "org.example.other"));
    // Kept is kept: another extension does not become the holder.
    EXPECT_FALSE(record.keep(kCameraID, "org.example.other"));
    EXPECT_EQ(record.holder(kCameraID), "org.example.camera");
    // A new reader (a restarted manager) finds the same.
    EXPECT_EQ(ClaimRecord(record.path()).holder(kCameraName), "org.example.camera");
    ASSERT_TRUE(record.drop("org.example.camera"));
    EXPECT_FALSE(record.holder(kCameraID));
    EXPECT_FALSE(record.holder(kCameraName));
    EXPECT_EQ(record.holder("name-Other.lock"), "org.example.other");
}

TEST_F(ClaimRecordTest, ADamagedRecordIsSetAsideAndClaimsAreFirstComeAgain) {
    struct Case {
        const char* what;
        std::string content;
    };
    // Each entry breaks one rule of the file format: the tab separator, the final newline, the
    // claim's form, the holder's form, a claim held only once, no empty lines, text only, and a
    // size of at most kMaxBytes.
    const Case cases[] = {
        {"no tab", kCameraID + " org.example.camera\n"},
        {"no final newline", kCameraID + "\torg.example.camera"},
        {"not a claim", "../../etc/passwd\torg.example.camera\n"},
        {"not an identifier", kCameraID + "\tcamera\n"},
        {"held twice", kCameraID + "\torg.example.a\n" + kCameraID + "\torg.example.b\n"},
        {"empty line", kCameraID + "\torg.example.camera\n\n"},
        {"binary", std::string("\0\xff\t\n", 4)},
        {"too large", std::string(ClaimRecord::kMaxBytes + 1, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder_ + "/camera-claims";
        // The .corrupt copy left by the previous case is removed so that the comparison below
        // reads only this case's content.
        std::filesystem::remove(path + ".corrupt");
        std::ofstream(path, std::ios::binary) << c.content;
        // Constructing the record moves the damaged file to path.corrupt unchanged, byte for byte,
        // and leaves no file at the path itself.
        const ClaimRecord record(path);
        EXPECT_FALSE(record.holder(kCameraID));
        EXPECT_FALSE(std::filesystem::exists(path));
        std::ostringstream aside;
        aside << std::ifstream(path + ".corrupt", std::ios::binary).rdbuf();
        EXPECT_EQ(aside.str(), c.content);
        // A fresh record starts where the damaged one was.
        ASSERT_TRUE(record.keep(kCameraID, "org.example.other"));
        EXPECT_EQ(record.holder(kCameraID), "org.example.other");
        std::filesystem::remove(path);
    }
}

}  // namespace
