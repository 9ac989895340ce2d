#pragma once
// The transport package: request and its method forms, the method names and
// the query-string builders (helpers.hpp).
#include "clob_client/http_helpers/helpers.hpp"
