// Errors of the HA library's node-role lists.
#pragma once

#include "base/error.h"

namespace tolmar2::tolmar::node_roles {

extern const base::Error ErrEmptyRole;
extern const base::Error ErrAsteriskMustBeFirst;
extern const base::Error ErrAsteriskCanBeFollowedByTilde;
extern const base::Error ErrTildeMustFollowAsterisk;

}  // namespace tolmar2::tolmar::node_roles
