// ConsumerModeCheck's reading of a consumer's formats: whether one admits
// the node's mode (fixed values, enums, ranges, missing fields), what the
// log calls it, and formats from another process that lie about their
// values' sizes. The process test (Chromium with GStreamer holding 1080p)
// checks the log line itself.
#include "platform/pipewire/consumer_mode_check.h"

#include <gtest/gtest.h>

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace {

using platform::pipewire::ConsumerModeCheck;
using platform::pipewire::NodeMode;
using platform::pipewire::NodePixelFormat;

// Builds one EnumFormat: `fields` adds the video properties after the media
// type and subtype.
struct Format {
    std::array<std::uint8_t, 1024> storage{};
    const spa_pod* pod = nullptr;
    explicit Format(const std::function<void(spa_pod_builder*)>& fields,
                    std::uint32_t mediaType = SPA_MEDIA_TYPE_video) {
        spa_pod_builder b{};
        spa_pod_builder_init(&b, storage.data(), static_cast<std::uint32_t>(storage.size()));
        spa_pod_frame frame{};
        spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(mediaType),
                            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
        // The case's video properties follow the media type and subtype in the same object, in the
        // order the callback adds them.
        fields(&b);
        // The returned pointer points into storage, so pod is only valid while this Format lives
        // and must not be copied, since a copy's pod would still point at the original's array.
        pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
    }
};

// Each mode gives pixel format, width, height and a rate fraction. k720p30i420 differs from
// k720p30 only in pixel format, and k720p15 only in rate, so each case can test a single field.
const NodeMode k1080p30{NodePixelFormat::nv12, 1920, 1080, 30, 1};
const NodeMode k720p30{NodePixelFormat::nv12, 1280, 720, 30, 1};
const NodeMode k720p30i420{NodePixelFormat::i420, 1280, 720, 30, 1};
const NodeMode k720p15{NodePixelFormat::nv12, 1280, 720, 15, 1};

TEST(ConsumerModeCheck, AdmitsTheModesItsFormatsAllow) {
    const spa_rectangle s720{1280, 720};
    const spa_rectangle smallest{1, 1};
    const spa_rectangle s4k{4096, 2160};
    const spa_fraction r30{30, 1};
    // A rate of 0/1 stands for any rate, as the "rate 0/1" case below expects.
    const spa_fraction r0{0, 1};
    const spa_fraction r120{120, 1};
    // described is the exact string describe() should return. It depends only on the format, not
    // on the mode being served.
    struct Case {
        const char* what;
        std::function<void(spa_pod_builder*)> fields;
        NodeMode mode;
        bool admitted;
        const char* described;
    };
    const Case cases[] = {
        {"a browser's fixed 720p, served 720p",
         [&](spa_pod_builder* b) {
             spa_pod_builder_add(b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_NV12),
                                 SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&s720),
                                 SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&r30), 0);
         },
         k720p30, true, "NV12 1280x720 30/1"},
        {"a browser's fixed 720p, served 1080p",
         [&](spa_pod_builder* b) {
             spa_pod_builder_add(b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_NV12),
                                 SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&s720),
                                 SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&r30), 0);
         },
         k1080p30, false, "NV12 1280x720 30/1"},
        {"fixed 30 fps, served 15",
         [&](spa_pod_builder* b) {
             // No pixel format field, so describe() says "any format". The mode still fails on its
             // rate, 15 against the fixed 30.
             spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&s720),
                                 SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&r30), 0);
         },
         k720p15, false, "any format 1280x720 30/1"},
        {"no rate and no size: any",
         [&](spa_pod_builder* b) {
             spa_pod_builder_add(b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_NV12), 0);
         },
         k1080p30, true, "NV12"},
        {"rate 0/1: any rate",
         [&](spa_pod_builder* b) {
             spa_pod_builder_add(b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&r0), 0);
         },
         k720p15, true, "any format 0/1"},
        {"pixel formats to choose from, the mode's among them",
         [&](spa_pod_builder* b) {
             // The count 3 covers the default and two alternatives; YUY2 is both the default and
             // the first alternative. describe() reports only the default, while admits() finds
             // I420 among the alternatives.
             spa_pod_builder_add(
                 b, SPA_FORMAT_VIDEO_format,
                 SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_YUY2,
                                        SPA_VIDEO_FORMAT_I420),
                 0);
         },
         k720p30i420, true, "YUY2"},
        {"pixel formats to choose from, the mode's not",
         [&](spa_pod_builder* b) {
             spa_pod_builder_add(
                 b, SPA_FORMAT_VIDEO_format,
                 SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_YUY2,
                                        SPA_VIDEO_FORMAT_I420),
                 0);
         },
         k720p30, false, "YUY2"},
        {"a size range that holds the mode, and a rate range",
         [&](spa_pod_builder* b) {
             // The range is default 1280x720, minimum 1x1 and maximum 4096x2160, so 1920x1080
             // falls inside and is admitted. describe() still prints only the 720p defaults.
             spa_pod_builder_add(
                 b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&s720, &smallest, &s4k),
                 SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&r30, &r0, &r120), 0);
         },
         k1080p30, true, "any format 1280x720 30/1"},
        {"a size range up to 720p, served 1080p",
         [&](spa_pod_builder* b) {
             // The maximum here is 1280x720, so a 1920-wide mode is above the range and is
             // rejected.
             spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size,
                                 SPA_POD_CHOICE_RANGE_Rectangle(&s720, &smallest, &s720), 0);
         },
         k1080p30, false, "any format 1280x720"},
    };
    for (const Case& c : cases) {
        // A fresh Format is built per case so no case sees another's properties.
        const Format format(c.fields);
        EXPECT_EQ(ConsumerModeCheck::admits(format.pod, c.mode), c.admitted) << c.what;
        EXPECT_EQ(ConsumerModeCheck::describe(format.pod), c.described) << c.what;
    }
    // An audio format with no video fields is rejected outright, even though it has no size or
    // rate to conflict with.
    const Format audio([](spa_pod_builder*) {}, SPA_MEDIA_TYPE_audio);
    EXPECT_FALSE(ConsumerModeCheck::admits(audio.pod, k720p30)) << "not video";
}

// A link's negotiated format as the mode it serves: one of the node's pixel
// formats, or nothing to judge.
TEST(ConsumerModeCheck, ReadsALinksFormatAsAMode) {
    const spa_rectangle s720{1280, 720};
    const spa_fraction r15{15, 1};
    // RGB is not one of the node's pixel formats (NV12, I420, YUY2), so modeOf yields nothing.
    // I420 maps to a full mode carrying the same size and rate.
    for (const auto& [pixels, expected] :
         {std::pair{SPA_VIDEO_FORMAT_I420,
                    std::optional(NodeMode{NodePixelFormat::i420, 1280, 720, 15, 1})},
          std::pair{SPA_VIDEO_FORMAT_RGB, std::optional<NodeMode>()}}) {
        const Format format([&](spa_pod_builder* b) {
            spa_pod_builder_add(b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(pixels),
                                SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&s720),
                                SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&r15), 0);
        });
        // The SPA format enum is streamed as its integer value to label the failing case.
        EXPECT_EQ(ConsumerModeCheck::modeOf(format.pod), expected) << pixels;
    }
}

// Another process's format whose choice claims items of no size (which a
// division by the item size would crash on) or of the wrong size: the
// field is not read, as if it were not there.
TEST(ConsumerModeCheck, IgnoresValuesOfTheWrongSize) {
    const spa_rectangle s720{1280, 720};
    // A rectangle item really takes 8 bytes, so 0, 4 and 12 each misstate it, and 0 covers a zero
    // divisor.
    for (const std::uint32_t claimed : {0u, 4u, 12u}) {
        // Not const, because the test rewrites the built pod in place below.
        Format format([&](spa_pod_builder* b) {
            spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size,
                                SPA_POD_CHOICE_ENUM_Rectangle(2, &s720, &s720), 0);
        });
        const auto* object = reinterpret_cast<const spa_pod_object*>(format.pod);
        const spa_pod_prop* prop = spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_VIDEO_size);
        ASSERT_NE(prop, nullptr);
        ASSERT_EQ(prop->value.type, SPA_TYPE_Choice);
        // The const_cast is only writing into this Format's own non-const storage array.
        auto* choice =
            const_cast<spa_pod_choice*>(reinterpret_cast<const spa_pod_choice*>(&prop->value));
        // Only the child's declared size changes; the two rectangles' bytes stay as built.
        choice->body.child.size = claimed;
        // With the size field skipped, nothing limits the size, so 1080p is admitted and
        // describe() falls back to "any format".
        EXPECT_TRUE(ConsumerModeCheck::admits(format.pod, k1080p30)) << claimed;
        EXPECT_EQ(ConsumerModeCheck::describe(format.pod), "any format") << claimed;
    }
}

}  // namespace
