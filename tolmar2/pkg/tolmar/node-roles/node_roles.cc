/*
 * Defines the errors for a node-role list in which an asterisk may stand only first and only
 * excluded roles with a tilde may follow; no list is checked here.
 */
#include "tolmar2/pkg/tolmar/node-roles/node_roles.h"

namespace tolmar2::tolmar::node_roles {

const base::Error ErrEmptyRole = base::NewError("empty role is not allowed");
const base::Error ErrAsteriskMustBeFirst =
    base::NewError("the asterisk ('*') must be the first item in the list");
const base::Error ErrAsteriskCanBeFollowedByTilde = base::NewError(
    "the asterisk ('*') can only be followed by excluded roles prefixed with tilde ('~')");
const base::Error ErrTildeMustFollowAsterisk =
    base::NewError("excluded rules must follow the asterisk ('*')");

}  // namespace tolmar2::tolmar::node_roles
