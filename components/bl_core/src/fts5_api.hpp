#pragma once
#include <sqlite3.h>

#include "bl_core/error.hpp"

namespace bl_core {

// The connection's FTS5, for registering tokenizers with it.
Result<fts5_api*> fts5_api_of(sqlite3* db);

}  // namespace bl_core
