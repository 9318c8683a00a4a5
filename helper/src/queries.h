#pragma once

#include "options.h"

namespace mavu {

// Answers one query on stdout and returns the exit status.
int run_query(Query query);

} // namespace mavu
