/*
 * Checks that statusText gives every listed status a text of its own, distinct from the text
 * returned for the unlisted value -1 and from every other listed status.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/media/status.h"

namespace platform {
namespace {

TEST(StatusText, EveryStatusHasItsOwnText) {
    const OSStatus all[] = {kNoErr,
                            status::kInvalidArgument,
                            status::kAllocationFailed,
                            status::kPoolExhausted,
                            status::kUnsupportedPixelFormat,
                            status::kQueueFull,
                            status::kNoImageBuffer,
                            status::kBufferNotLocked,
                            status::kUnknownObject,
                            status::kUnknownProperty,
                            status::kBadPropertySize,
                            status::kNotConnected,
                            status::kRequestFailed,
                            status::kWrongDirection,
                            status::kTimedOut,
                            status::kPermissionDenied};
    // Text for a value outside the list, used as the fallback to compare against.
    const std::string unknown = statusText(-1);
    std::set<std::string> texts;
    for (OSStatus status : all) {
        const std::string text = statusText(status);
        EXPECT_NE(text, unknown) << status;
        // set::insert returns false in second when the text was already present, which flags a
        // shared text.
        EXPECT_TRUE(texts.insert(text).second) << "duplicate text for " << status << ": " << text;
    }
}

}  // namespace
}  // namespace platform
