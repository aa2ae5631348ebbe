#include "tools/capture/camera_listing.h"

#include <gtest/gtest.h>

#include "tools/common/camera_directory.h"

namespace {

using orvik::capture::CameraListing;
using orvik::tools::CameraDescription;
using orvik::tools::CameraDirectory;

// Each description is {id, name, unique id, streams}. In a stream, a third field of 0 renders as
// source and 1 as sink, as the expected JSON shows. The second camera has a quoted name and no
// streams, so it covers both escaping and an empty streams array.
std::vector<orvik::tools::CameraDescription> twoCameras() {
    return {
        {2,
         "Quorvane",
         "6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40",
         {{3, "Quorvane.Video", 0}, {4, "Quorvane.Sink", 1}}},
        {5, "Desk \"cam\"", "abc", {}},
    };
}

TEST(CameraListingTest, JsonHasEveryCameraAndStream) {
    EXPECT_EQ(
        CameraListing::json(twoCameras()),
        "[{\"uid\":\"6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40\",\"name\":\"Quorvane\",\"streams\":["
        "{\"name\":\"Quorvane.Video\",\"direction\":\"source\"},"
        "{\"name\":\"Quorvane.Sink\",\"direction\":\"sink\"}]},"
        "{\"uid\":\"abc\",\"name\":\"Desk \\\"cam\\\"\",\"streams\":[]}]\n");
    // An empty list is still a JSON array with the trailing newline.
    EXPECT_EQ(CameraListing::json({}), "[]\n");
}

TEST(CameraListingTest, JsonStringsAreAlwaysValid) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"Kamera \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
         "\"Kamera \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7\""},
        {"\xff", "\"\\ufffd\""},                                   // never a UTF-8 byte
        {"\xc3", "\"\\ufffd\""},                                   // cut short
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong '/'
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CameraListing::jsonString(c.in), c.out) << c.in;
    }
}

TEST(CameraListingTest, TableAlignsColumnsAndHidesControlCharacters) {
    auto cameras = twoCameras();
    // The escape byte shows as '?' while the printable bytes after it stay. Each column is as wide
    // as its longest cell plus two spaces: the 11-character name makes the NAME column 13 wide.
    cameras[1].name = "Bad\x1b[2Jname";
    EXPECT_EQ(CameraListing::table(cameras),
              "NAME         UNIQUE ID                             STREAMS\n"
              "Quorvane     6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40  Quorvane.Video (source), "
              "Quorvane.Sink (sink)\n"
              "Bad?[2Jname  abc                                   -\n");
    // An empty list gives a message instead of a header line.
    EXPECT_EQ(CameraListing::table({}), "no cameras\n");
}

// Unique ids match in any case, and names match exactly. When a query is one camera's unique id
// and another camera's name, the unique id wins, so "abc" finds 9, not 7. Neither a prefix nor the
// empty query matches.
TEST(CameraDirectoryTest, FindsByUniqueIdInAnyCaseThenByExactName) {
    std::vector<orvik::tools::CameraDescription> cameras = {
        {2, "Quorvane", "6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40", {}},
        {7, "abc", "XYZ", {}},
        {9, "Other", "abc", {}},  // its unique id is the other camera's name
    };
    const struct {
        const char* query;
        std::optional<std::uint32_t> device;
    } cases[] = {
        {"6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40", 2},
        {"6f3c2b1a-9d84-4e27-b5c1-0a7e3d9f2c40", 2},
        {"Quorvane", 2},
        {"quorvane", std::nullopt},  // names match exactly
        {"abc", 9},                  // a unique id wins over a name
        {"ABC", 9},
        {"xyz", 7},
        {"6F3C2B1A", std::nullopt},  // no prefixes
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = orvik::tools::CameraDirectory::find(cameras, c.query);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.device) << c.query;
    }
}

// Here 1 marks a sink and 0 a source. The first source in order is found (id 4, not 5). Once only
// the sink is left, there is none.
TEST(CameraDirectoryTest, FirstSourceStreamSkipsSinks) {
    orvik::tools::CameraDescription camera{
        2, "c", "u", {{3, "in", 1}, {4, "out", 0}, {5, "out2", 0}}};
    ASSERT_NE(camera.firstSourceStream(), nullptr);
    EXPECT_EQ(camera.firstSourceStream()->id, 4u);
    camera.streams.resize(1);
    EXPECT_EQ(camera.firstSourceStream(), nullptr);
}

}  // namespace
