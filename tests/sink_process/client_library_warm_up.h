#pragma once

#include <gtest/gtest.h>

namespace orvik::sinktest {

// The client library keeps an IO thread (and its fds) for the life of the
// process. Registered as a global test environment, this makes it before the
// first test starts, so the shared runner's fd check does not count it
// against whichever test happens to use the library first.
class ClientLibraryWarmUp : public testing::Environment {
public:
    void SetUp() override;
};

}  // namespace orvik::sinktest
