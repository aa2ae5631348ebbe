// Pushing: camera access before every start, the real pusher against the
// real camera extension.
#include <gtest/gtest.h>
