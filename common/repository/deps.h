// What every store is built on: the statement set and the pool it runs on.
#pragma once

#include <memory>

#include "common/dal/pg.h"
#include "common/dal/sqlcgen/queries.h"

namespace repository {

struct Deps {
  std::shared_ptr<sqlcgen::Queries> Queries;
  std::shared_ptr<dal::Pool> Pool;
};

}  // namespace repository
