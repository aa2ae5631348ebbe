#pragma once

// UniqueFD belongs to foundation, the base every library may use; this
// header keeps the name it was included by.
#include "platform/foundation/unique_fd.h"
